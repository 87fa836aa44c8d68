// Writing an experiment's log: opening it where the daemon trusts the folder.
#pragma once

#include <cstdint>
#include <string>

#include "base/owned_fd.hpp"
#include "deploy/settings.hpp"

namespace expdeployd {

// Opens the log for appending, in a log folder that the daemon trusts (see
// open_own_folder; created 0755 when missing), never through a symbolic link
// and only when it is a regular file. An invalid descriptor, with error
// naming the path and the problem, otherwise.
owned_fd open_log(const deploy_settings& settings, std::int32_t exp_id, std::string& error);

}  // namespace expdeployd
