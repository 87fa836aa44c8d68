/*
 * Builds the JSON form of the queue from the inside out: small helpers turn optional values and
 * lists into JSON, playbook_json and add_deployment describe a run, and entry_json joins them into
 * one object per entry. An object starts with a fixed set of keys, null or empty where nothing is
 * known, and a deployment then overwrites some of them. Keys about being started, held or
 * withdrawn appear only on entries they concern.
 */
#include <nlohmann/json.hpp>

#include "base/log_line.hpp"
#include "base/quote.hpp"
#include "base/times.hpp"
#include "bed/listing.hpp"
#include "bed/owners.hpp"
#include "expq/json_text.hpp"

namespace expdeployd {

namespace {

using nlohmann::json;

// Passes the value on as it is, so it suits numbers; optional text goes through text_or_null,
// which also escapes it.
template <class T>
json or_null(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

json text_or_null(const std::optional<std::string>& value) {
    return value ? json(escape_unprintable(*value)) : json(nullptr);
}

// Starting from json::array() makes an empty list come out as [] rather than null.
json texts(const std::vector<std::string>& values) {
    json list = json::array();
    for (const std::string& value : values) list.push_back(escape_unprintable(value));
    return list;
}

// An empty failed_task or message means there was none and becomes null, so a reader need not tell
// "" from a missing text.
json hosts_json(const std::vector<playbook_host>& hosts) {
    json list = json::array();
    for (const playbook_host& host : hosts)
        list.push_back({{"host", escape_unprintable(host.host)},
                        {"ok", host.ok},
                        {"changed", host.changed},
                        {"failed", host.failed},
                        {"unreachable", host.unreachable},
                        {"skipped", host.skipped},
                        {"failed_task", host.failed_task.empty() ? json(nullptr) : json(escape_unprintable(host.failed_task))},
                        {"message", host.message.empty() ? json(nullptr) : json(escape_unprintable(host.message))}});
    return list;
}

// Without an end, the playbook has its pid, null for the other values and an empty hosts list. An
// end may also lack a wait status, so status can be null while ended_at and how are set.
json playbook_json(const playbook_step& playbook) {
    const std::optional<playbook_end>& end = playbook.end;
    return {
        {"pid", playbook.start.pid},
        {"status", end && end->wait_status ? json(wait_status_text(*end->wait_status)) : json(nullptr)},
        {"ended_at", end ? json(utc_stamp(end->when)) : json(nullptr)},
        {"how", end ? json(std::string(playbook_end_word(end->how))) : json(nullptr)},
        {"cancelled_by", end && end->cancelled_by ? json(escape_unprintable(user_name(*end->cancelled_by))) : json(nullptr)},
        {"hosts", end ? hosts_json(end->hosts) : json::array()},
    };
}

// Expects the object entry_json has begun: whatever is not known yet keeps the null placed there,
// such as compile until the compile has ended.
void add_deployment(json& object, const deployment_view& deployment) {
    object["started"] = utc_stamp(deployment.started.began);
    if (deployment.compile && deployment.compile->end)
        object["compile"] = escape_unprintable(deployment.compile->end->status);
    json pushes = json::array();
    for (const push_step& push : deployment.pushes)
        pushes.push_back({{"host", escape_unprintable(push.host)}, {"status", text_or_null(push.status)}});
    object["pushes"] = pushes;
    if (deployment.cancelled_by) object["cancelled_by"] = escape_unprintable(user_name(*deployment.cancelled_by));
    // Leaves playbook and ran_s null when the deployment has not got as far as a playbook.
    if (!deployment.playbook) return;
    object["playbook"] = playbook_json(*deployment.playbook);
    // Counts from the playbook's own start, not the deployment's: a start at 1000 and an end at
    // 1090 give 90, however long the pushes before it took.
    if (deployment.playbook->end)
        object["ran_s"] = deployment.playbook->end->when - deployment.playbook->start.when;
}

json entry_json(const queue_entry& item) {
    json object = {
        {"entry", escape_unprintable(item.entry)},
        {"exp_id", or_null(item.exp_id)},
        {"name", text_or_null(item.name)},
        {"state", std::string(state_word(item.state))},
        {"start", item.start ? json(iso_local(*item.start)) : json(nullptr)},
        {"duration_s", or_null(item.duration_s)},
        {"hosts", texts(item.hosts)},
        {"reasons", texts(item.reasons)},
        {"clashes", texts(item.clashes)},
        {"owner", item.owner ? json(escape_unprintable(user_name(*item.owner))) : json(nullptr)},
        {"owner_uid", or_null(item.owner)},
        {"in_folder", item.in_folder},
        {"compile", nullptr},
        {"pushes", json::array()},
        {"playbook", nullptr},
    };
    // The nulls keep started and ran_s present on a started entry even when no deployment is known
    // for it.
    if (item.state == queue_state::started) {
        object["run"] = escape_unprintable(item.run.text);
        object["started"] = nullptr;
        object["ran_s"] = nullptr;
        if (item.deployment) add_deployment(object, *item.deployment);
    }
    // held_for has two shapes: a drained host gives host and drained, another experiment gives
    // exp_id and host. The drained case is tested first, so a reader can tell them apart by which
    // key is there.
    if (item.held_for && item.held_for->drained_for)
        object["held_for"] = {{"host", escape_unprintable(item.held_for->host)},
                              {"drained", escape_unprintable(*item.held_for->drained_for)}};
    else if (item.held_for)
        object["held_for"] = {{"exp_id", item.held_for->exp_id}, {"host", escape_unprintable(item.held_for->host)}};
    if (item.withdrawn) {
        object["withdrawn_at"] = utc_stamp(item.withdrawn->when);
        object["withdrawn_by"] = escape_unprintable(user_name(item.withdrawn->by_uid));
        object["moved_to"] = escape_unprintable(item.withdrawn->moved_to);
    }
    return object;
}

}  // namespace

// No entries give an empty array, still valid JSON; the newline is added because the library's
// dump ends without one.
std::string listing_json(const std::vector<queue_entry>& entries) {
    json array = json::array();
    for (const queue_entry& item : entries) array.push_back(entry_json(item));
    return json_text(array) + "\n";
}

}  // namespace expdeployd
