// A tool's request to the daemon's control socket, sent from a child process
// once a stand-in program has been called, so that the test's own process
// can run the daemon's loop (or wait for the daemon) meanwhile.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "fixture.hpp"

namespace testing_support {

// True once a call of program (with first as its first argument, when given)
// is recorded under log.
inline bool call_begun(const fs::path& log, const std::string& program, const std::string& first = "") {
    for (const recorded_call& call : read_calls(log))
        if (call.program == program && (first.empty() || (!call.argv.empty() && call.argv[0] == first))) return true;
    return false;
}

// What the child heard, and when (CLOCK_REALTIME, in ns, as the stand-ins note ends).
struct heard_answer {
    std::string text;
    long long at_ns = 0;
};

class late_request {
public:
    // Forks a child that waits (a minute at most) until a call of program is
    // recorded under log, then, as uid, sends "cancel target" to the socket
    // at socket_path and reads the answer to its end.
    late_request(const fs::path& log, const std::string& program, const std::string& first,
                 const fs::path& socket_path, const std::string& target, uid_t uid, const fs::path& answer_file)
        : answer_file_(answer_file) {
        pid_ = fork();
        if (pid_ != 0) return;
        const int out = open(answer_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!call_begun(log, program, first) && std::chrono::steady_clock::now() < deadline) usleep(10000);
        // Its own group too: root's would take the group's bits of root's folders.
        if (out < 0 || setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(3);
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) _exit(4);
        const std::string request = "cancel " + target + "\n";
        if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) _exit(5);
        std::string answer;
        char buffer[4096];
        pollfd ready{fd, POLLIN, 0};
        while (poll(&ready, 1, 60000) == 1) {
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got <= 0) break;
            answer.append(buffer, static_cast<std::size_t>(got));
        }
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        const std::string heard = std::to_string(now.tv_sec * 1000000000LL + now.tv_nsec) + "\n" + answer;
        _exit(write(out, heard.data(), heard.size()) == static_cast<ssize_t>(heard.size()) ? 0 : 6);
    }
    late_request(const late_request&) = delete;
    late_request& operator=(const late_request&) = delete;
    ~late_request() {
        if (pid_ > 0 && !waited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Waits for the child; nothing when it did not hear an answer.
    std::optional<heard_answer> answer() {
        int status = 0;
        waited_ = waitpid(pid_, &status, 0) == pid_;
        if (!waited_ || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
        const std::string heard = read_whole(answer_file_);
        const std::size_t line = heard.find('\n');
        return heard_answer{heard.substr(line + 1), std::stoll(heard.substr(0, line))};
    }

private:
    fs::path answer_file_;
    pid_t pid_ = -1;
    bool waited_ = false;
};

}  // namespace testing_support
