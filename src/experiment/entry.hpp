// What an entry of the drop folder is to the daemon, decided from its name,
// its status and the settle rule alone: one answer for the daemon, expq and
// expcheck.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <optional>
#include <string_view>

namespace expdeployd {

// True for the files editors leave beside the one being edited: backups
// (NAME~), auto-saves (#NAME#), swap files (.NAME.swp, .swo, .swx,
// .NAME.kate-swp), emergency saves (NAME.save, NAME.save.N) and the probe
// file 4913 that an editor writes to learn whether the folder takes files.
bool is_editor_file(std::string_view name);

// True once a time has gone settle_seconds behind now (both by one clock);
// a time ahead of now has not settled.
bool has_settled(const timespec& time, const timespec& now, int settle_seconds);

// What the settle rule looks at besides the file's own times.
struct settle_inputs {
    timespec wall_now{};  // CLOCK_REALTIME, against the file's modification time
    int settle_seconds = 0;
    // Since when the daemon has seen the file's size, times and inode
    // unchanged, by CLOCK_MONOTONIC; nothing for a tool that keeps no such
    // memory, or a file seen for the first time.
    std::optional<timespec> unchanged_since{};
    timespec monotonic_now{};  // CLOCK_MONOTONIC, against unchanged_since
};

enum class entry_class {
    not_regular,    // a folder, link, FIFO, device or socket: never read
    started,        // its name ends with ".started": a deployed description
    passed_over,    // its name holds ".started" elsewhere: never read
    editor_file,    // an editor's leftover (is_editor_file)
    settling,       // changed within the settle time, or dated ahead of the clock
    name_too_long,  // longer than MAX_DESCRIPTION_NAME: could not be marked started
    too_large,      // more than MAX_DESCRIPTION_BYTES
    description,    // to be read
};

// What an entry called name is by its name alone: started, passed_over,
// editor_file, name_too_long or description.
entry_class classify_name(std::string_view name);

// What the entry called name, whose status (fstat of the open file, or
// lstat) is st, is to the daemon. A file has settled once its modification
// time lies settle_seconds behind the wall clock, or once the daemon has
// seen it unchanged for as long.
entry_class classify_entry(std::string_view name, const struct stat& st, const settle_inputs& settle);

}  // namespace expdeployd
