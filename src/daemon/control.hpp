// The daemon's control socket: requests from the tools (expcancel, expnode), each on
// a connection of its own, one line in and the answer's lines out. Who asks
// is what the kernel says of the connecting process (its peer credentials),
// never what the request says.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/event_loop.hpp"
#include "base/owned_fd.hpp"
#include "base/spare_descriptor.hpp"

namespace expdeployd {

struct control_request {
    std::string verb;    // "cancel", "drain" or "resume"
    std::string target;  // a drop-folder entry or an experiment id; for the nodes, their hosts, blank between
    std::string reason{};  // for "drain": why
    bool operator==(const control_request&) const = default;
};

// The request in one line (its line break taken off): "cancel TARGET",
// "drain HOST...<TAB>REASON" or "resume HOST..."; nothing when the line is
// not a request.
std::optional<control_request> parse_request(std::string_view line);

// How many connections the control socket keeps open at once, in all and for
// one user.
struct connection_caps {
    std::size_t in_all = 0;
    std::size_t per_user = 0;
    bool operator==(const connection_caps&) const = default;
};

// The caps for a daemon that may open descriptor_limit descriptors (its soft
// limit; RLIM_INFINITY for none): CONTROL_CONNECTIONS and
// CONTROL_CONNECTIONS_PER_USER, but in all no more than a quarter of the
// limit, and at least one.
connection_caps caps_for(rlim_t descriptor_limit);

// Whether one more connection of a user may stay open, with open_in_all
// connections open and open_of_user of them that user's.
enum class admission { admitted, user_at_cap, all_at_cap };
admission admit(const connection_caps& caps, std::size_t open_in_all, std::size_t open_of_user);

// A connection is served in one of three ways: admitted, it sends one request
// line and gets its whole answer, sent as it reads; over a cap, or with no
// descriptor left to hold it, it gets one error line and is closed at once.
// The server never leaves a connection waiting to be accepted: while it
// cannot accept one at all, it stops watching its socket for
// CONTROL_ACCEPT_PAUSE at a time.
class control_server {
public:
    // The answer to a request from the user uid: lines, each ended by a line break.
    using handler = std::function<std::string(const control_request& request, uid_t uid)>;

    explicit control_server(event_loop& loop) : loop_(loop) {}
    control_server(const control_server&) = delete;
    control_server& operator=(const control_server&) = delete;
    ~control_server();

    // Listens on name in the folder open as folder (a socket an earlier
    // daemon left there is replaced), reachable by every local user, with the
    // caps that the descriptor limit of the moment allows. False, with error
    // naming the problem, when it cannot.
    bool listen(int folder, const std::string& path, const std::string& name, std::string& error);

    void set_handler(handler answer) { handler_ = std::move(answer); }

private:
    struct connection {
        owned_fd fd;
        uid_t uid = 0;
        std::string received;
        std::string answer;
        std::size_t sent = 0;  // of the answer
        event_loop::timer_id timer = 0;
    };
    void accept_all();
    bool turn_away_one();
    void take(owned_fd fd);
    void rest(int error);
    void short_of_descriptors(int error);
    void receive(int fd);
    void drop(int fd);
    void answer(int fd, const control_request& request);
    void respond(int fd, std::string lines);
    void send_some(int fd);

    event_loop& loop_;
    owned_fd listener_;
    int folder_ = -1;
    std::string name_;
    std::string path_;
    handler handler_;
    connection_caps caps_;
    // Given up to accept a connection when no other descriptor is free.
    spare_descriptor spare_{false};
    event_loop::timer_id resting_ = 0;
    std::optional<event_loop::clock::time_point> shortage_reported_;
    std::map<int, connection> connections_;
};

}  // namespace expdeployd
