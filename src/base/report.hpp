// The one way the daemon writes a line on standard error.
#pragma once

#include <string>
#include <string_view>

namespace expdeployd {

enum class severity {
    error,    // a command failed, could not start or be awaited; a rename, an inventory, the
              // drop folder, its lock or the command line failed
    warning,  // a description was refused, could not be opened or read, or changed while deployed
    info,     // what the daemon is doing: its start, a playbook that ended well
};

// The bytes report writes for text: the text with its unprintable bytes
// escaped (escape_unprintable), so that it is always one line, ended by a
// line break and, for the journal, begun with the level's syslog priority
// ("<3>" for an error, "<4>" for a warning, "<6>" for information), which the journal takes off and
// keeps.
std::string report_line(severity level, std::string_view text, bool to_journal);

// Writes text and a line break on standard error, in one write; with the
// priority before each line when standard error is the journal.
void report(severity level, std::string_view text);

}  // namespace expdeployd
