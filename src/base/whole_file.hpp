// Files that others see either whole or not at all: written under a
// temporary name beside their own, then renamed over it.
#pragma once

#include <optional>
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

// Puts text in place at path whole: written to a new temporary file in the
// same folder, readable by all, flushed to disk, then renamed over path, so
// that a reader sees the old text or the new one and never a part. A
// symbolic link at path is replaced, never followed; the folder may belong
// to anyone. The error, naming path, when it could not.
std::optional<std::string> write_whole_file(const std::string& path, std::string_view text);

// True when the file at path cannot be opened for reading.
bool cannot_read(const std::string& path);

}  // namespace expdeployd
