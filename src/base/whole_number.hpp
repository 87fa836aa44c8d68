#pragma once

#include <charconv>
#include <optional>
#include <string_view>

namespace expdeployd {

// The number that text is, written in decimal with nothing before or after it;
// none when it is empty, holds anything else or does not fit in Number.
template <class Number>
std::optional<Number> whole_number(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace expdeployd
