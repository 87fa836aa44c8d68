#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace expdeployd {

// Reads a decimal integer the way the description format does: leading white
// space skipped, an optional sign, then digits up to the first other byte; no
// digits read as 0. Empty when the number lies outside the signed 32-bit range.
std::optional<std::int32_t> parse_int32(std::string_view text);

// True when parse_int32 finds at least one digit in text.
bool holds_number(std::string_view text);

}  // namespace expdeployd
