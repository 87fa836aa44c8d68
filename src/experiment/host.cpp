#include "experiment/host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace expdeployd {

namespace {

constexpr std::size_t MAX_HOST_NAME = 253;
constexpr std::string_view LOOPBACK_REASON = "localhost or a loopback address";

bool name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == y; });
}

// localhost and the names under it, which resolvers answer with loopback
// addresses; name is without its trailing dot.
bool names_localhost(std::string_view name) {
    constexpr std::string_view localhost = "localhost";
    if (name.size() > localhost.size() && name[name.size() - localhost.size() - 1] == '.')
        name.remove_prefix(name.size() - localhost.size());
    return equals_ignoring_case(name, localhost);
}

// An IPv4 or IPv6 address; an IPv4 one is kept in its mapped form.
struct address {
    in6_addr bytes{};
    bool v4 = false;
};

address from_v4(const in_addr& v4) {
    address a;
    a.v4 = true;
    a.bytes.s6_addr[10] = a.bytes.s6_addr[11] = 0xff;
    std::memcpy(a.bytes.s6_addr + 12, &v4, sizeof v4);
    return a;
}

// 127.0.0.0/8 is loopback; no node lies in 0.0.0.0/8, and a connection to
// 0.0.0.0 reaches this machine. The mapped forms of these count too.
bool loopback_or_unspecified(const address& a) {
    if (IN6_IS_ADDR_LOOPBACK(&a.bytes) || IN6_IS_ADDR_UNSPECIFIED(&a.bytes)) return true;
    if (!IN6_IS_ADDR_V4MAPPED(&a.bytes)) return false;
    const std::uint8_t first = a.bytes.s6_addr[12];
    return first == 127 || first == 0;
}

std::string address_text(const address& a) {
    char text[INET6_ADDRSTRLEN];
    if (a.v4) return inet_ntop(AF_INET, a.bytes.s6_addr + 12, text, sizeof text);
    return inet_ntop(AF_INET6, &a.bytes, text, sizeof text);
}

// The IPv6 address that host spells. Every one holds a colon, which no host
// name does, so a name is told apart without parsing.
std::optional<address> parse_ipv6(std::string_view host) {
    address a;
    if (host.find(':') == std::string_view::npos || host.find('\0') != std::string_view::npos) return std::nullopt;
    if (inet_pton(AF_INET6, std::string(host).c_str(), &a.bytes) != 1) return std::nullopt;
    return a;
}

// The address host spells as a resolver reads it: IPv6 text, or IPv4 in any
// of the resolver's numbers (127.1, 0x7f.1, 2130706433), which all begin
// with a digit and hold only digits, dots and x. inet_aton would take blanks
// and what follows them too.
std::optional<address> parse_address(std::string_view host) {
    bool colon = false, number = !host.empty() && host.front() >= '0' && host.front() <= '9';
    for (const char c : host) {
        if (c == ':') colon = true;
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != 'x' && c != 'X' && c != '.') number = false;
        if (!number && !colon && !hex) break;  // a name: neither form can follow
    }
    if (colon) return parse_ipv6(host);
    in_addr v4{};
    if (!number || inet_aton(std::string(host).c_str(), &v4) != 1) return std::nullopt;
    return from_v4(v4);
}

// The address of an /etc/hosts line, which the system's resolver takes in
// standard notation only.
std::optional<address> parse_hosts_file_address(std::string_view text) {
    if (const auto v6 = parse_ipv6(text)) return v6;
    in_addr v4{};
    if (text.find('\0') != std::string_view::npos || inet_pton(AF_INET, std::string(text).c_str(), &v4) != 1)
        return std::nullopt;
    return from_v4(v4);
}

// Calls on_line with each line of text, without its line break.
template <class OnLine>
void for_each_line(std::string_view text, OnLine&& on_line) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        on_line(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> found;
    constexpr std::string_view blanks = " \t\r\v\f";
    for (std::size_t at = line.find_first_not_of(blanks); at != std::string_view::npos;
         at = line.find_first_not_of(blanks, at)) {
        const std::size_t end = line.find_first_of(blanks, at);
        found.push_back(line.substr(at, end - at));
        at = end;
    }
    return found;
}

}  // namespace

