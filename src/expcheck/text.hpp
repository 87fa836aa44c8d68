// Texts as expcheck writes and compares them.
#pragma once

#include <string>
#include <string_view>

namespace expcheck {

// The text with control characters written as escapes (\r, \t, \n, \x01);
// line breaks kept as they are when keep_line_breaks, and '"' and '\' given a
// backslash when quote_marks.
std::string escaped(std::string_view text, bool keep_line_breaks, bool quote_marks);

// The value in double quotes, control characters written as escapes.
std::string quoted(std::string_view value);

// The text without the given bytes at either end.
std::string_view trim(std::string_view text, std::string_view bytes = " \t\r");

// The text with its ASCII capitals made small.
std::string lower(std::string_view text);

bool is_blank(char c);

// Whether the text is one or more decimal digits and nothing else.
bool only_digits(std::string_view text);

}  // namespace expcheck
