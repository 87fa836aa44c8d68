#include <nlohmann/json.hpp>

#include "expq/listing.hpp"

namespace expdeployd {

namespace {

template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

nlohmann::json entry_json(const queue_entry& item) {
    nlohmann::json object = {
        {"entry", item.entry},
        {"exp_id", or_null(item.exp_id)},
        {"name", or_null(item.name)},
        {"state", std::string(state_word(item.state))},
        {"start", item.start ? nlohmann::json(iso_local(*item.start)) : nlohmann::json(nullptr)},
        {"duration_s", or_null(item.duration_s)},
        {"hosts", item.hosts},
        {"reasons", item.reasons},
        {"clashes", item.clashes},
    };
    if (item.state == queue_state::started) {
        object["run"] = item.run;
        nlohmann::json pushes = nlohmann::json::array();
        if (item.deployment) {
            object["started"] = item.deployment->started;
            for (const auto& [host, status] : item.deployment->pushes)
                pushes.push_back({{"host", host}, {"status", status}});
            object["ran_s"] = or_null(item.deployment->ran_seconds);
        }
        object["pushes"] = pushes;
    }
    return object;
}

}  // namespace

std::string listing_json(const std::vector<queue_entry>& entries) {
    nlohmann::json array = nlohmann::json::array();
    for (const queue_entry& item : entries) array.push_back(entry_json(item));
    // A name that is not UTF-8 shows with replacement characters rather than failing the listing.
    return array.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace expdeployd
