// Nodes taken out of service and back: the drain and resume requests of the
// control socket, and the drains the daemon makes itself after failed pushes.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/settings.hpp"
#include "daemon/control.hpp"
#include "daemon/daemon_state.hpp"
#include "record/rows.hpp"

namespace expdeployd {

// What a drain or resume request does to the drains, and its answer.
struct node_change {
    std::vector<node_drain> drains;    // every drain after it, by host
    std::vector<node_drain> drained;   // the drains it made, to record
    std::vector<std::string> resumed;  // the hosts it resumed (normalised), to record
    std::string answer;                // its lines, each ended by a line break
};

// The request (drain or resume) from uid, called who in messages, that may
// or may not operate nodes (may_operate), at now: one refused line and no
// change for one who may not; else a line for each host named: "drained
// HOST: REASON" (or "drained HOST already, ..." keeping the first drain),
// "resumed HOST (...)", "not found HOST: it is not drained", or "refused
// HOST: ..." for what is no host.
node_change change_nodes(std::span<const node_drain> drains, const control_request& request, uid_t uid,
                         std::string_view who, bool may, std::string_view operators_group, std::time_t now);

// Carries out the drain or resume request of uid on the daemon's drains and
// its record; answers its lines.
std::string node_request_for(daemon_state& state, const deploy_settings& settings, const control_request& request,
                             uid_t uid);

// Drains each of hosts (as written) whose last --drain-after pushes all
// failed, as the record holds them; does nothing without --drain-after.
void drain_failing(daemon_state& state, const deploy_settings& settings, std::span<const std::string> hosts);

}  // namespace expdeployd
