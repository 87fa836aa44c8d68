#include "daemon/control.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/constants.hpp"
#include "base/report.hpp"

namespace expdeployd {

namespace {

// A request is one short line; a client that sends no more for this long is dropped.
constexpr std::size_t longest_request = 4096;
constexpr std::chrono::seconds slowest_request{5};
// Accepted in one go at most: a flood of connections leaves the loop its other work.
constexpr int accepts_at_once = 64;
// The shortage of descriptors is reported at most this often.
constexpr std::chrono::minutes shortage_reported_every{1};

// Sends one short line on a connection that is not kept, and closes it. What
// the client sent is read off first: a socket closed with unread bytes would
// end the client's reading with an error instead of the line's end.
void refuse(owned_fd fd, const std::string& line) {
    [[maybe_unused]] const ssize_t sent = send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    char unread[1024];
    for (int reads = 0; reads < 8 && recv(fd.get(), unread, sizeof unread, MSG_DONTWAIT) > 0; ++reads) {
    }
}

std::string refusal_line(admission verdict, uid_t uid) {
    if (verdict == admission::user_at_cap)
        return "error: too many connections of uid " + std::to_string(uid) + " at once; try again\n";
    return "error: too many connections at once; try again\n";
}

rlim_t descriptor_limit() {
    rlimit limit{};
    return getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : RLIM_INFINITY;
}

}  // namespace

connection_caps caps_for(rlim_t descriptor_limit) {
    std::size_t in_all = CONTROL_CONNECTIONS;
    if (descriptor_limit != RLIM_INFINITY) in_all = std::min<rlim_t>(in_all, descriptor_limit / 4);
    in_all = std::max<std::size_t>(in_all, 1);
    return {in_all, std::min(CONTROL_CONNECTIONS_PER_USER, in_all)};
}

admission admit(const connection_caps& caps, std::size_t open_in_all, std::size_t open_of_user) {
    if (open_of_user >= caps.per_user) return admission::user_at_cap;
    if (open_in_all >= caps.in_all) return admission::all_at_cap;
    return admission::admitted;
}

std::optional<control_request> parse_request(std::string_view line) {
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    control_request request{std::string(line.substr(0, blank)), std::string(line.substr(blank + 1))};
    if (request.target.empty()) return std::nullopt;
    if (request.verb == "cancel") return request;
    // Hosts hold no tab: the first one ends the hosts of a drain.
    const std::size_t tab = request.target.find('\t');
    if (request.verb == "drain") {
        if (tab == std::string::npos || tab == 0 || tab + 1 == request.target.size()) return std::nullopt;
        request.reason = request.target.substr(tab + 1);
        request.target.resize(tab);
        return request;
    }
    if (request.verb == "resume" && tab == std::string::npos) return request;
    return std::nullopt;
}

control_server::~control_server() {
    for (auto& [fd, conn] : connections_) {
        loop_.unwatch(fd);
        loop_.cancel(conn.timer);
    }
    loop_.cancel(resting_);
    if (listener_.valid()) {
        loop_.unwatch(listener_.get());
        unlinkat(folder_, name_.c_str(), 0);
    }
}

bool control_server::listen(int folder, const std::string& path, const std::string& name, std::string& error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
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
    const mode_t old_mask = umask(0111);
    const bool bound = fd.valid() && bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    const int cause = errno;
    umask(old_mask);
    if (!bound || ::listen(fd.get(), 16) != 0) {
        error = "cannot listen on " + path + ": " + std::strerror(bound ? errno : cause);
        return false;
    }
    listener_ = std::move(fd);
    folder_ = folder;
    name_ = name;
    path_ = path;
    caps_ = caps_for(descriptor_limit());
    spare_.set_aside();
    loop_.watch(listener_.get(), POLLIN, [this](short) { accept_all(); });
    return true;
}

void control_server::accept_all() {
    // One freed since it was last given up is set aside again first.
    spare_.set_aside();
    for (int batch = 0; batch < accepts_at_once; ++batch) {
        owned_fd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (fd.valid()) {
            take(std::move(fd));
            continue;
        }
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) return;
        if (error == EINTR || error == ECONNABORTED) continue;
        if (out_of_descriptors(error) && spare_.held()) {
            short_of_descriptors(error);
            if (turn_away_one()) continue;
            return;
        }
        rest(error);
        return;
    }
}

