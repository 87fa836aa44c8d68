// The daemon's control socket: requests from the tools (expcancel), each on
// a connection of its own, one line in and the answer's lines out. Who asks
// is what the kernel says of the connecting process (its peer credentials),
// never what the request says.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/event_loop.hpp"
#include "base/owned_fd.hpp"

namespace expdeployd {

struct control_request {
    std::string verb;    // "cancel"
    std::string target;  // a drop-folder entry, or an experiment id
};

// The request in one line (its line break taken off): "cancel TARGET";
// nothing when the line is not a request.
std::optional<control_request> parse_request(std::string_view line);

class control_server {
public:
    // The answer to a request from the user uid: lines, each ended by a line break.
    using handler = std::function<std::string(const control_request& request, uid_t uid)>;

    explicit control_server(event_loop& loop) : loop_(loop) {}
    control_server(const control_server&) = delete;
    control_server& operator=(const control_server&) = delete;
    ~control_server();

    // Listens on name in the folder open as folder (a socket an earlier
    // daemon left there is replaced), reachable by every local user. False,
    // with error naming the problem, when it cannot.
    bool listen(int folder, const std::string& path, const std::string& name, std::string& error);

    void set_handler(handler answer) { handler_ = std::move(answer); }

private:
    struct connection {
        owned_fd fd;
        uid_t uid = 0;
        std::string received;
        event_loop::timer_id timer = 0;
    };
    void accept_all();
    void receive(int fd);
    void drop(int fd);
    void answer(int fd, const control_request& request);

    event_loop& loop_;
    owned_fd listener_;
    int folder_ = -1;
    std::string name_;
    handler handler_;
    std::map<int, connection> connections_;
};

}  // namespace expdeployd
