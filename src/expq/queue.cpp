#include "expq/queue.hpp"

#include <algorithm>
#include <variant>

#include "config/constants.hpp"
#include "deploy/deployable.hpp"
#include "base/quote.hpp"
#include "deploy/refusal.hpp"
#include "deploy/schedule.hpp"
#include "experiment/reader.hpp"

namespace expdeployd {

std::string_view state_word(queue_state state) {
    switch (state) {
        case queue_state::waiting:
            return "waiting";
        case queue_state::due:
            return "due";
        case queue_state::refused:
            return "refused";
        case queue_state::started:
            return "started";
    }
    return "";
}

bool queue_entry::active() const {
    if (state == queue_state::waiting || state == queue_state::due) return true;
    return state == queue_state::started && !run.starts_with("ended");
}

namespace {

// How the last deployment of entry in the log stands.
void read_run(queue_entry& item, std::string_view deployed_name, const std::optional<std::string>& log_text,
              const pid_alive& alive) {
    if (!log_text) {
        item.run = "no log";
        return;
    }
    std::vector<logged_deployment> deployments = read_log(*log_text);
    const std::string wanted = escape_unprintable(deployed_name);
    auto last = std::find_if(deployments.rbegin(), deployments.rend(),
                             [&](const logged_deployment& d) { return d.entry == wanted; });
    if (last == deployments.rend()) {
        item.run = "no log";
        return;
    }
    item.deployment = std::move(*last);
    if (item.deployment->ended) {
        item.run = *item.deployment->ended;
    } else if (item.deployment->playbook_pid && alive(*item.deployment->playbook_pid)) {
        item.run = "running";
    } else {
        // The daemon that started it was stopped before it could collect it.
        item.run = "no end recorded";
    }
}

bool windows_overlap(const queue_entry& a, const queue_entry& b) {
    if (!a.start || !b.start) return false;
    const std::int64_t a_end = std::int64_t{*a.start} + a.duration_s.value_or(0);
    const std::int64_t b_end = std::int64_t{*b.start} + b.duration_s.value_or(0);
    return *a.start < b_end && *b.start < a_end;
}

std::optional<std::string> shared_host(const queue_entry& a, const queue_entry& b) {
    for (const std::string& host : a.hosts)
        if (std::find(b.hosts.begin(), b.hosts.end(), host) != b.hosts.end()) return host;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> clash_between(const queue_entry& a, const queue_entry& b) {
    if (a.state == queue_state::refused || b.state == queue_state::refused) return std::nullopt;
    const bool either_queued = a.state != queue_state::started || b.state != queue_state::started;
    if (either_queued && a.exp_id && a.exp_id == b.exp_id)
        return "the same id " + std::to_string(*a.exp_id) + " (inventory and node folders collide)";
    if (a.active() && b.active() && windows_overlap(a, b))
        if (const auto host = shared_host(a, b)) return "both on " + *host + " at the same time";
    return std::nullopt;
}

std::optional<std::int32_t> entry_id(std::string_view bytes) {
    const exp_ptr exp = read_description(bytes);
    if (!exp || exp->exp_id_out_of_range) return std::nullopt;
    return exp->exp_id;
}

queue_entry make_entry(std::string entry, std::string_view bytes, std::time_t now,
                       const std::optional<std::string>& log_text, const pid_alive& alive) {
    queue_entry item;
    item.entry = std::move(entry);
    exp_ptr exp = read_description(bytes);
    if (!exp->exp_id_out_of_range) item.exp_id = exp->exp_id;
    item.name = exp->name;
    if (exp->date) item.start = start_time(*exp->date);
    if (exp->time) item.duration_s = parse_duration(*exp->time);
    for (std::int32_t i = 0; i < exp->node_count; ++i) item.hosts.push_back(exp->nodes[i].host);

    if (item.entry.ends_with(STARTED_SUFFIX)) {
        item.state = queue_state::started;
        const std::string_view deployed_name =
            std::string_view(item.entry).substr(0, item.entry.size() - STARTED_SUFFIX.size());
        read_run(item, deployed_name, log_text, alive);
        return item;
    }
    if (item.entry.size() > MAX_DESCRIPTION_NAME) {
        item.reasons.push_back("its name is longer than " + std::to_string(MAX_DESCRIPTION_NAME) +
                               " bytes, so it could not be marked started");
        return item;
    }
    vetted_exp vetted = vet_exp(std::move(exp));
    if (const auto* refusals = std::get_if<std::vector<refusal>>(&vetted)) {
        for (const refusal& r : *refusals) item.reasons.push_back(r.message);
        return item;
    }
    item.state = start_has_come(std::get<deployable>(vetted), now) ? queue_state::due : queue_state::waiting;
    return item;
}

void mark_clashes(std::vector<queue_entry>& entries) {
    for (std::size_t i = 0; i < entries.size(); ++i)
        for (std::size_t j = i + 1; j < entries.size(); ++j)
            if (const auto why = clash_between(entries[i], entries[j])) {
                entries[i].clashes.push_back(entries[j].entry);
                entries[i].clash_notes.push_back(*why);
                entries[j].clashes.push_back(entries[i].entry);
                entries[j].clash_notes.push_back(*why);
            }
    std::stable_sort(entries.begin(), entries.end(), [](const queue_entry& a, const queue_entry& b) {
        if (a.start.has_value() != b.start.has_value()) return a.start.has_value();
        if (a.start != b.start) return *a.start < *b.start;
        return a.entry < b.entry;
    });
}

}  // namespace expdeployd
