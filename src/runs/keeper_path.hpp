// Where the keeper's program is.
#pragma once

#include <string>

namespace expdeployd {

// The keeper's program: kept as given, else the one beside the running
// program, else the installed one.
std::string find_keeper(const std::string& given);

}  // namespace expdeployd
