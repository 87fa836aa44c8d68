/*
 * Tells whether an open descriptor is the journal's stream by comparing the device and inode that
 * fstat reports with the pair in JOURNAL_STREAM. The file itself is checked because the variable
 * is inherited and still stands after a stream has been redirected elsewhere. The socket for
 * entries is a separate test, which says nothing about any descriptor.
 */
#include "base/journal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

namespace expdeployd {

bool journal_stream_names(std::string_view journal_stream, dev_t dev, ino_t ino) {
    const char* const end = journal_stream.data() + journal_stream.size();
    unsigned long long device = 0, inode = 0;
    const auto [colon, device_error] = std::from_chars(journal_stream.data(), end, device);
    // In "9:1234" the first number stops at the colon. A value that starts with no digit, or ends
    // before a colon, names no file.
    if (device_error != std::errc{} || colon == end || *colon != ':') return false;
    const auto [rest, inode_error] = std::from_chars(colon + 1, end, inode);
    if (inode_error != std::errc{} || rest != end || rest == colon + 1) return false;
    return device == static_cast<unsigned long long>(dev) && inode == static_cast<unsigned long long>(ino);
}

bool fd_is_journal(int fd) {
    const char* const value = std::getenv("JOURNAL_STREAM");
    struct stat st {};
    if (value == nullptr || fstat(fd, &st) != 0) return false;
    return journal_stream_names(value, st.st_dev, st.st_ino);
}

bool stderr_is_journal() { return fd_is_journal(STDERR_FILENO); }

bool journal_takes_entries() {
    struct stat st {};
    return stat("/run/systemd/journal/socket", &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace expdeployd
