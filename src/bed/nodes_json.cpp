/*
 * Turns a list of node health records into one JSON array, an object per node in the order given,
 * and returns it as indented text ending in a newline. Two helpers render a booking and a push,
 * and their results are set beside the plain fields. Booking and push times are written in local
 * form, while the start of a drain is a UTC stamp.
 */
#include <nlohmann/json.hpp>

#include "base/times.hpp"
#include "bed/drain.hpp"
#include "bed/nodes.hpp"

namespace expdeployd {

namespace {

// An empty slot becomes JSON null, so the "running" and "next" keys are present for each node,
// booked or not.
nlohmann::json slot_json(const std::optional<booked_slot>& slot) {
    if (!slot) return nullptr;
    return {{"id", slot->id},
            {"name", slot->name},
            {"start", iso_local(slot->start)},
            {"booked_end", iso_local(slot->booked_end)}};
}

nlohmann::json push_json(const node_push& push) {
    return {{"when", iso_local(push.when)},
            {"status", push.status},
            {"result", std::string(push_result_word(push.result))},
            {"exp_id", push.exp_id},
            {"playbook", push.playbook}};
}

}  // namespace

std::string nodes_json(const std::vector<node_health>& nodes) {
    nlohmann::json array = nlohmann::json::array();
    for (const node_health& node : nodes) {
        nlohmann::json failures = nlohmann::json::array();
        for (const node_push& push : node.failures) failures.push_back(push_json(push));
        // Made an object up front, so that a node without attributes shows {} rather than null. A
        // key that occurs twice keeps its last value.
        nlohmann::json attributes = nlohmann::json::object();
        for (const node_attribute& attribute : node.attributes) attributes[attribute.key] = attribute.value;
        array.push_back({{"host", node.host},
                         {"state", std::string(node_state_word(node.state))},
                         {"running", slot_json(node.running)},
                         {"next", slot_json(node.next)},
                         {"last_push", node.last_push ? push_json(*node.last_push) : nlohmann::json(nullptr)},
                         {"last_playbook", node.last_playbook ? push_json(*node.last_playbook) : nlohmann::json(nullptr)},
                         {"failed_in_a_row", node.failed_in_a_row},
                         {"failures", failures},
                         {"listed", node.listed},
                         {"attributes", attributes}});
        // Added to the object just appended, and only when a drain is set: a consumer has to test
        // for the key, not for null.
        if (node.drain)
            array.back()["drain"] = {{"reason", node.drain->reason},
                                     {"since", utc_stamp(node.drain->since)},
                                     {"by", drained_by_text(*node.drain)}};
    }
    // A name that is not UTF-8 shows with replacement characters rather than failing the listing.
    return array.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace expdeployd
