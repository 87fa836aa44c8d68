// How a file was saved, when that changes what the daemon reads: a byte
// order mark before the first key, Windows line ends.
#pragma once

#include <string_view>

#include "expcheck/diagnostic.hpp"
#include "experiment/experiment.hpp"

namespace expcheck {

inline constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// The diagnostic at line 1 of a file that begins with a byte order mark,
// first_line being that line with the mark: an error when the mark hides a
// key the daemon knows, which then loses the line, else a warning.
diagnostic byte_order_mark_note(std::string_view first_line);

// The whole-file warning for a file of which crlf_lines of its lines end
// with a carriage return and a line feed: the values of exp that keep the
// carriage return, and the command that converts the file at path.
diagnostic line_ends_note(int crlf_lines, int lines, const expdeployd::experiment& exp, std::string_view path);

}  // namespace expcheck
