// Which hosts a node may name, and how two spellings of one host are told alike.
#pragma once

#include <bitset>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace expdeployd {

// Why host is neither a DNS name or alias (letters, digits, '.', '-' and '_',
// not beginning with '-' or '.', at most 253 bytes) nor an IPv4 or IPv6
// address; nothing when it is one of them.
std::optional<std::string> host_form_fault(std::string_view host);

// The one spelling of host under which hosts of different experiments are
// compared: ASCII letters in lower case, one trailing dot dropped, and an
// address in the canonical text of inet_ntop (2001:db8:0:0::1 gives
// 2001:db8::1, and the resolver's 10.1 gives 10.0.0.1).
std::string normalise_host(std::string_view host);

// The names and addresses that mean this machine besides the built-in ones
// (localhost, loopback and unspecified addresses), each with why it does.
class controller_names {
public:
    // Adds host, under its normalised spelling; one already there keeps its reason.
    void add(std::string_view host, std::string_view why);
    // Why host, in any spelling, means this machine; nothing when it is none of these.
    std::optional<std::string> reason(std::string_view host) const;
    // How many names and addresses it holds.
    std::size_t size() const { return names_.size(); }

private:
    std::map<std::string, std::string, std::less<>> names_;
    // The lengths of the names that are no addresses, so that most hosts
    // are told apart without being spelt anew (the last counts every longer
    // one too).
    std::bitset<256> name_lengths_;
};

// The controller_names of a machine called host_name (as gethostname gives
// it; its short form before the first dot counts too), whose /etc/hosts
// holds hosts_file and whose interfaces have the addresses
// interface_addresses: the host names, the addresses, and every name that
// hosts_file maps to a loopback, unspecified or interface address.
controller_names make_controller_names(std::string_view host_name, std::string_view hosts_file,
                                       const std::vector<std::string>& interface_addresses);

// Why host names the controller itself ("localhost or a loopback address"
// for localhost, a name under it, a loopback or an unspecified address, the
// resolver's numbers such as 127.1 included; else the reason own gives for
// it); nothing when it names another machine.
std::optional<std::string> names_controller(std::string_view host, const controller_names& own);

}  // namespace expdeployd
