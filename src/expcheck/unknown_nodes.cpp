/*
 * Walks the booked nodes in record order and turns each host that the list cannot find into one
 * error diagnostic; a result without a record gives none.
 */
#include "expcheck/unknown_nodes.hpp"

#include <set>
#include <string>

#include "experiment/host.hpp"

namespace expcheck {

std::vector<diagnostic> unknown_node_errors(const check_result& result, const expdeployd::site_nodes& list) {
    std::vector<diagnostic> errors;
    if (!result.record) return errors;
    std::set<std::string> named;
    for (std::int32_t i = 0; i < result.record->node_count; ++i) {
        const std::size_t n = static_cast<std::size_t>(i);
        const std::string& host = result.record->nodes[n].host;
        // The set holds normalised hosts, so "Node9" and "node9." give one error, at the first.
        if (list.find(host) != nullptr || !named.insert(expdeployd::normalise_host(host)).second) continue;
        errors.push_back({n < result.nodes.size() ? result.nodes[n].host_line : 0, severity::error,
                          expdeployd::not_a_node_text(host, expdeployd::nearest_nodes(list, host))});
    }
    return errors;
}

}  // namespace expcheck
