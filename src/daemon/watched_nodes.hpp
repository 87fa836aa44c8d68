// The site's node list as the daemon holds it: read at its start and again
// at each scan after its file changed.
#pragma once

#include <optional>
#include <string>

#include "bed/node_list.hpp"
#include "experiment/file_version.hpp"

namespace expdeployd {

struct watched_nodes {
    std::optional<site_nodes> list;        // nothing: the site has no list, and no host is checked
    std::optional<file_version> version;   // of the file last looked at; nothing when there was none
    std::string problem;                   // why the file could not be used, as last reported
};

// Looks at the node list at path: when its file changed since the last look,
// reads it again and reports what the list now names,
// each of its bad lines with its number, and a file that vanished or cannot
// be used (then the list read before is kept); no file is no list, and
// nothing to say. True when the list the daemon holds is another one now.
bool refresh_nodes(watched_nodes& watched, const std::string& path);

}  // namespace expdeployd
