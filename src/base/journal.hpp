// Whether standard error (or output) goes to the journal, which then reads a
// "<N>" prefix on each line as that line's syslog priority.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace expdeployd {

// True when the value of JOURNAL_STREAM ("DEVICE:INODE", both decimal)
// names the file dev and ino.
bool journal_stream_names(std::string_view journal_stream, dev_t dev, ino_t ino);

// True when JOURNAL_STREAM names the file that fd is open on.
bool fd_is_journal(int fd);

// True when JOURNAL_STREAM names the file that standard error is open on.
bool stderr_is_journal();

// True when the journal's socket for entries is there. Sent entries are
// dropped without a word where it is not.
bool journal_takes_entries();

}  // namespace expdeployd
