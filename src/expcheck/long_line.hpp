// Lines longer than the daemon reads at once.
#pragma once

#include <string_view>

#include "expcheck/diagnostic.hpp"

namespace expcheck {

// The diagnostic for the line at line that the daemon cuts: piece is what it
// takes as the line (its first bytes), whole the line as written. An error
// when the cut falls in the value of a key it knows, naming what it keeps of
// it; a warning for a line it ignores anyway.
diagnostic cut_line_note(int line, std::string_view piece, std::string_view whole);

}  // namespace expcheck
