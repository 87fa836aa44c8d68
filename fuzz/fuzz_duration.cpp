// Durations: parse_duration against a reading built on strtoll, and
// process_time on a record holding the same text.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "deploy/schedule.hpp"

namespace {

// One part of a duration as strtoll reads it; empty outside the 32-bit range.
std::optional<std::int64_t> reference_part(const std::string& text) {
    errno = 0;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE || value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return value;
}

std::optional<std::int32_t> reference_duration(const std::string& time) {
    const std::size_t start = time.find_first_not_of(':');
    if (start == std::string::npos) return std::nullopt;
    const std::size_t colon = time.find(':', start);
    if (colon == std::string::npos || colon + 1 == time.size()) return std::nullopt;
    const auto hours = reference_part(time.substr(start, colon - start));
    const auto minutes = reference_part(time.substr(colon + 1));
    if (!hours || !minutes) return std::nullopt;
    const std::int64_t seconds = *hours * 3600 + *minutes * 60;
    if (seconds < std::numeric_limits<std::int32_t>::min() ||
        seconds > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(seconds);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string time(reinterpret_cast<const char*>(data), size);
    const std::optional<std::int32_t> got = expdeployd::parse_duration(time);
    const std::optional<std::int32_t> expected = reference_duration(time);
    if (got != expected) {
        std::fprintf(stderr, "fuzz_duration: got %s, expected %s\n",
                     got ? std::to_string(*got).c_str() : "none",
                     expected ? std::to_string(*expected).c_str() : "none");
        std::abort();
    }
    auto exp = expdeployd::new_exp();
    exp->time = time;
    if (expdeployd::process_time(*exp) != got.value_or(0)) {
        std::fprintf(stderr, "fuzz_duration: process_time disagrees with parse_duration\n");
        std::abort();
    }
    return 0;
}
