// Helpers of the reliability tests: descriptions, what the process holds
// (memory, descriptors, children) and outside programs run to completion.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"

extern char** environ;

// AddressSanitizer's allocator reserves its own address space and ends the
// process on a failed allocation rather than failing it.
#if defined(__SANITIZE_ADDRESS__)
#define EXPDEPLOYD_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define EXPDEPLOYD_UNDER_ASAN 1
#endif
#endif

namespace reliability {

namespace fs = std::filesystem;

inline constexpr const char* PAST = "2000-01-01T00:00";
inline constexpr const char* FUTURE = "2099-01-01T00:00";

// A description that the daemon accepts; extra lines are appended as given.
inline std::string description(int id, const char* date, const std::string& extra = {},
                               const std::string& name = {}) {
    return "exp_id: " + std::to_string(id) + "\nname: " + (name.empty() ? "exp " + std::to_string(id) : name) +
           "\ndate: " + date + "\ntime: 00:10\narch: x86\ndir: d" + std::to_string(id) + "\n" + extra;
}

// The process's resident anonymous memory, where a leak grows: without the
// pages of its program and libraries, which the kernel may drop and read
// again at any time on a busy machine.
inline long anonymous_rss_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
    return -1;
}

inline int open_fd_count() {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

struct child_state {
    pid_t pid;
    char state;  // as in /proc/PID/stat: 'Z' for a zombie
};

// A small file under /proc, or empty when its process has gone meanwhile
// (reading then fails with ESRCH).
inline std::string read_proc_file(const fs::path& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    close(fd);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

// The children of this process, read from /proc.
inline std::vector<child_state> children() {
    std::vector<child_state> found;
    const pid_t self = getpid();
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_proc_file(entry.path() / "stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 > stat.size()) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t parent;
        if (rest >> state >> parent && parent == self) found.push_back({std::stoi(name), state});
    }
    return found;
}

inline int zombie_count() {
    int zombies = 0;
    for (const child_state& child : children()) zombies += child.state == 'Z';
    return zombies;
}

// True once every child has ended (zombies count as ended).
inline bool children_ended() {
    for (const child_state& child : children())
        if (child.state != 'Z') return false;
    return true;
}

inline bool wait_for(const std::function<bool()>& done, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

inline int count_calls(const std::vector<testing_support::recorded_call>& calls, const std::string& program) {
    int n = 0;
    for (const auto& call : calls) n += call.program == program;
    return n;
}

inline std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Where the named program lies on the current PATH.
inline std::optional<fs::path> find_program(const std::string& name) {
    std::stringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
    for (std::string dir; std::getline(path, dir, ':');) {
        const fs::path candidate = fs::path(dir) / name;
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// A directory holding links to the named programs only, for a PATH that
// leaves out the others.
inline fs::path make_bin_dir(const fs::path& dir, const std::vector<std::string>& names) {
    fs::create_directories(dir);
    for (const std::string& name : names) {
        const fs::path direct = fs::path(FAKES_DIR) / name;
        const auto target = fs::exists(direct) ? std::optional<fs::path>(direct) : find_program(name);
        if (!target) throw std::runtime_error("no program " + name);
        fs::create_symlink(*target, dir / name);
    }
    return dir;
}

// The programs that the stand-ins' scripts use.
inline const std::vector<std::string> script_tools = {"sh", "date", "mktemp", "rm", "cat", "dirname", "sleep"};

struct run_result {
    int status;  // as from waitpid
    std::string out;
};

// Runs argv to completion with extra environment entries, feeding nothing on
// standard input and collecting standard output.
inline run_result run_capture(const std::vector<std::string>& argv,
                              const std::vector<std::string>& extra_env = {}) {
    int out_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        const int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, STDIN_FILENO);
        for (const std::string& entry : extra_env) putenv(const_cast<char*>(entry.c_str()));
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(out_pipe[1]);
    run_result result{0, {}};
    char buffer[4096];
    for (ssize_t got; (got = read(out_pipe[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        result.out.append(buffer, static_cast<std::size_t>(got));
    }
    close(out_pipe[0]);
    while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
    }
    return result;
}

}  // namespace reliability
