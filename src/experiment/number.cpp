/*
 * Reads the decimal number at the front of a text; both public functions start from digits_start,
 * so they agree on where digits begin.
 */
#include "experiment/number.hpp"

#include <limits>

namespace expdeployd {

namespace {

// Where the digits begin: after leading white space and an optional sign.
std::size_t digits_start(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    // At most one sign is passed, so "+-5" has no digits and reads as 0.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    return i;
}

}  // namespace

bool holds_number(std::string_view text) {
    const std::size_t i = digits_start(text);
    return i < text.size() && text[i] >= '0' && text[i] <= '9';
}

std::optional<std::int32_t> parse_int32(std::string_view text) {
    std::size_t i = digits_start(text);
    const bool negative = i > 0 && text[i - 1] == '-';
    // The magnitude of the lowest result: -2147483648 fits, while 2147483648 passes the loop and
    // is refused after it.
    constexpr std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        magnitude = magnitude * 10 + (text[i] - '0');
        // Checking after each digit keeps magnitude from overflowing 64 bits, however many digits
        // follow.
        if (magnitude > limit) return std::nullopt;
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

}  // namespace expdeployd
