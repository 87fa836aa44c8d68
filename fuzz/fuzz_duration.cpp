// Durations: parse_duration against a reading of the rule written apart from
// it (fields cut at every colon, numbers read by strtoll), and process_time on
// a record holding the same text.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "experiment/schedule.hpp"

namespace {

// A number as strtoll reads it: white space, a sign, the digits up to the
// first other byte (none is 0); empty outside the signed 32-bit range.
std::optional<long long> strtoll_int32(const std::string& text) {
    errno = 0;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE || value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return value;
}

// Leading colons are skipped; the hours are the field up to the next colon and
// the minutes all that follows it, which must not be empty.
std::optional<std::int32_t> reference_duration(const std::string& time) {
    std::vector<std::string> fields(1);
    for (const char byte : time) {
        if (byte == ':')
            fields.emplace_back();
        else
            fields.back() += byte;
    }
    std::size_t first = 0;
    while (first < fields.size() && fields[first].empty()) ++first;
    if (first + 1 >= fields.size()) return std::nullopt;
    std::string minutes_text = fields[first + 1];
    for (std::size_t i = first + 2; i < fields.size(); ++i) minutes_text += ":" + fields[i];
    if (minutes_text.empty()) return std::nullopt;

    const auto hours = strtoll_int32(fields[first]);
    const auto minutes = strtoll_int32(minutes_text);
    if (!hours || !minutes) return std::nullopt;
    const long long seconds = *hours * 3600 + *minutes * 60;
    if (seconds != static_cast<std::int32_t>(seconds)) return std::nullopt;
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
