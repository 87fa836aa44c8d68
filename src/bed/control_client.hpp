// A tool's side of the daemon's control socket: one request line sent, the
// answer read to its end.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace expdeployd {

// The daemon's answer at socket_path to request (one line, its line break
// included), read until the daemon closes the connection or deadline
// passes; nothing, with error set, when it cannot be had.
std::optional<std::string> ask_daemon(const std::string& socket_path, const std::string& request,
                                      std::chrono::steady_clock::time_point deadline, std::string& error);

}  // namespace expdeployd
