// Counts in words.
#pragma once

#include <string>
#include <string_view>

namespace expdeployd {

// The count and the noun that agrees with it: "1 node", "0 nodes", "3 nodes".
inline std::string counted(long long count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

}  // namespace expdeployd
