// Checks of what every experiment record must satisfy, whatever the
// description held. Shared by the fuzz targets and the reliability tests.
#pragma once

#include <string>
#include <string_view>

#include "base/constants.hpp"
#include "experiment/experiment.hpp"
#include "experiment/keys.hpp"

namespace expdeployd_checks {

// An empty text holds none of the four, so callers that also refuse emptiness test for it
// separately.
inline bool holds_separator(std::string_view text) {
    return text.find_first_of("@,]\n") != std::string_view::npos;
}

// Empty when the record keeps every invariant, else the first one broken.
inline std::string invariant_violation(const expdeployd::experiment& exp) {
    using namespace expdeployd;
    // Checked before the loops, which use node_count as their bound for indexing nodes.
    if (exp.node_count < 0 || exp.node_count > MAX_NODES)
        return "node_count " + std::to_string(exp.node_count) + " outside 0..128";
    for (int i = 0; i < exp.node_count; ++i) {
        const exp_node& node = exp.nodes[i];
        const std::string where = "node " + std::to_string(i);
        // A node in use has from one to MAX_CONFIG_LINES lines; the loops over config_lines below
        // rely on that upper bound.
        if (node.config_line_count < 1 || node.config_line_count > MAX_CONFIG_LINES)
            return where + ": config_line_count " + std::to_string(node.config_line_count);
        if (node.host.empty()) return where + ": empty host";
        if (holds_separator(node.host)) return where + ": host holds @ , ] or a line break";
        // Compares with earlier nodes only, which meets each pair once: node 2 is held against 0
        // and 1.
        for (int j = 0; j < i; ++j)
            if (exp.nodes[j].host == node.host) return where + ": same host as node " + std::to_string(j);
        for (int j = 0; j < node.config_line_count; ++j) {
            if (node.config_lines[j].empty()) return where + ": empty configuration line";
            if (holds_separator(node.config_lines[j]))
                return where + ": configuration line holds @ , ] or a line break";
        }
        // Slots past the count must be empty: with three lines, slots 3 to 7 are looked at.
        for (int j = node.config_line_count; j < MAX_CONFIG_LINES; ++j)
            if (!node.config_lines[j].empty()) return where + ": text beyond config_line_count";
    }
    // Unused nodes are judged by host and line count alone; text left in their config_lines is not
    // looked at.
    for (int i = exp.node_count; i < MAX_NODES; ++i)
        if (!exp.nodes[i].host.empty() || exp.nodes[i].config_line_count != 0)
            return "node " + std::to_string(i) + " in use beyond node_count";
    // This holds one way only: a record with exactly 128 nodes and the flag unset is fine.
    if (exp.too_many_nodes && exp.node_count != MAX_NODES)
        return "too_many_nodes set with fewer than 128 nodes";
    if (exp.exp_id_out_of_range && exp.exp_id) return "exp_id both set and out of range";
    // The host named here must be a node in use with all its line slots filled, so a name left
    // over from elsewhere is caught.
    if (exp.overfull_host) {
        bool found = false;
        for (int i = 0; i < exp.node_count; ++i)
            found = found || (exp.nodes[i].host == *exp.overfull_host &&
                              exp.nodes[i].config_line_count == MAX_CONFIG_LINES);
        if (!found) return "overfull_host names no host with 8 lines";
    }
    // Callers tell success by emptiness, so each message above must hold some text.
    return {};
}

// True when both records hold the same values, byte for byte.
inline bool same_record(const expdeployd::experiment& a, const expdeployd::experiment& b) {
    // Equal node counts are settled here, so the loop below can bound both records by
    // a.node_count.
    if (a.exp_id != b.exp_id || a.node_count != b.node_count || a.exp_id_out_of_range != b.exp_id_out_of_range ||
        a.too_many_nodes != b.too_many_nodes || a.overfull_host != b.overfull_host)
        return false;
    // key.text is a pointer to a member of the record; a key without one is null and must be
    // skipped before it is applied.
    for (const expdeployd::description_key& key : expdeployd::description_keys)
        if (key.text != nullptr && a.*key.text != b.*key.text) return false;
    // Only slots in use are compared, so records that differ just beyond their counts are the same
    // here.
    for (int i = 0; i < a.node_count; ++i) {
        const auto& x = a.nodes[i];
        const auto& y = b.nodes[i];
        if (x.host != y.host || x.config_line_count != y.config_line_count) return false;
        for (int j = 0; j < x.config_line_count; ++j)
            if (x.config_lines[j] != y.config_lines[j]) return false;
    }
    return true;
}

}  // namespace expdeployd_checks
