#pragma once

#include <string>
#include <vector>

#include "experiment/experiment.hpp"

namespace expdeployd {

// Why the daemon will not deploy this record, one reason per fault; empty
// when the record can be deployed as written.
std::vector<std::string> refusal_reasons(const experiment& exp);

}  // namespace expdeployd
