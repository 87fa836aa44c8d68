// Descriptions for the benchmarks, generated the same way at every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

// A small deterministic generator, so that every run reads the same bytes.
class rng {
public:
    explicit rng(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    std::uint64_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    // A number from low to high, both included.
    int between(int low, int high) { return low + static_cast<int>(next() % (high - low + 1)); }

private:
    std::uint64_t state_;
};

// A waiting description as an experimenter writes it: start in 2099 or later,
// 2 to 10 nodes of 1 to 3 configuration lines each, 300 to 600 bytes.
std::string waiting_description(int index);

// A description of about `size` bytes made mostly of nodes lines: short ones,
// ones longer than the reader's 1023-byte line, and lines of exactly 1023
// bytes before their line break. Its hosts are node-000 to node-127; once
// each holds 8 lines the later entries are noted as overfull.
std::string large_description(std::size_t size);

// A waiting description that books `hosts` hosts, one line each, for 1 to
// 4 hours. Spread: a run of neighbours from a random host of a bed of
// 16,384, at a random time in June 2099; over thousands of them, many pairs
// overlap in time and some of those share hosts. One window: all start at
// the same minute, each on hosts of its own, so that every pair overlaps in
// time and none clashes.
std::string booking_description(int index, int hosts, bool one_window);

// A due experiment (start in the past) with `nodes` nodes of 2 lines each,
// arch "arm"; its program is expected to be present.
std::string due_description(int nodes);

}  // namespace bench
