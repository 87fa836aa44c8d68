// Putting a checked description into the drop folder.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace expcheck {

// Writes bytes under a name the daemon skips in drop_dir, readable by all
// whatever the umask so that other experimenters' checks can read it, then
// renames it to name there, so that the daemon never reads half of it. An
// entry of that name is never replaced, and a name whose started record is
// there is refused, as the daemon's rename would replace that record. The
// path it now has, or empty with error set.
std::string submit_file(std::string_view bytes, const std::string& drop_dir, const std::string& name,
                        std::string& error);

// Who may submit into drop_dir, whose owner and group are named and whose mode
// is mode, told to a user whom the file system refused: the group whose
// members may, and how an operator adds one, or how an operator opens the
// folder to the group expdeployd when its group cannot write it.
std::string who_may_submit(const std::string& drop_dir, mode_t mode, const std::string& owner, const std::string& group);

}  // namespace expcheck
