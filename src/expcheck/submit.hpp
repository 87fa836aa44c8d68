// Putting a checked description into the drop folder.
#pragma once

#include <string>
#include <string_view>

namespace expcheck {

// Writes bytes under a name the daemon skips in drop_dir, then renames it to
// name there, so that the daemon never reads half of it; an entry of that
// name is never replaced. The path it now has, or empty with error set.
std::string submit_file(std::string_view bytes, const std::string& drop_dir, const std::string& name,
                        std::string& error);

}  // namespace expcheck
