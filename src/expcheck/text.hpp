// Texts as expcheck writes and compares them.
#pragma once

#include <string>
#include <string_view>

namespace expcheck {

// Bytes from a file or the command line are shown as the daemon shows its
// own lines (escape_unprintable), so that no control or malformed byte
// reaches the terminal.

// Several lines shown each as one is, their line breaks kept.
std::string shown_lines(std::string_view text);

// The value in double quotes, shown as one line is, a '"' in it written \".
std::string quoted(std::string_view value);

// The path as one word to paste into a shell command: as it is when it holds
// only bytes that mean nothing to a shell, else quoted for the shell.
std::string shell_word(std::string_view path);

// The text without the given bytes at either end.
std::string_view trim(std::string_view text, std::string_view bytes = " \t\r");

// The text with its ASCII capitals made small.
std::string lower(std::string_view text);

bool is_blank(char c);

// Whether the text is one or more decimal digits and nothing else.
bool only_digits(std::string_view text);

}  // namespace expcheck
