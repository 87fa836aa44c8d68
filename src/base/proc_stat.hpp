// What /proc/PID/stat tells of a process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace expdeployd {

struct proc_stat {
    char state = 0;                // 'R', 'S', 'Z', ...
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
    std::uint64_t start_ticks = 0;  // when it started, in clock ticks since boot
};

// The fields of a /proc/PID/stat text; the process's name may hold blanks
// and parentheses, the fields follow its last ')'. Nothing when the text is
// not such a line.
std::optional<proc_stat> parse_proc_stat(std::string_view text);

// The process pid as /proc shows it now; nothing when there is none.
std::optional<proc_stat> read_proc_stat(pid_t pid);

// True when now, what /proc shows of a pid (nothing: no such process), is
// the process that started at start_ticks and has not ended (a zombie has
// ended): a pid the kernel gave to another process since does not count.
bool same_process_alive(const std::optional<proc_stat>& now, std::uint64_t start_ticks);

// The same, for the process pid as /proc shows it now.
bool same_process_alive(pid_t pid, std::uint64_t start_ticks);

}  // namespace expdeployd
