#include "deploy/host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace expdeployd {

namespace {

constexpr std::size_t MAX_HOST_NAME = 253;

bool name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) == y;
           });
}

// localhost and the names under it, which resolvers answer with loopback addresses.
bool names_localhost(std::string_view name) {
    if (name.ends_with('.')) name.remove_suffix(1);
    constexpr std::string_view localhost = "localhost";
    if (name.size() > localhost.size() && name[name.size() - localhost.size() - 1] == '.')
        name.remove_prefix(name.size() - localhost.size());
    return equals_ignoring_case(name, localhost);
}

// 127.0.0.0/8 is loopback; no node lies in 0.0.0.0/8, and a connection to
// 0.0.0.0 reaches this machine.
bool own_ipv4(in_addr_t network_order) {
    const std::uint32_t first = ntohl(network_order) >> 24;
    return first == 127 || first == 0;
}

bool own_ipv6(const in6_addr& address) {
    if (IN6_IS_ADDR_LOOPBACK(&address) || IN6_IS_ADDR_UNSPECIFIED(&address)) return true;
    if (!IN6_IS_ADDR_V4MAPPED(&address)) return false;
    in_addr_t v4;
    std::memcpy(&v4, address.s6_addr + 12, sizeof v4);
    return own_ipv4(v4);
}

// True when host is an IPv6 address, stored in address. Every one holds a
// colon, which no host name does, so a name is told apart without parsing.
bool parse_ipv6(std::string_view host, in6_addr& address) {
    if (host.find(':') == std::string_view::npos) return false;
    return inet_pton(AF_INET6, std::string(host).c_str(), &address) == 1;
}

}  // namespace

std::optional<std::string> host_form_fault(std::string_view host) {
    in6_addr v6{};
    if (host.empty()) return "is empty";
    if (!std::all_of(host.begin(), host.end(), name_byte)) {
        if (host.find('\0') == std::string_view::npos && parse_ipv6(host, v6)) return std::nullopt;
        return "is neither a host name (letters, digits, '.', '-', '_') nor an IP address";
    }
    if (host.front() == '.' || host.front() == '-')
        return std::string("begins with '") + host.front() + "', as no host name does";
    if (host.size() > MAX_HOST_NAME) return "is longer than 253 bytes";
    return std::nullopt;
}

bool names_controller(std::string_view host) {
    in6_addr v6{};
    if (parse_ipv6(host, v6)) return own_ipv6(v6);
    // The resolver's numbers (127.1, 0x7f.1, 2130706433) all begin with a digit.
    in_addr v4{};
    if (!host.empty() && host.front() >= '0' && host.front() <= '9' &&
        inet_aton(std::string(host).c_str(), &v4) == 1)
        return own_ipv4(v4.s_addr);
    return names_localhost(host);
}

}  // namespace expdeployd
