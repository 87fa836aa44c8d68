// How a playbook ended, in the words its log's footer and the tools' listings share.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "record/rows.hpp"

namespace expdeployd {

// How a playbook ended, as its footer and the listings say it: "ended 0",
// "ended at its booked end: ended by signal 15", "cancelled by ana: ended by
// signal 15"; wait_status is none when its status is unknown.
std::string playbook_end_text(playbook_end_kind how, const std::optional<int>& wait_status,
                              const std::optional<std::string>& cancelled_by);

// True when the playbook failed on host or could not reach it.
bool host_went_wrong(const playbook_host& host);

// The hosts that went wrong, in words, the unreachable ones first: "node3
// unreachable; node1 failed at task 'flash': no device"; each message cut
// to HOST_MESSAGE_SHOWN bytes and "…"; empty when none went wrong. The
// bytes are the report's: the caller escapes them where it shows them.
std::string hosts_text(const std::vector<playbook_host>& hosts);
inline constexpr std::size_t HOST_MESSAGE_SHOWN = 160;

}  // namespace expdeployd
