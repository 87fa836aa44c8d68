// Suggestions for a key that the description format does not know.
#pragma once

#include <string>
#include <string_view>

namespace expcheck {

// The known key nearest to an unknown one, or empty when none is near.
std::string nearest_key(std::string_view key);

// Whether key is known written another way, which nobody means as a note of
// their own: in other capitals, with other separators ('-', '_', '.', blanks)
// or none, or with two neighbouring letters swapped.
bool plain_miss(std::string_view key, std::string_view known);

}  // namespace expcheck
