// Reading the file that expcheck is asked to check.
#pragma once

#include <string>

namespace expcheck {

// Reads the file at path into bytes when it is a regular file, opened
// without blocking (a FIFO cannot hold expcheck), and at most one byte more
// than the daemon reads, so that a description too large for it is told
// apart. False, with why in problem, for any other file or a failed read.
bool read_source(const std::string& path, std::string& bytes, std::string& problem);

}  // namespace expcheck
