#include "daemon/cancel_request.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "supervise/cancel.hpp"

namespace expdeployd {

namespace {

// The scans' memory and the scan under way, as a cancel sees them.
class scans_of : public scan_notes {
public:
    scans_of(description_memory& memory, scan_progress& scan) : memory_(memory), scan_(scan) {}

    std::vector<std::pair<std::string, file_version>> entries_with(std::int32_t exp_id) const override {
        std::vector<std::pair<std::string, file_version>> found;
        for (const auto& [name, noted] : memory_.exp_ids)
            if (noted.value.exp_id == exp_id) found.emplace_back(name, noted.value.version);
        return found;
    }

    void leaving(std::string_view name) override { scan_.withdrawn.emplace(name); }

    void forget(std::string_view name) override {
        if (const auto noted = memory_.exp_ids.find(name); noted != memory_.exp_ids.end()) memory_.exp_ids.erase(noted);
    }

private:
    description_memory& memory_;
    scan_progress& scan_;
};

}  // namespace

std::string cancel_for(daemon_state& state, const deploy_settings& settings, const std::string& target, uid_t uid) {
    scans_of scans(state.memory, state.scan);
    const cancel_scope scope{state.drop.folder.valid() ? state.drop.folder.get() : -1,
                             state.running,
                             state.record,
                             state.notify,
                             state.deploying,
                             scans};
    return cancel_for(scope, settings, target, uid);
}

void note_exp_id(description_memory& memory, std::string_view name, const experiment& exp, const file_version& version) {
    const std::optional<std::int32_t> id = exp_id_in(exp);
    if (id) {
        memory.exp_ids.insert_or_assign(std::string(name),
                                        description_memory::noted<description_memory::read_id>{{*id, version}});
    } else if (const auto noted = memory.exp_ids.find(name); noted != memory.exp_ids.end()) {
        memory.exp_ids.erase(noted);
    }
}

void keep_exp_id(description_memory& memory, std::string_view name) {
    if (const auto noted = memory.exp_ids.find(name); noted != memory.exp_ids.end()) noted->second.seen = true;
}

}  // namespace expdeployd
