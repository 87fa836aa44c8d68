/*
 * Serves a local socket on which a client sends one request line and gets the handler's answer.
 * The event loop drives it: accept_all enters a client in connections_, keyed by descriptor, with
 * its uid and a timer; receive gathers bytes up to a newline; answer calls the handler and sends
 * its lines; drop ends the connection. listen must succeed before clients can come.
 */
#include "watcher/control.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace expdeployd {

namespace {

// A request is one short line; a client that sends no more for this long is dropped.
constexpr std::size_t longest_request = 4096;
constexpr std::chrono::seconds slowest_request{5};

}  // namespace

// Splits at the first blank only, so a target may hold blanks itself: "cancel my file" gives the
// verb cancel and the target "my file".
std::optional<control_request> parse_request(std::string_view line) {
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    control_request request{std::string(line.substr(0, blank)), std::string(line.substr(blank + 1))};
    if (request.verb != "cancel" || request.target.empty()) return std::nullopt;
    return request;
}

// The callbacks capture this, so they are taken off the loop before the object goes. The folder
// descriptor given to listen is used again here and must still be open.
control_server::~control_server() {
    for (auto& [fd, conn] : connections_) {
        loop_.unwatch(fd);
        loop_.cancel(conn.timer);
    }
    if (listener_.valid()) {
        loop_.unwatch(listener_.get());
        unlinkat(folder_, name_.c_str(), 0);
    }
}

bool control_server::listen(int folder, const std::string& path, const std::string& name, std::string& error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equal is too long as well, since the copy below also needs room for the closing zero byte.
    if (path.size() >= sizeof address.sun_path) {
        error = path + ": too long a path for a socket";
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Bound by its path in a folder the daemon trusts; an old socket goes first.
    struct stat st {};
    if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode))
        unlinkat(folder, name.c_str(), 0);
    owned_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // A socket is created with mode 0777 less the mask, here 0666, so every local user can connect
    // and the handler must judge by uid. The mask belongs to the whole process and is put back
    // right after bind.
    const mode_t old_mask = umask(0111);
    const bool bound = fd.valid() && bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // Kept before another call can change errno; if bind went well and listen failed, the errno of
    // listen is reported instead.
    const int cause = errno;
    umask(old_mask);
    if (!bound || ::listen(fd.get(), 16) != 0) {
        error = "cannot listen on " + path + ": " + std::strerror(bound ? errno : cause);
        return false;
    }
    listener_ = std::move(fd);
    folder_ = folder;
    name_ = name;
    loop_.watch(listener_.get(), POLLIN, [this](short) { accept_all(); });
    return true;
}

void control_server::accept_all() {
    // One wake-up may stand for several waiting clients, so it goes on until the non-blocking
    // accept yields none.
    for (;;) {
        owned_fd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.valid()) return;
        ucred peer{};
        socklen_t size = sizeof peer;
        if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) continue;
        const int raw = fd.get();
        connection& conn = connections_[raw];
        conn.fd = std::move(fd);
        conn.uid = peer.uid;
        // Set once, at the accept, and not again as bytes arrive, so a client cannot extend its
        // time by sending slowly.
        conn.timer = loop_.at(event_loop::clock::now() + slowest_request, [this, raw] { drop(raw); });
        loop_.watch(raw, POLLIN, [this, raw](short) { receive(raw); });
    }
}

void control_server::receive(int fd) {
    const auto it = connections_.find(fd);
    if (it == connections_.end()) return;
    connection& conn = it->second;
    char buffer[1024];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // Zero means the client closed its end before a newline came; its unfinished line gets no
    // answer.
    if (got <= 0) {
        drop(fd);
        return;
    }
    conn.received.append(buffer, static_cast<std::size_t>(got));
    const std::size_t end = conn.received.find('\n');
    if (end == std::string::npos) {
        if (conn.received.size() > longest_request) drop(fd);
        return;
    }
    // The request is complete: nothing more is read, and bytes after the newline are ignored.
    loop_.unwatch(fd);
    loop_.cancel(conn.timer);
    conn.timer = 0;
    const std::optional<control_request> request = parse_request(std::string_view(conn.received).substr(0, end));
    if (!request) {
        const std::string refused = "error: not a request\n";
        // Without MSG_NOSIGNAL, a client that has already gone would raise SIGPIPE, which by
        // default ends the process.
        [[maybe_unused]] const ssize_t sent = send(fd, refused.data(), refused.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        drop(fd);
        return;
    }
    answer(fd, *request);
}

void control_server::answer(int fd, const control_request& request) {
    const auto it = connections_.find(fd);
    if (it == connections_.end()) return;
    const std::string lines = handler_ ? handler_(request, it->second.uid) : std::string("error: no handler\n");
    // A client that does not read a few lines at once gets nothing more.
    [[maybe_unused]] const ssize_t sent = send(fd, lines.data(), lines.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    drop(fd);
}

void control_server::drop(int fd) {
    const auto it = connections_.find(fd);
    if (it == connections_.end()) return;
    // Off the loop before the erase, which destroys conn.fd: once a descriptor is closed, the
    // kernel may give its number to the next client.
    loop_.unwatch(fd);
    loop_.cancel(it->second.timer);
    connections_.erase(it);
}

}  // namespace expdeployd
