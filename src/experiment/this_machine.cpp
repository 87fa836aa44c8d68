/*
 * Gathers the host name, the addresses of the interfaces and the text of the hosts file, and hands
 * all three to make_controller_names. A source that fails comes back as an empty string or list,
 * so read_controller_names has no error to report.
 */
#include "experiment/this_machine.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <climits>
#include <vector>

#include "base/fd_io.hpp"
#include "base/owned_fd.hpp"

namespace expdeployd {

namespace {

constexpr std::size_t MAX_HOSTS_FILE = 1024 * 1024;

std::string host_name() {
    // The zero fill, and the length one short of the array, keep the name terminated even when
    // gethostname cuts it off.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

std::vector<std::string> interface_addresses() {
    std::vector<std::string> found;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return found;
    for (const ifaddrs* at = list; at != nullptr; at = at->ifa_next) {
        if (at->ifa_addr == nullptr) continue;
        char text[INET6_ADDRSTRLEN];
        const void* bytes = nullptr;
        if (at->ifa_addr->sa_family == AF_INET)
            bytes = &reinterpret_cast<const sockaddr_in*>(at->ifa_addr)->sin_addr;
        else if (at->ifa_addr->sa_family == AF_INET6)
            bytes = &reinterpret_cast<const sockaddr_in6*>(at->ifa_addr)->sin6_addr;
        // A family other than IPv4 and IPv6 leaves bytes null and is passed over here.
        if (bytes != nullptr && inet_ntop(at->ifa_addr->sa_family, bytes, text, sizeof text) != nullptr)
            found.emplace_back(text);
    }
    freeifaddrs(list);
    return found;
}

// The resolver follows a link at /etc/hosts, so this does too.
std::string hosts_file(const std::string& path) {
    std::string text;
    // O_NONBLOCK keeps the open from hanging when the path names a FIFO that has no writer.
    const owned_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() >= 0 && !read_fd(fd.get(), MAX_HOSTS_FILE, text)) text.clear();
    return text;
}

}  // namespace

controller_names read_controller_names(const std::string& hosts_path) {
    return make_controller_names(host_name(), hosts_file(hosts_path), interface_addresses());
}

}  // namespace expdeployd
