// The drop folder as the daemon holds it between scans.
#pragma once

#include <string>

#include "base/owned_fd.hpp"
#include "base/spare_descriptor.hpp"

namespace expdeployd {

struct watched_folder {
    // Open and locked for the daemon's life (-1 in tests that scan without
    // the lock: each scan then opens the folder by its path).
    owned_fd folder;
    // Given up when there is no other descriptor to list the folder with.
    spare_descriptor listing_spare;
    // Why the folder, there but not listable, was not listed (reported
    // once); empty once a listing works again.
    std::string unlisted;
};

}  // namespace expdeployd
