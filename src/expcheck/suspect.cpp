/*
 * Matches the hosts of a checked description with what is known of the bed, and merges the
 * findings into its diagnostics. The caller asks booked_hosts for the hosts, fetches their recent
 * pushes and passes these to suspect_host_warnings; drained hosts are looked up in a list of
 * drains. Each search walks the nodes in the order written and keeps a set of those already
 * handled, so a host named twice is warned of once, at its first line. Without a parsed record the
 * results are empty.
 */
#include "expcheck/suspect.hpp"

#include <algorithm>
#include <set>

#include "base/quote.hpp"
#include "base/times.hpp"
#include "bed/chart_booking.hpp"
#include "bed/drain.hpp"

namespace expcheck {

std::vector<std::string> booked_hosts(const check_result& result) {
    std::vector<std::string> hosts;
    if (!result.record) return hosts;
    std::set<std::string> seen;
    for (std::int32_t i = 0; i < result.record->node_count; ++i) {
        const std::string& host = result.record->nodes[static_cast<std::size_t>(i)].host;
        // Compared by host_key, so spellings with the same key count as one host, while the list
        // keeps the spelling that came first.
        if (seen.insert(expdeployd::host_key(host)).second) hosts.push_back(host);
    }
    return hosts;
}

std::vector<diagnostic> suspect_host_warnings(const check_result& result,
                                              const std::vector<expdeployd::host_pushes>& pushes) {
    std::vector<diagnostic> warnings;
    if (!result.record) return warnings;
    const std::vector<expdeployd::node_health> nodes = expdeployd::node_states({}, pushes);
    std::set<std::string> warned;
    for (std::int32_t i = 0; i < result.record->node_count; ++i) {
        const std::size_t n = static_cast<std::size_t>(i);
        const std::string key = expdeployd::host_key(result.record->nodes[n].host);
        // Marked before the health is looked up, so a repeated host is passed over whether or not
        // it was suspect.
        if (!warned.insert(key).second) continue;
        const auto node = std::find_if(nodes.begin(), nodes.end(), [&](const expdeployd::node_health& health) {
            return expdeployd::host_key(health.host) == key;
        });
        // No pushes are known for this host, so nothing can be said of it.
        if (node == nodes.end()) continue;
        // The line falls back to 0, the description as a whole, if the result has no origin for
        // this node.
        if (const auto warning = expdeployd::suspect_warning(*node))
            warnings.push_back({n < result.nodes.size() ? result.nodes[n].host_line : 0, severity::warning, *warning});
    }
    return warnings;
}

std::vector<diagnostic> drained_host_warnings(const check_result& result,
                                              const std::vector<expdeployd::node_drain>& drains) {
    std::vector<diagnostic> warnings;
    if (!result.record || drains.empty()) return warnings;
    std::set<std::string> warned;
    for (std::int32_t i = 0; i < result.record->node_count; ++i) {
        const std::size_t n = static_cast<std::size_t>(i);
        const std::string& host = result.record->nodes[n].host;
        const expdeployd::node_drain* drain = expdeployd::drain_of(host, drains);
        // The set holds the host as the drain names it, so two nodes that fall under the same
        // drain give one warning.
        if (drain == nullptr || !warned.insert(drain->host).second) continue;
        warnings.push_back({n < result.nodes.size() ? result.nodes[n].host_line : 0, severity::warning,
                            expdeployd::escape_unprintable(host) + " is drained since " +
                                expdeployd::local_zone_minutes(drain->since) + " by " +
                                expdeployd::escape_unprintable(expdeployd::drained_by_text(*drain)) + ": " +
                                expdeployd::escape_unprintable(drain->reason) +
                                "; the daemon holds the experiment until it is resumed"});
    }
    return warnings;
}

void add_diagnostics(check_result& result, const std::vector<diagnostic>& more) {
    for (const diagnostic& diag : more) {
        const auto at = std::upper_bound(result.diagnostics.begin(), result.diagnostics.end(), diag.line,
                                         [](int line, const diagnostic& d) { return line < d.line; });
        result.diagnostics.insert(at, diag);
    }
}

}  // namespace expcheck
