// What this machine is called, read from the system.
#pragma once

#include <string>

#include "experiment/host.hpp"

namespace expdeployd {

// The controller_names of this machine: gethostname's name, the addresses of
// its interfaces (getifaddrs) and what the file at hosts_path maps to them;
// whatever cannot be read is left out. Asks no name server, so a scan can
// build it afresh each time.
controller_names read_controller_names(const std::string& hosts_path = "/etc/hosts");

}  // namespace expdeployd
