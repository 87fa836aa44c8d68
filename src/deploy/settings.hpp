#pragma once

#include <string>

#include "config/constants.hpp"

namespace expdeployd {

// Where the deployment finds and puts its files. The daemon always uses the
// built-in values; tests point them into a scratch directory.
struct deploy_settings {
    std::string files_root{FILES_ROOT};
    std::string playbook_path{PLAYBOOK_PATH};
    std::string inventory_path_format{INVENTORY_PATH_FORMAT};
};

}  // namespace expdeployd
