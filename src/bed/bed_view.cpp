/*
 * Turns a reading of the drop folder and the record into the values that the views draw.
 * read_bed_queue gathers the entries and then marks them in place for drains, unlisted hosts,
 * holds and clashes. bed_bookings_of takes such entries and reduces each to a state, a status
 * text, its times and a log path, and bed_page hands the bookings to the status page. Push
 * histories are read from the record separately, for given hosts or for those that the bookings
 * name.
 */
#include "bed/bed_view.hpp"

#include <set>

#include "base/settings.hpp"
#include "bed/daemon_reach.hpp"
#include "bed/drain.hpp"
#include "bed/folder.hpp"
#include "bed/owners.hpp"
#include "bed/queue_record.hpp"
#include "bed/run_info.hpp"
#include "bed/status_page.hpp"
#include "record/path.hpp"
#include "record/reader.hpp"

namespace expdeployd {

namespace {

// Queue states map one to one, except started, which leaves the switch so that the run and its
// playbook decide. The order of the tests below matters: a run still going comes before any
// recorded end, and a cancellation comes before the exit status.
bed_state state_of(const queue_entry& item) {
    switch (item.state) {
        case queue_state::waiting:
            return bed_state::waiting;
        case queue_state::due:
            return bed_state::due;
        case queue_state::held:
            return bed_state::held;
        case queue_state::settling:
            return bed_state::settling;
        case queue_state::refused:
            return bed_state::refused;
        case queue_state::withdrawn:
            return bed_state::withdrawn;
        case queue_state::started:
            break;
    }
    const playbook_step* playbook = item.deployment && item.deployment->playbook ? &*item.deployment->playbook : nullptr;
    if (item.run.kind == run_kind::running || item.run.kind == run_kind::deploying) return bed_state::running;
    if (playbook && playbook->end && playbook->end->how == playbook_end_kind::cancelled) return bed_state::cancelled;
    if (item.deployment && item.deployment->cancelled_by) return bed_state::cancelled;
    // Only a recorded wait status of 0 counts as success. An end without a wait status falls
    // through to ended_failed, as does a started entry with no deployment at all.
    if (playbook && playbook->end && playbook->end->how == playbook_end_kind::ended && playbook->end->wait_status &&
        *playbook->end->wait_status == 0)
        return bed_state::ended_ok;
    return bed_state::ended_failed;
}

std::string status_of(const queue_entry& item) {
    if (item.state == queue_state::started) return item.run.text;
    if (item.state == queue_state::held && item.held_for) return std::string("held: ") + hold_text(*item.held_for);
    // The first reason alone stands for all of them. A refused entry without reasons, or a held
    // one without held_for, gets the bare state word below.
    if (item.state == queue_state::refused && !item.reasons.empty()) return "refused: " + item.reasons.front();
    return std::string(state_word(item.state));
}

}  // namespace

queue_reading read_bed_queue(const daemon_place& place, std::time_t now, bool all, std::string& problem) {
    queue_reading reading;
    const daemon_reach reach = reach_daemon(place);
    reading.watcher = reach.watcher;
    record_reader reader(record_path(place.state_dir));
    // Without all, the cutoff handed to the record is 86400 seconds, one day, before now. The
    // record is loaded first because read_queue is given a pointer to it.
    const queue_record record =
        queue_record::load(reader, all ? std::nullopt : std::optional<std::time_t>(now - 86400), problem);
    reading.listed = read_queue({place.drop_dir, place.settle_seconds, &record}, now, reading.entries);
    // When the reader gives no drains, the list is empty and the reading goes on with no host
    // drained.
    reading.drains = reader.drained_nodes().value_or(std::vector<node_drain>{});
    // A drain holds first: the daemon looks at the drains before its other hosts.
    mark_drained(reading.entries, reading.drains);
    if (!place.nodes_file.empty()) reading.nodes = read_node_list(place.nodes_file, reading.nodes_problem);
    // A list that does not check hosts is dropped here, so nodes stays empty for the caller too
    // and no entry is marked as unlisted.
    if (reading.nodes && !checks_hosts(*reading.nodes)) reading.nodes.reset();
    if (reading.nodes) mark_unlisted(reading.entries, *reading.nodes, place.nodes_file);
    // Holds are worked out only when a daemon has told that it keeps nodes exclusive; without that
    // answer no entry is marked held by this step.
    if (reach.told && reach.told->exclusive_nodes) mark_held(reading.entries, now);
    mark_clashes(reading.entries);
    return reading;
}

bed_booking bed_booking_of(const queue_entry& item, const std::string& log_dir) {
    bed_booking booking;
    booking.entry = item.entry;
    booking.exp_id = item.exp_id;
    booking.name = item.name.value_or("");
    if (item.owner) booking.owner = user_name(*item.owner);
    booking.hosts = item.hosts;
    // The type is written with its namespace because the local variable booking hides its name. A
    // window from the booking rules takes precedence over the entry's own start and duration.
    if (const std::optional<expdeployd::booking> books = booking_of(item); books && books->window) {
        booking.start = books->window->start;
        booking.booked_end = books->window->end;
    } else {
        // A start without a duration leaves booked_end empty; a start of 1000 with a duration of
        // 600 gives 1600.
        booking.start = item.start;
        if (item.start && item.duration_s) booking.booked_end = *item.start + *item.duration_s;
    }
    // With a playbook, only the playbook's own end counts, and ended stays empty while none is
    // recorded. The deployment's end is used only when there is no playbook.
    if (item.deployment && item.state == queue_state::started && !item.active()) {
        const deployment_view& deployment = *item.deployment;
        if (deployment.playbook && deployment.playbook->end) booking.ended = deployment.playbook->end->when;
        else if (!deployment.playbook) booking.ended = deployment.ended;
    }
    booking.state = state_of(item);
    booking.status = status_of(item);
    if (item.exp_id && item.state != queue_state::refused)
        booking.log_path = with_slash(log_dir) + "exp_" + std::to_string(*item.exp_id) + ".log";
    booking.clashes = item.clashes;
    return booking;
}

std::vector<bed_booking> bed_bookings_of(const std::vector<queue_entry>& entries, const std::string& log_dir) {
    std::vector<bed_booking> bookings;
    bookings.reserve(entries.size());
    for (const queue_entry& item : entries) bookings.push_back(bed_booking_of(item, log_dir));
    return bookings;
}

std::vector<host_pushes> recent_pushes_of(const std::string& state_dir, const std::vector<std::string>& hosts) {
    record_reader reader(record_path(state_dir));
    std::vector<host_pushes> pushes;
    std::set<std::string> asked;
    for (const std::string& host : hosts) {
        // Hosts whose keys agree are asked for once, under the spelling that came first, which is
        // also the one in the result.
        if (!asked.insert(host_key(host)).second) continue;
        // Enough to tell the last push and a run of failures.
        const auto recent = reader.recent_pushes(host, 3 * SUSPECT_AFTER_FAILURES);
        const auto playbooks = reader.recent_playbooks(host, 3 * SUSPECT_AFTER_FAILURES);
        // A host without a pushes result is left out, while missing playbooks merely count as an
        // empty list.
        if (recent) pushes.push_back({host, node_results_of(*recent, playbooks.value_or(std::vector<host_playbook>{}))});
    }
    return pushes;
}

std::vector<host_pushes> recent_pushes_of(const std::string& state_dir, const std::vector<bed_booking>& bookings) {
    std::vector<std::string> hosts;
    for (const bed_booking& booking : bookings) hosts.insert(hosts.end(), booking.hosts.begin(), booking.hosts.end());
    return recent_pushes_of(state_dir, hosts);
}

std::string bed_page(const std::vector<bed_booking>& bookings, time_window window, std::time_t now,
                     std::span<const node_drain> drains) {
    return status_page(bookings, window, now, now, bookings, drains);
}

}  // namespace expdeployd