// With the spare given up for it, accepts one connection only to say that
// there is no room, then sets the spare aside again. False when there was
// none waiting, or the spare cannot be had again.
bool control_server::turn_away_one() {
    spare_.give_up();
    owned_fd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    const int error = errno;
    const bool taken = fd.valid();
    if (taken) refuse(std::move(fd), "error: the daemon has no descriptor free now; try again\n");
    spare_.set_aside();
    if (!taken && error != EAGAIN && error != EWOULDBLOCK) rest(error);
    return taken;
}

void control_server::take(owned_fd fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return;
    const auto of_user = static_cast<std::size_t>(std::count_if(
        connections_.begin(), connections_.end(), [&](const auto& open) { return open.second.uid == peer.uid; }));
    const admission verdict = admit(caps_, connections_.size(), of_user);
    if (verdict != admission::admitted) {
        refuse(std::move(fd), refusal_line(verdict, peer.uid));
        return;
    }
    const int raw = fd.get();
    connection& conn = connections_[raw];
    conn.fd = std::move(fd);
    conn.uid = peer.uid;
    conn.timer = loop_.at(event_loop::clock::now() + slowest_request, [this, raw] { drop(raw); });
    loop_.watch(raw, POLLIN, [this, raw](short) { receive(raw); });
}

// Leaves the socket unwatched for a while: its waiting connections would
// otherwise wake every wait of the loop.
void control_server::rest(int error) {
    short_of_descriptors(error);
    loop_.unwatch(listener_.get());
    loop_.cancel(resting_);
    resting_ = loop_.at(event_loop::clock::now() + CONTROL_ACCEPT_PAUSE, [this] {
        resting_ = 0;
        loop_.watch(listener_.get(), POLLIN, [this](short) { accept_all(); });
    });
}

void control_server::short_of_descriptors(int error) {
    const event_loop::clock::time_point now = event_loop::clock::now();
    if (shortage_reported_ && now < *shortage_reported_ + shortage_reported_every) return;
    shortage_reported_ = now;
    report(severity::error, "expdeployd: " + path_ + ": cannot accept requests now: " + std::strerror(error) +
                                "; requests wait or are turned away until it passes");
}

void control_server::receive(int fd) {
    const auto it = connections_.find(fd);
    if (it == connections_.end()) return;
    connection& conn = it->second;
    char buffer[1024];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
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
    loop_.unwatch(fd);
    loop_.cancel(conn.timer);
    conn.timer = 0;
    const std::optional<control_request> request = parse_request(std::string_view(conn.received).substr(0, end));
    if (!request) {
        respond(fd, "error: not a request\n");
        return;
    }
    answer(fd, *request);
}

void control_server::answer(int fd, const control_request& request) {
    const auto it = connections_.find(fd);
    if (it == connections_.end()) return;
    respond(fd, handler_ ? handler_(request, it->second.uid) : std::string("error: no handler\n"));
}

// Sends the answer as the client reads it; a client that has not read it
// all within CONTROL_ANSWER_TIME is dropped.
void control_server::respond(int fd, std::string lines) {
    const auto it = connections_.find(fd);
    if (it == connections_.end()) return;
    it->second.answer = std::move(lines);
    it->second.timer = loop_.at(event_loop::clock::now() + CONTROL_ANSWER_TIME, [this, fd] { drop(fd); });
    send_some(fd);
}

void control_server::send_some(int fd) {
    const auto it = connections_.find(fd);
    if (it == connections_.end()) return;
    const std::string& lines = it->second.answer;
    std::size_t& sent = it->second.sent;
    while (sent < lines.size()) {
        const ssize_t n = send(fd, lines.data() + sent, lines.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!loop_.watching(fd)) loop_.watch(fd, POLLOUT, [this, fd](short) { send_some(fd); });
            return;
        } else {
            break;  // the client has gone
        }
    }
    drop(fd);
}

void control_server::drop(int fd) {
    const auto it = connections_.find(fd);
    if (it == connections_.end()) return;
    loop_.unwatch(fd);
    loop_.cancel(it->second.timer);
    connections_.erase(it);
}

}  // namespace expdeployd
