// Which entries of the drop folder the scan reads, decided from their names
// and times alone.
#pragma once

#include <ctime>
#include <string_view>

namespace expdeployd {

// True for the files editors leave beside the one being edited: backups
// (NAME~), auto-saves (#NAME#) and swap files (.NAME.swp, .swo, .swx).
bool is_editor_file(std::string_view name);

// True once a file last modified at mtime has gone settle_seconds without a
// change by now; a modification time ahead of now has not settled.
bool has_settled(const timespec& mtime, const timespec& now, int settle_seconds);

}  // namespace expdeployd
