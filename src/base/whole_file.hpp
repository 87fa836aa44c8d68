// Files that others see either whole or not at all: written under a
// temporary name beside their own, then renamed over it.
#pragma once

#include <string>
#include <string_view>

#include "base/owned_fd.hpp"

namespace expdeployd {

struct path_parts {
    std::string folder;  // "." for a bare name, "/" at the root
    std::string name;
};

// The folder a path names its file in, and the file's name there.
path_parts split_path(const std::string& path);

// Creates a new file in the folder under a dot name beside name ("." + name +
// "." + six random letters and digits), which no glob of the folder's own
// files takes; never through a symbolic link, never one that was there. The
// open descriptor, with temporary set to the name; an invalid one, with
// errno set, when none could be made.
owned_fd create_temporary(int folder, std::string_view name, std::string& temporary);

}  // namespace expdeployd
