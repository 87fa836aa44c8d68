/*
 * Sends one request over a Unix stream socket and gathers the reply until the other side closes.
 * Failures to connect or to get an answer in time come back as nothing with error filled in. A
 * failed send is only remembered at first, because a reply may still be waiting to be read. The
 * descriptor belongs to fd, so each early return closes it.
 */
#include "bed/control_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/owned_fd.hpp"

namespace expdeployd {

std::optional<std::string> ask_daemon(const std::string& socket_path, const std::string& request,
                                      std::chrono::steady_clock::time_point deadline, std::string& error) {
    owned_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, since the copy below includes the terminating
    // zero.
    if (socket_path.size() >= sizeof address.sun_path) {
        error = "too long a path for a socket: " + socket_path;
        return std::nullopt;
    }
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    if (!fd.valid() || connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = "cannot reach the daemon at " + socket_path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // A daemon that turns the connection away answers before it closes it:
    // that answer says more than the failed send.
    std::string send_error;
    // Without MSG_NOSIGNAL, a peer that has already closed would end the process with SIGPIPE. A
    // partial send counts as failed.
    if (send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        send_error = std::string("cannot send the request: ") + std::strerror(errno);
    std::string answer;
    char buffer[4096];
    for (;;) {
        // Worked out anew for each piece, so that a slow trickle of data cannot stretch the
        // deadline.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd ready{fd.get(), POLLIN, 0};
        if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) == 0) {
            error = send_error.empty() ? "the daemon did not answer in time" : send_error;
            return std::nullopt;
        }
        const ssize_t got = read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    // A reply outranks the send error; an empty reply after a good send is returned as an empty
    // string.
    if (answer.empty() && !send_error.empty()) {
        error = send_error;
        return std::nullopt;
    }
    return answer;
}

}  // namespace expdeployd
