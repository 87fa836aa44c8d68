/*
 * Matches hosts against the list of drains and applies the outcome to nodes and queue entries.
 * Lookups go through drain_of, which normalises the host asked for, so callers may pass it as
 * written. The marking functions change their vectors in place, and the text functions build on
 * one another.
 */
#include "bed/drain.hpp"

#include "base/accounts.hpp"
#include "base/quote.hpp"
#include "base/times.hpp"
#include "experiment/host.hpp"

namespace expdeployd {

const node_drain* drain_of(std::string_view host, std::span<const node_drain> drains) {
    // Only this side is normalised here, so each drain's host must already be in normalised form
    // to be found.
    const std::string spelt = normalise_host(host);
    for (const node_drain& drain : drains)
        if (drain.host == spelt) return &drain;
    return nullptr;
}

std::optional<hold> drained_hold(std::span<const std::string> hosts, std::span<const node_drain> drains) {
    if (drains.empty()) return std::nullopt;
    // The order of hosts decides, not that of drains: with node1 and node2 both drained, an
    // experiment listing node2 first is held for node2.
    for (const std::string& host : hosts)
        if (const node_drain* drain = drain_of(host, drains)) return hold{0, host, drain->reason};
    return std::nullopt;
}

bool may_operate(uid_t uid, bool in_operators_group) { return uid == 0 || in_operators_group; }

std::optional<std::string> drain_after_reason(std::span<const host_push> newest_first, int after) {
    if (after <= 0 || newest_first.size() < static_cast<std::size_t>(after)) return std::nullopt;
    // A push without a result breaks the row just as a success does. With after 3, failed, failed,
    // ok gives nothing, however many failures lie further back.
    for (const host_push& push : newest_first.first(static_cast<std::size_t>(after)))
        if (!push.push.result || *push.push.result == push_result::ok) return std::nullopt;
    const host_push& last = newest_first.front();
    return std::to_string(after) + " failed pushes in a row, the last: " + last.push.status.value_or("no status");
}

std::string drained_by_text(const node_drain& drain) { return drain.by ? user_text(*drain.by) : "the daemon"; }

std::string drain_text(const node_drain& drain) {
    // The name and the reason are escaped so that control characters in them cannot disturb the
    // terminal or split the line.
    return "drained since " + local_zone_minutes(drain.since) + " by " + escape_unprintable(drained_by_text(drain)) +
           ": " + escape_unprintable(drain.reason);
}

std::string drain_line(const node_drain& drain) { return escape_unprintable(drain.host) + ": " + drain_text(drain); }

void mark_drained_nodes(std::vector<node_health>& nodes, std::span<const node_drain> drains) {
    for (node_health& node : nodes)
        if (const node_drain* drain = drain_of(node.host, drains)) {
            node.state = node_state::drained;
            node.drain = *drain;
        }
}

void mark_drained(std::vector<queue_entry>& entries, std::span<const node_drain> drains) {
    if (drains.empty()) return;
    for (queue_entry& item : entries) {
        // Entries in other states keep them, so a drain does not hide that one is running or
        // refused.
        if (item.state != queue_state::due) continue;
        if (std::optional<hold> waits = drained_hold(item.hosts, drains)) {
            item.state = queue_state::held;
            item.held_for = std::move(waits);
        }
    }
}

}  // namespace expdeployd
