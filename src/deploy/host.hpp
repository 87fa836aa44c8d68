// Which hosts a node may name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace expdeployd {

// Why host is neither a DNS name or alias (letters, digits, '.', '-' and '_',
// not beginning with '-' or '.', at most 253 bytes) nor an IPv4 or IPv6
// address; nothing when it is one of them.
std::optional<std::string> host_form_fault(std::string_view host);

// True when host names the controller itself: localhost or a name under it,
// a loopback address or an unspecified one (0.0.0.0, ::), which a connection
// also takes to this machine. The resolver's numbers such as 127.1 count too.
bool names_controller(std::string_view host);

}  // namespace expdeployd
