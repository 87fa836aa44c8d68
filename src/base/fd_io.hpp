// Whole reads and writes on file descriptors.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace expdeployd {

// Writes all of data to fd, resuming after interruptions. False, with errno
// set, when the write stops early (the reader has gone, the disk is full).
bool write_all(int fd, std::string_view data);

// Appends at most limit bytes of what fd holds from where it stands to
// bytes, resuming after interruptions; false, with errno set, on a read error.
bool read_fd(int fd, std::size_t limit, std::string& bytes);

// Appends at most limit bytes of the file at path to bytes, never through a
// symbolic link and without blocking on a FIFO; false, with errno set, when
// it cannot be opened or read.
bool read_bytes(const std::string& path, std::size_t limit, std::string& bytes);

}  // namespace expdeployd