std::optional<std::string> host_form_fault(std::string_view host) {
    if (host.empty()) return "is empty";
    if (!std::all_of(host.begin(), host.end(), name_byte)) {
        if (parse_ipv6(host)) return std::nullopt;
        return "is neither a host name (letters, digits, '.', '-', '_') nor an IP address";
    }
    if (host.front() == '.' || host.front() == '-')
        return std::string("begins with '") + host.front() + "', as no host name does";
    if (host.size() > MAX_HOST_NAME) return "is longer than 253 bytes";
    return std::nullopt;
}

namespace {

// The normal spelling of a host without its trailing dot, a being the
// address it spells, if any.
std::string spelling(std::string_view bare, const std::optional<address>& a) {
    if (a) return address_text(*a);
    std::string text(bare);
    std::transform(text.begin(), text.end(), text.begin(), lower);
    return text;
}

std::string_view without_trailing_dot(std::string_view host) {
    if (host.ends_with('.')) host.remove_suffix(1);
    return host;
}

}  // namespace

std::string normalise_host(std::string_view host) {
    const std::string_view bare = without_trailing_dot(host);
    return spelling(bare, parse_address(bare));
}

void controller_names::add(std::string_view host, std::string_view why) {
    std::string normal = normalise_host(host);
    if (!parse_address(normal)) name_lengths_.set(std::min(normal.size(), name_lengths_.size() - 1));
    names_.emplace(std::move(normal), why);
}

std::optional<std::string> controller_names::reason(std::string_view host) const {
    if (names_.empty()) return std::nullopt;
    const std::string_view bare = without_trailing_dot(host);
    const std::optional<address> a = parse_address(bare);
    // A name keeps its length when it is spelt normally; an address may not.
    if (!a && !name_lengths_.test(std::min(bare.size(), name_lengths_.size() - 1))) return std::nullopt;
    const auto found = names_.find(spelling(bare, a));
    if (found == names_.end()) return std::nullopt;
    return found->second;
}

controller_names make_controller_names(std::string_view host_name, std::string_view hosts_file,
                                       const std::vector<std::string>& interface_addresses) {
    controller_names own;
    const auto add = [&](std::string_view name, std::string_view why) {
        if (!name.empty()) own.add(name, why);
    };
    add(host_name, "this machine's host name");
    add(host_name.substr(0, host_name.find('.')), "this machine's host name");
    std::vector<std::string> own_addresses;
    for (const std::string& text : interface_addresses) {
        const auto a = parse_hosts_file_address(text);
        if (!a) continue;
        own_addresses.push_back(address_text(*a));
        add(address_text(*a), "an address of this machine");
        // A connection to the mapped form of an IPv4 address reaches it too.
        if (a->v4) add("::ffff:" + address_text(*a), "an address of this machine");
    }
    for_each_line(hosts_file, [&](std::string_view line) {
        const std::vector<std::string_view> fields = words(line.substr(0, line.find('#')));
        if (fields.size() < 2) return;
        const auto a = parse_hosts_file_address(fields[0]);
        if (!a) return;
        if (!loopback_or_unspecified(*a) &&
            std::find(own_addresses.begin(), own_addresses.end(), address_text(*a)) == own_addresses.end())
            return;
        for (std::size_t i = 1; i < fields.size(); ++i) add(fields[i], "/etc/hosts maps it to this machine");
    });
    return own;
}

std::optional<std::string> names_controller(std::string_view host, const controller_names& own) {
    // Without its trailing dot, as every comparison of hosts takes it.
    const std::string_view bare = without_trailing_dot(host);
    const std::optional<address> a = parse_address(bare);
    if (a ? loopback_or_unspecified(*a) : names_localhost(bare)) return std::string(LOOPBACK_REASON);
    return own.reason(host);
}

}  // namespace expdeployd
