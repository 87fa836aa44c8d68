// One entry of the drop folder as a scan handles it, in the steps a
// description goes through: looked at, refused, counted as waiting or held,
// or deployed and given its started name.
#pragma once

#include <dirent.h>

#include <string>

#include "base/settings.hpp"
#include "daemon/daemon_state.hpp"
#include "experiment/host.hpp"

namespace expdeployd {

// Handles the regular file entry of the drop folder open as folder, which is
// no started name, for a controller called own; path is room for its path.
// A failed allocation anywhere in it postpones that description only,
// reported once for each of its versions.
void scan_entry(daemon_state& state, const deploy_settings& settings, const controller_names& own, int folder,
                const dirent& entry, std::string& path);

}  // namespace expdeployd
