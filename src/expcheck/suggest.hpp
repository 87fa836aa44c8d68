// Suggestions for a key that the description format does not know.
#pragma once

#include <string>
#include <string_view>

namespace expcheck {

// The known key nearest to an unknown one, or empty when none is near.
std::string nearest_key(std::string_view key);

}  // namespace expcheck
