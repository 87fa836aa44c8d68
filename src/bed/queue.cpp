/*
 * Builds queue entries from descriptions, recorded deployments and withdrawals, then refines a
 * whole list of them in place. A description first gets a state from its own text, which the
 * record's deployment then replaces where there is one. booking_of reduces an entry to the hosts,
 * window and id it takes up, and the hold and clash passes compare those bookings. mark_unlisted
 * has to run before mark_held: both look only at due entries, and one about to be refused would
 * otherwise hold back others. mark_clashes reorders the list, so it belongs after mark_held, which
 * depends on the listing order.
 */
#include "bed/queue.hpp"

#include <algorithm>
#include <unordered_set>
#include <variant>

#include "experiment/deployable.hpp"
#include "experiment/entry.hpp"
#include "experiment/reader.hpp"
#include "experiment/refusal.hpp"
#include "experiment/schedule.hpp"

namespace expdeployd {

std::string_view state_word(queue_state state) {
    switch (state) {
        case queue_state::waiting:
            return "waiting";
        case queue_state::due:
            return "due";
        case queue_state::held:
            return "held";
        case queue_state::settling:
            return "settling";
        case queue_state::refused:
            return "refused";
        case queue_state::started:
            return "started";
        case queue_state::withdrawn:
            return "withdrawn";
    }
    // Reached only by a value outside the enum.
    return "";
}

bool queue_entry::active() const {
    switch (state) {
        case queue_state::waiting:
        case queue_state::due:
        case queue_state::held:
        case queue_state::settling:
            return true;
        case queue_state::started:
            // Not knowing how it went, it is taken to hold its hosts still.
            return run.kind == run_kind::running || run.kind == run_kind::deploying || run.kind == run_kind::unknown;
        case queue_state::refused:
        case queue_state::withdrawn:
            break;
    }
    return false;
}

// The entry starts out as refused, the default state, so each early return that only adds reasons
// leaves it so. The fields are filled in before the checks, which lets a refused description still
// show its name, start and hosts.
queue_entry make_entry(std::string entry, std::string_view bytes, std::time_t now, const controller_names& own) {
    queue_entry item;
    item.entry = std::move(entry);
    exp_ptr exp = read_description(bytes);
    if (!exp->exp_id_out_of_range) item.exp_id = exp->exp_id;
    item.name = exp->name;
    if (exp->date) item.start = start_time(*exp->date);
    if (exp->time) item.duration_s = parse_duration(*exp->time);
    for (std::int32_t i = 0; i < exp->node_count; ++i) item.hosts.push_back(exp->nodes[i].host);

    // The name is judged before the content: a started entry is not vetted, and its run stays at
    // the default until take_deployment fills it in.
    const entry_class by_name = classify_name(item.entry);
    if (by_name == entry_class::started) {
        item.state = queue_state::started;
        return item;
    }
    if (by_name == entry_class::name_too_long) {
        item.reasons.push_back(name_too_long_refusal(item.entry).message);
        return item;
    }
    // This gives exp away, so whatever the entry needs from it must be copied above.
    vetted_exp vetted = vet_exp(std::move(exp), own);
    if (const auto* refusals = std::get_if<std::vector<refusal>>(&vetted)) {
        for (const refusal& r : *refusals) item.reasons.push_back(r.message);
        return item;
    }
    item.state = start_has_come(std::get<deployable>(vetted), now) ? queue_state::due : queue_state::waiting;
    // With a start of 09:00, a duration of one hour and a reading at 09:20, the entry books 09:20
    // to 10:20, not 09:00 to 10:00.
    if (item.state == queue_state::due) item.books_from = now;
    return item;
}

// Reasons and books_from are cleared because they belonged to the undeployed description. The
// entry's file name, owner and in_folder are left as the caller set them.
void take_deployment(queue_entry& item, const deployment_view& deployment, run_standing run) {
    const deployment_start& started = deployment.started;
    item.state = queue_state::started;
    item.reasons.clear();
    item.books_from.reset();
    item.exp_id = started.exp_id;
    item.name = started.name;
    item.start = started.start;
    item.duration_s = static_cast<std::int32_t>(started.duration_seconds);
    item.hosts = started.hosts;
    item.since = started.began;
    item.deployment = deployment;
    item.run = std::move(run);
}

queue_entry entry_of_deployment(const deployment_view& deployment, run_standing run) {
    queue_entry item;
    item.entry = deployment.started.entry;
    item.owner = deployment.started.owner_uid;
    item.in_folder = false;
    take_deployment(item, deployment, std::move(run));
    return item;
}

queue_entry entry_of_withdrawal(const withdrawal& withdrawn) {
    queue_entry item;
    item.entry = withdrawn.entry;
    item.state = queue_state::withdrawn;
    item.owner = withdrawn.owner_uid;
    item.exp_id = withdrawn.exp_id;
    item.name = withdrawn.name;
    item.since = withdrawn.when;
    item.in_folder = false;
    item.withdrawn = withdrawn;
    return item;
}

std::optional<booking> booking_of(const queue_entry& item) {
    if (item.state == queue_state::refused || item.state == queue_state::withdrawn) return std::nullopt;
    // Held and settling entries count as queued too. A started one whose run is unknown counts as
    // running, since active() takes it to hold its hosts still.
    const booking_state state = item.state != queue_state::started ? booking_state::queued
                                : item.active()                    ? booking_state::running
                                                                   : booking_state::ended;
    if (item.deployment) {
        // What the daemon booked: from the deployment's real start to its booked end.
        const deployment_start& started = item.deployment->started;
        // The length is measured from the real start: begun at second 1000 and booked to 4600, it
        // lasts 3600 seconds, whatever start was planned.
        return make_booking(started.exp_id, started.hosts, started.began,
                            static_cast<std::int32_t>(item.deployment->booked_end - started.began), state);
    }
    // Without a deployment the entry's own fields serve, and books_from wins over a start that has
    // already passed.
    return make_booking(item.exp_id, item.hosts, item.books_from ? item.books_from : item.start, item.duration_s, state);
}

// Each entry of queue that has a booking is compared, file's own included if the caller leaves it
// in.
std::vector<std::pair<std::size_t, std::string>> clashes_with(const queue_entry& file,
                                                              const std::vector<queue_entry>& queue) {
    std::vector<std::pair<std::size_t, std::string>> found;
    const std::optional<booking> mine = booking_of(file);
    if (!mine) return found;
    for (std::size_t i = 0; i < queue.size(); ++i)
        if (const std::optional<booking> other = booking_of(queue[i]))
            if (auto why = clash_between(*mine, *other)) found.emplace_back(i, std::move(*why));
    return found;
}

void mark_held(std::vector<queue_entry>& entries, std::int64_t now) {
    std::vector<booking> running, deployed_this_scan;
    std::unordered_set<std::int32_t> running_ids;
    // Running entries are gathered in a pass of their own, so that one listed last still holds
    // back a due entry listed first.
    for (const queue_entry& item : entries) {
        if (item.state != queue_state::started || !item.deployment) continue;
        if (item.run.kind != run_kind::running && item.run.kind != run_kind::deploying) continue;
        // Held until its playbook ends, whatever its window.
        running.push_back(make_booking(item.exp_id, item.hosts, std::nullopt, std::nullopt, booking_state::running));
        if (item.exp_id) running_ids.insert(*item.exp_id);
    }
    for (queue_entry& item : entries) {
        if (item.state != queue_state::due) continue;
        // The dereference relies on the state check above: booking_of returns nothing only for
        // refused and withdrawn entries.
        const booking due = *booking_of(item);
        // If two due entries both book node3, the first passes and is noted below, and the second
        // is then held by it. A held entry is not noted, so its other hosts stay free for entries
        // after it.
        if (std::optional<hold> waits = hold_for(due, running, deployed_this_scan, now)) {
            item.state = queue_state::held;
            item.held_for = std::move(waits);
            continue;
        }
        // One whose id still runs waits for that playbook, and deploys nothing.
        if (item.exp_id && running_ids.count(*item.exp_id)) continue;
        deployed_this_scan.push_back(make_booking(item.exp_id, item.hosts, now, item.duration_s, booking_state::running));
    }
}

void mark_unlisted(std::vector<queue_entry>& entries, const site_nodes& list, const std::string& list_path) {
    for (queue_entry& item : entries) {
        if (item.state != queue_state::due) continue;
        const std::vector<refusal> refusals = unlisted_refusals(list, list_path, item.hosts);
        if (refusals.empty()) continue;
        item.state = queue_state::refused;
        // A refused entry books nothing, so the time it would have booked from goes as well.
        item.books_from.reset();
        for (const refusal& r : refusals) item.reasons.push_back(r.message);
    }
}

void mark_clashes(std::vector<queue_entry>& entries) {
    std::vector<booking> bookings;
    std::vector<std::size_t> entry_of;  // the entry of each booking
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (std::optional<booking> made = booking_of(entries[i])) {
            bookings.push_back(std::move(*made));
            entry_of.push_back(i);
        }
    // The indexes found refer to bookings, not entries, because entries without a booking were
    // skipped. With three entries of which the second is refused, booking 1 is entry 2.
    for (booking_clash& found : find_clashes(bookings)) {
        queue_entry& a = entries[entry_of[found.first]];
        queue_entry& b = entries[entry_of[found.second]];
        // Clashes are kept as entry names, not positions, so they stay right after the sort below.
        a.clashes.push_back(b.entry);
        a.clash_notes.push_back(found.why);
        b.clashes.push_back(a.entry);
        // The text is moved only here, after the other entry has taken its copy.
        b.clash_notes.push_back(std::move(found.why));
    }
    // Sorting has to wait until the clashes are written, since entry_of holds positions in the
    // unsorted list.
    std::stable_sort(entries.begin(), entries.end(), [](const queue_entry& a, const queue_entry& b) {
        if (a.start.has_value() != b.start.has_value()) return a.start.has_value();
        // Both starts are set if they differ here, as the line above has dealt with one missing.
        // Equal or absent starts fall through to the name.
        if (a.start != b.start) return *a.start < *b.start;
        return a.entry < b.entry;
    });
}

}  // namespace expdeployd
