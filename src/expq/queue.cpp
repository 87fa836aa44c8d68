/*
 * Builds the queue's view of each description and compares the results for clashes. make_entry
 * copies the fields out, judges the file name before the contents, and for a started one has
 * read_run find its last deployment in the log. clashes_with and mark_clashes both go through
 * booking_of, which depends on state and run, so these two have to be settled before either is
 * called.
 */
#include "expq/queue.hpp"

#include <algorithm>
#include <variant>

#include "config/constants.hpp"
#include "deploy/deployable.hpp"
#include "base/quote.hpp"
#include "deploy/refusal.hpp"
#include "deploy/schedule.hpp"
#include "experiment/reader.hpp"
#include "watcher/entry.hpp"

namespace expdeployd {

std::string_view state_word(queue_state state) {
    switch (state) {
        case queue_state::waiting:
            return "waiting";
        case queue_state::due:
            return "due";
        case queue_state::settling:
            return "settling";
        case queue_state::refused:
            return "refused";
        case queue_state::started:
            return "started";
    }
    return "";
}

// A started run is over only when run begins with "ended": "ended 2" gives false, while "no end
// recorded" and "no log" still count as active and keep the booking running.
bool queue_entry::active() const {
    if (state == queue_state::waiting || state == queue_state::due || state == queue_state::settling) return true;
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
    // The log is matched on the escaped form of the name, so a name with unprintable characters
    // has to be escaped before the search.
    const std::string wanted = escape_unprintable(deployed_name);
    // Searched from the back, so that a name logged twice gives the later deployment.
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

}  // namespace

std::optional<booking> booking_of(const queue_entry& item) {
    if (item.state == queue_state::refused) return std::nullopt;
    // Waiting, due and settling all book as queued; for a started one active() tells running from
    // ended.
    const booking_state state = item.state != queue_state::started ? booking_state::queued
                                : item.active()                    ? booking_state::running
                                                                   : booking_state::ended;
    return make_booking(item.exp_id, item.hosts, item.start, item.duration_s, state);
}

std::vector<std::pair<std::size_t, std::string>> clashes_with(const queue_entry& file,
                                                              const std::vector<queue_entry>& queue) {
    std::vector<std::pair<std::size_t, std::string>> found;
    const std::optional<booking> mine = booking_of(file);
    if (!mine) return found;
    // The index counts refused entries too, though they book nothing: with a refused entry at 0
    // and a clash at 1, the answer holds 1.
    for (std::size_t i = 0; i < queue.size(); ++i)
        if (const std::optional<booking> other = booking_of(queue[i]))
            if (auto why = clash_between(*mine, *other)) found.emplace_back(i, std::move(*why));
    return found;
}

std::optional<std::int32_t> entry_id(std::string_view bytes) {
    const exp_ptr exp = read_description(bytes);
    if (!exp || exp->exp_id_out_of_range) return std::nullopt;
    return exp->exp_id;
}

queue_entry make_entry(std::string entry, std::string_view bytes, std::time_t now,
                       const std::optional<std::string>& log_text, const pid_alive& alive,
                       const controller_names& own) {
    queue_entry item;
    item.entry = std::move(entry);
    exp_ptr exp = read_description(bytes);
    // The fields are taken before vet_exp takes exp over, so a refused entry still shows its id,
    // start and hosts. An id out of range stays empty.
    if (!exp->exp_id_out_of_range) item.exp_id = exp->exp_id;
    item.name = exp->name;
    if (exp->date) item.start = start_time(*exp->date);
    if (exp->time) item.duration_s = parse_duration(*exp->time);
    for (std::int32_t i = 0; i < exp->node_count; ++i) item.hosts.push_back(exp->nodes[i].host);

    const entry_class by_name = classify_name(item.entry);
    if (by_name == entry_class::started) {
        item.state = queue_state::started;
        // A view into item.entry, without the suffix that marks it started; item.entry must not
        // change while read_run uses it.
        const std::string_view deployed_name =
            std::string_view(item.entry).substr(0, item.entry.size() - STARTED_SUFFIX.size());
        read_run(item, deployed_name, log_text, alive);
        return item;
    }
    if (by_name == entry_class::name_too_long) {
        // The state is still refused, its default, so adding a reason and returning is enough here
        // and after vetting.
        item.reasons.push_back(name_too_long_refusal(item.entry).message);
        return item;
    }
    vetted_exp vetted = vet_exp(std::move(exp), own);
    if (const auto* refusals = std::get_if<std::vector<refusal>>(&vetted)) {
        for (const refusal& r : *refusals) item.reasons.push_back(r.message);
        return item;
    }
    item.state = start_has_come(std::get<deployable>(vetted), now) ? queue_state::due : queue_state::waiting;
    return item;
}

void mark_clashes(std::vector<queue_entry>& entries) {
    std::vector<booking> bookings;
    // Refused entries make no booking, so positions differ: with entry 0 refused, bookings 0 and 1
    // belong to entries 1 and 2, and a clash of that pair marks those two.
    std::vector<std::size_t> entry_of;  // the entry of each booking
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (std::optional<booking> made = booking_of(entries[i])) {
            bookings.push_back(std::move(*made));
            entry_of.push_back(i);
        }
    for (booking_clash& found : find_clashes(bookings)) {
        queue_entry& a = entries[entry_of[found.first]];
        queue_entry& b = entries[entry_of[found.second]];
        a.clashes.push_back(b.entry);
        // Copied here and moved only for b, since both sides need the reason.
        a.clash_notes.push_back(found.why);
        b.clashes.push_back(a.entry);
        b.clash_notes.push_back(std::move(found.why));
    }
    // Sorting has to come last, because entry_of holds positions from before it. Equal starts, or
    // two missing ones, fall back to the entry name; the has_value test comes first so that
    // neither start is empty when dereferenced.
    std::stable_sort(entries.begin(), entries.end(), [](const queue_entry& a, const queue_entry& b) {
        if (a.start.has_value() != b.start.has_value()) return a.start.has_value();
        if (a.start != b.start) return *a.start < *b.start;
        return a.entry < b.entry;
    });
}

}  // namespace expdeployd
