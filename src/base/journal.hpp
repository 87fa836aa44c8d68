// Whether standard error goes to the journal, which then reads a "<N>"
// prefix on each line as that line's syslog priority.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace expdeployd {

// True when the value of JOURNAL_STREAM ("DEVICE:INODE", both decimal)
// names the file dev and ino.
bool journal_stream_names(std::string_view journal_stream, dev_t dev, ino_t ino);

// True when JOURNAL_STREAM names the file that standard error is open on.
bool stderr_is_journal();

}  // namespace expdeployd
