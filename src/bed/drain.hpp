// Nodes out of service: which due experiment a drain holds, who may drain
// and resume, and when the daemon drains a node itself. The daemon and the
// tools apply these alike.
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bed/booking.hpp"
#include "bed/nodes.hpp"
#include "bed/queue.hpp"
#include "record/rows.hpp"

namespace expdeployd {

// The hold of an experiment on hosts (as written) by the first of them that
// is drained, any spelling of it; nothing when none is.
std::optional<hold> drained_hold(std::span<const std::string> hosts, std::span<const node_drain> drains);

// The drain of host, any spelling of it, among drains; nothing when it is in service.
const node_drain* drain_of(std::string_view host, std::span<const node_drain> drains);

// Whether uid may drain and resume nodes: root, or a member of the operators group.
bool may_operate(uid_t uid, bool in_operators_group);

// The reason the daemon drains a host whose pushes, newest first, are
// newest_first, under --drain-after after: "N failed pushes in a row, the
// last: STATUS" when its last after pushes all ended and none succeeded;
// nothing otherwise, and always for after 0.
std::optional<std::string> drain_after_reason(std::span<const host_push> newest_first, int after);

// Who drained a node, for people: the user, or "the daemon" for one drained
// after failed pushes.
std::string drained_by_text(const node_drain& drain);

// "drained since 2027-01-04 19:30 UTC by ana: REASON".
std::string drain_text(const node_drain& drain);

// "node3: drained since 2027-01-04 19:30 UTC by ana: REASON".
std::string drain_line(const node_drain& drain);

// Marks drained each of the nodes that a drain names, any spelling of it.
void mark_drained_nodes(std::vector<node_health>& nodes, std::span<const node_drain> drains);

// Marks as held each due entry that books a drained node: the daemon
// deploys none of them until the node is resumed.
void mark_drained(std::vector<queue_entry>& entries, std::span<const node_drain> drains);

}  // namespace expdeployd
