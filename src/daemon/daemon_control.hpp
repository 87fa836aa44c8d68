// Where the tools reach the daemon: its run folder, which tells them its
// folders, and the control socket in it, which takes their requests.
#pragma once

#include "base/event_loop.hpp"
#include "base/owned_fd.hpp"
#include "daemon/control.hpp"

namespace expdeployd {

struct daemon_control {
    // Serves on loop once it listens.
    explicit daemon_control(event_loop& loop) : server(loop) {}

    owned_fd run_folder;  // -1 until it is opened, and when it cannot be
    control_server server;
};

}  // namespace expdeployd
