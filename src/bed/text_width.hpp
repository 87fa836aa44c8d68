// Widths of escaped text on a terminal: one column per code point.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace expdeployd {

// How many code points the UTF-8 text holds (escape_unprintable's output is
// well-formed, so each takes one column).
std::size_t text_columns(std::string_view utf8);

// The text cut to at most columns code points; a text that is cut ends in '~'.
std::string fit_columns(std::string_view utf8, std::size_t columns);

// The byte length of the first columns code points of the text.
std::size_t prefix_bytes(std::string_view utf8, std::size_t columns);

}  // namespace expdeployd
