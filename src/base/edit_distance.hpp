// How far apart two spellings are, for the suggestions of a name that is
// not known ("did you mean ...").
#pragma once

#include <cstddef>
#include <string_view>

namespace expdeployd {

// The fewest insertions, deletions, replacements and swaps of two
// neighbouring bytes that make b of a.
std::size_t edit_distance(std::string_view a, std::string_view b);

}  // namespace expdeployd
