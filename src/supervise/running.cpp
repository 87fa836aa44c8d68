/*
 * Follows each playbook run from its start, or its adoption after a daemon restart, to its last
 * log line. Entries live in running_ under the keeper's run id; timers, scope notices and finish
 * callbacks carry that id and look the entry up again, as it may be gone by then. start() or
 * resume() enters a run, watch_booked_end() arms its timers, end_early() asks it to stop, and
 * ended() hands the finish to note_end(), which writes log, record, metrics and notice. An entry
 * ended early stays until its stop playbook has finished, when one is set and starts.
 */
#include "supervise/running.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "base/accounts.hpp"
#include "base/log_line.hpp"
#include "base/proc_stat.hpp"
#include "base/report.hpp"
#include "base/times.hpp"
#include "deploy/commands.hpp"
#include "deploy/experiment_log.hpp"
#include "deploy/outcome.hpp"
#include "experiment/exp_log.hpp"
#include "record/playbook_end_text.hpp"
#include "supervise/host_report.hpp"

namespace expdeployd {

namespace {

void note(const deploy_settings& settings, running_playbook& run, std::string_view lines) {
    experiment_log::append(settings, run.exp_id, run.description, run.log, lines);
}

// How the run ended, as its footer and the report say it.
std::string how_it_ended(const running_playbook& run, const std::optional<int>& status) {
    // The reason the run was ended for wins over its status: a cancelled playbook that still exits
    // 0 is told as cancelled.
    switch (run.ending) {
        case end_reason::booked_end:
            return playbook_end_text(playbook_end_kind::booked_end, status, std::nullopt);
        case end_reason::cancelled:
            return playbook_end_text(playbook_end_kind::cancelled, status, user_text(run.ended_by));
        case end_reason::none:
            break;
    }
    return playbook_end_text(playbook_end_kind::ended, status, std::nullopt);
}

// The wall clock to the nearest second: a timer set for a whole second may
// fire a little before it.
std::time_t nearest_second() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // 12:04:59.6 becomes 12:05:00, while 12:04:59.4 stays 12:04:59.
    return now.tv_sec + (now.tv_nsec >= 500'000'000 ? 1 : 0);
}

}  // namespace

std::string end_report_name(deployment_id deployment, std::int32_t exp_id, std::uint64_t count) {
    // Built from the deployment's id alone, so that resume() arrives at the same name after a
    // restart, whatever count it passes.
    if (deployment != no_deployment) return "deployment-" + std::to_string(deployment) + ".end";
    // Without the record, a name no other run of this or an earlier daemon has used.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return "exp_" + std::to_string(exp_id) + "." + std::to_string(now.tv_sec) + "." + std::to_string(getpid()) + "." +
           std::to_string(count) + ".end";
}

std::string_view reason_word(end_reason reason) { return reason == end_reason::cancelled ? "cancelled" : "ended"; }

std::string booked_end_passed(std::time_t booked_end, std::time_t now) {
    return "its booked end " + utc_stamp(booked_end) + " passed " + span_text(now - booked_end) + " ago";
}

event_loop::clock::time_point steady_time_of(std::time_t when) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const auto now_steady = event_loop::clock::now();
    // The part of the current second already gone is taken off: from 97.25 to 100 is 3 s less 0.25
    // s, so 2.75 s ahead. A time already reached gives the present, so its timer is due at once.
    const auto ahead = std::chrono::seconds(when - now.tv_sec) - std::chrono::nanoseconds(now.tv_nsec);
    return ahead.count() <= 0 ? now_steady : now_steady + std::chrono::duration_cast<event_loop::clock::duration>(ahead);
}

// The order matters: start held, record the pid and start time, hook up the scope notes, release,
// then arm the timers. Returns the keeper's pid, or 0 with error set when the keeper did not
// start; the deployment is then closed in the record and nothing enters running_.
pid_t running_experiments::start(running_playbook run, const command& playbook, std::string& error) {
    int start_error = 0;
    // Held until its pid is in the record: a daemon that ends in between
    // leaves a keeper that never starts the playbook, not one it knows nothing of.
    const run_id id = runs_.start_kept(playbook, end_report_name(run.deployment, run.exp_id, ++started_count_), std::nullopt,
                                  PLAYBOOK_KILL_AFTER,
                                  [this](run_id ended_run, const run_finish& finish) { ended(ended_run, finish); },
                                  start_error, true);
    if (id == no_run) {
        error = keeper_start_failure(runs_.place().keeper_path, start_error);
        record_.end_without_playbook(run.deployment, "playbook not started: " + error, std::time(nullptr));
        return 0;
    }
    run.started = std::time(nullptr);
    const pid_t pid = runs_.keeper_pid(id);
    // The start time tells the keeper from a process given its pid later.
    const std::optional<proc_stat> keeper = read_proc_stat(pid);
    record_.note_playbook_started(run.deployment,
                                  {pid, keeper ? keeper->start_ticks : 0, run.started, runs_.cgroup_of(id)});
    // Before the release, while the playbook is still held, so that no scope it opens later goes
    // by unheard.
    note_scopes(id, run.deployment);
    runs_.release(id);
    // The entry goes into the map first, as the timer ids are kept in it and the timers find it
    // there by id.
    watch_booked_end(id, running_.insert_or_assign(id, std::move(run)).first->second);
    return pid;
}

void running_experiments::note_scopes(run_id id, deployment_id deployment) {
    // told starts at the number of scopes already known and lives on in the mutable lambda between
    // calls. With 1 known and 3 in the list, the loop logs scopes[1] and scopes[2] and leaves told
    // at 3, so neither is logged again. It moves on even when the entry is gone.
    runs_.on_new_scopes(id, [this, deployment, told = runs_.scopes_of(id).size()](
                                run_id run, const std::vector<cgroup_note>& scopes) mutable {
        // In the record at once: a daemon started after this one's end
        // reaches the run through them, its keeper gone or not.
        record_.note_playbook_scopes(deployment, cgroup_notes_text(scopes));
        const auto it = running_.find(run);
        for (; told < scopes.size(); ++told)
            if (it != running_.end())
                note(settings_, it->second, log_line("its run goes on in the session scope " + scopes[told].path));
    });
}

void running_experiments::resume() {
    const std::optional<std::vector<recorded_playbook>> recorded = record_.running_playbooks();
    if (!recorded) return;
    for (const recorded_playbook& playbook : *recorded) {
        running_playbook run{playbook.exp_id, "experiment " + std::to_string(playbook.exp_id) + " (" + playbook.name + ")",
                             playbook.name, playbook.start, playbook.entry, playbook.owner_uid, playbook.hosts,
                             playbook.started, playbook.booked_end};
        run.deployment = playbook.id;
        run.file = playbook.file;
        const std::string end_name = end_report_name(playbook.id, playbook.exp_id, 0);
        const pid_t pid = playbook.pid;
        const run_id id = runs_.adopt(pid, playbook.start_ticks, end_name, playbook.cgroup,
                                      parse_cgroup_notes(playbook.session_scopes), PLAYBOOK_KILL_AFTER,
                                      [this](run_id ended_run, const run_finish& finish) { ended(ended_run, finish); });
        if (id != no_run) {
            note_scopes(id, playbook.id);
            note(settings_, run,
                 log_line("the daemon restarted; it watches this playbook again (" +
                          (runs_.keeper_alive(id) ? "pid " + std::to_string(pid)
                                                  : "its keeper is gone; its cgroup " + playbook.cgroup) +
                          ")"));
            watch_booked_end(id, running_.insert_or_assign(id, std::move(run)).first->second);
            continue;
        }
        // Ended while no daemon watched it: its keeper's report, if it left
        // one, tells how; the pid itself may be another process's by now.
        // Nothing of it runs, so no stop playbook follows.
        note_end(run, runs_.finish_gone(end_name));
    }
}

void running_experiments::tell(notify_event event, const running_playbook& run, const std::string& status,
                               std::vector<std::string> failed_hosts) {
    notify_.notify(event,
                   {run.exp_id, run.name, run.entry, account_name(run.owner), run.hosts, run.start, run.booked_end,
                    status, log_path(settings_, run.exp_id), std::move(failed_hosts)},
                   run.log);
}

// Both timers are dropped and set afresh, so this can be called again for the same run, as rearm()
// does. run must be the entry kept in running_, since the new timer ids are written into it.
void running_experiments::watch_booked_end(run_id id, running_playbook& run) {
    loop_.cancel(run.ending_timer);
    run.ending_timer = 0;
    // Counted from the actual start, so a late start can leave too short a span for the notice.
    const std::int64_t booked = run.booked_end - run.started;
    // A notice time already past is still armed and falls due at once; the check inside then
    // decides, so a daemon restarted within the window still tells of the ending.
    if (const std::optional<std::time_t> notice = ending_notice_at(run.booked_end, booked);
        notice && !run.ending_sent && run.ending == end_reason::none && !run.playbook_ended)
        run.ending_timer = loop_.at(steady_time_of(*notice), [this, id, booked] {
            const auto it = running_.find(id);
            if (it == running_.end()) return;
            it->second.ending_timer = 0;
            // A daemon started again after the booked end has nothing to announce.
            if (!ending_notice_due(it->second.booked_end, booked, std::time(nullptr), it->second.ending_sent)) return;
            it->second.ending_sent = true;
            tell(notify_event::ending, it->second, "");
        });
    loop_.cancel(run.timer);
    run.timer = 0;
    // Without end_grace no timer is set that would end the run. With a booked end of 12:00:00 and
    // a grace of 300 s it is set for 12:05:00.
    if (!settings_.end_grace || run.ending != end_reason::none || run.playbook_ended) return;
    run.timer = loop_.at(steady_time_of(run.booked_end + settings_.end_grace->count()),
                         [this, id] { end_early(id, end_reason::booked_end); });
}

void running_experiments::rearm() {
    for (auto& [id, run] : running_) watch_booked_end(id, run);
}

void running_experiments::end_early(run_id id, end_reason reason) {
    const auto it = running_.find(id);
    // The first reason stands: a cancel after the booked end has taken effect, or the reverse,
    // changes nothing, nor does either once the playbook itself has ended.
    if (it == running_.end() || it->second.ending != end_reason::none || it->second.playbook_ended) return;
    running_playbook& run = it->second;
    const report_context about(run.exp_id, run.entry);
    run.ending = reason;
    loop_.cancel(run.timer);
    loop_.cancel(run.ending_timer);
    run.timer = run.ending_timer = 0;
    const std::string why =
        reason == end_reason::booked_end
            ? booked_end_passed(run.booked_end, nearest_second())
            : "cancelled by " + user_text(run.ended_by);
    note(settings_, run, log_line(why + ": ending its run (SIGTERM, SIGKILL " +
                                  std::to_string(PLAYBOOK_KILL_AFTER.count()) + " s later)"));
    report(severity::warning, "expdeployd: " + run.description + ": " + why + "; ending its run");
    if (!runs_.end(id))
        report(severity::error, "expdeployd: " + run.description + ": its keeper could not be signalled");
}

// True means the ending was begun, not that the run is over; its finish comes later through
// ended(). Runs already being ended are passed over, so a second cancel returns false unless the
// experiment has another run.
bool running_experiments::cancel(std::int32_t exp_id, uid_t by) {
    for (auto& [id, run] : running_) {
        if (run.exp_id != exp_id || run.ending != end_reason::none || run.playbook_ended) continue;
        // Before end_early(), which names this user in the log and the report.
        run.ended_by = by;
        end_early(id, end_reason::cancelled);
        return true;
    }
    return false;
}

// A run whose playbook has ended is still found here while its stop playbook runs.
const running_playbook* running_experiments::running_for(std::int32_t exp_id) const {
    for (const auto& [id, running] : running_)
        if (running.exp_id == exp_id) return &running;
    return nullptr;
}

// The pointers lead into running_ and hold only until the entry is erased, so callers should not
// keep them across turns of the event loop.
std::vector<const running_playbook*> running_experiments::all() const {
    std::vector<const running_playbook*> runs;
    for (const auto& [id, running] : running_) runs.push_back(&running);
    return runs;
}

void running_experiments::ended(run_id id, const run_finish& finish) {
    const auto it = running_.find(id);
    if (it == running_.end()) return;
    // note_end() must come first, so that the end is in the log and the record before a stop
    // playbook writes there. When the stop playbook starts, its own callback erases the entry;
    // otherwise it goes now.
    if (note_end(it->second, finish) && start_stop_playbook(id, it->second)) return;
    running_.erase(it);
}

// Writes down a playbook's end and says whether a stop playbook should follow: only after a run
// ended early, with a stop playbook set and an end that is known. resume() calls this with a run
// that was never put in running_, so nothing here may look it up by id.
bool running_experiments::note_end(running_playbook& run, const run_finish& finish) {
    const report_context about(run.exp_id, run.entry);
    if (finish.report && finish.report->not_started) {
        // The daemon that started the keeper ended before it let the playbook go.
        const std::string why = "playbook not started: the daemon ended as it started it";
        note(settings_, run, log_line(why));
        record_.abandon_playbook_start(run.deployment, why, std::time(nullptr));
        loop_.cancel(run.timer);
        loop_.cancel(run.ending_timer);
        return false;
    }
    loop_.cancel(run.timer);
    loop_.cancel(run.ending_timer);
    run.timer = run.ending_timer = 0;
    // From here cancel(), end_early() and watch_booked_end() leave the run alone, though its entry
    // may stay for the stop playbook.
    run.playbook_ended = true;
    // Before the notes below, so that they are written with the log's faults up to date.
    if (finish.report) run.log.carry_on_from(finish.report->log_full, finish.report->log_failed);
    const std::time_t ended_at = finish.ended_at();
    // A wall clock set back during the run could put the end before the start; that counts as 0 s.
    const long long ran = ended_at > run.started ? ended_at - run.started : 0;
    const std::optional<int> status = finish.wait_status();
    const std::string how = how_it_ended(run, status);
    // A run seen to end whose keeper left no word ended, its status unknown.
    const bool unrecorded = !finish.report && !finish.keeper_status && !finish.seen_ending;
    // Before the footer, which is the log's last line.
    host_results hosts = host_results_of(finish.report, settings_.callback_plugins_dir.empty(), run.hosts);
    for (const playbook_host& host : hosts.hosts) note(settings_, run, log_line(host_line(host)));
    if (!hosts.note.empty()) note(settings_, run, log_line(hosts.note));
    if (unrecorded) {
        note(settings_, run, log_line("playbook: no end recorded (it ended while no daemon watched it)"));
    } else {
        note(settings_, run,
             status && run.ending == end_reason::none ? log_footer(*status, ended_at, ran)
                                                      : log_footer_text(how, ended_at, ran));
    }
    const playbook_end_kind kind = unrecorded ? playbook_end_kind::no_end_recorded
                                   : run.ending == end_reason::booked_end ? playbook_end_kind::booked_end
                                   : run.ending == end_reason::cancelled  ? playbook_end_kind::cancelled
                                                                          : playbook_end_kind::ended;
    std::vector<std::string> went_wrong;
    // Collected now, as the hosts are moved into the record just below.
    for (const playbook_host& host : hosts.hosts)
        if (host_went_wrong(host)) went_wrong.push_back(host.host);
    record_.note_playbook_ended(run.deployment,
                                {status, ended_at, kind,
                                 run.ending == end_reason::cancelled ? std::optional<uid_t>(run.ended_by) : std::nullopt,
                                 std::move(hosts.hosts)});
    count_playbook_end(metrics_.playbook_ends, kind, status);
    // A run ended at its booked end is told as ended; only a cancelled one gets the other event.
    // An unrecorded end is told too.
    tell(run.ending == end_reason::cancelled ? notify_event::cancelled : notify_event::ended, run, how,
         std::move(went_wrong));
    if (unrecorded) {
        report(severity::warning, "expdeployd: " + run.description + ": its playbook ended while no daemon watched it; "
                                  "how is not known");
        return false;
    }
    const bool fine = run.ending == end_reason::none && status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    report(fine ? severity::info : severity::warning,
           "expdeployd: " + run.description + ": playbook " + how + " after " + span_text(ran) +
               (fine ? "" : " (log: " + log_path(settings_, run.exp_id) + ")"),
           {.step = "playbook"});
    return run.ending != end_reason::none && !settings_.stop_playbook_path.empty();
}

// The playbook's entry must already be in running_ under id, because the stop playbook's callback
// finds it by that id, not by its own run id. True hands the erasing of the entry to that
// callback; false leaves it to the caller.
bool running_experiments::start_stop_playbook(run_id id, running_playbook& run) {
    experiment_log log(settings_, run.exp_id, run.description, run.log,
                       "its stop playbook writes to the daemon's output");
    command stop = stop_playbook_command(run.exp_id, run.description, reason_word(run.ending), settings_);
    stop.log = log.output();
    int start_error = 0;
    // Named by count instead of deployment, as the deployment's name belongs to the playbook's own
    // end report.
    const run_id stop_run = runs_.start_kept(
        stop, end_report_name(no_deployment, run.exp_id, ++started_count_), settings_.push_timeout, KILL_AFTER_STOP,
        [this, id](run_id, const run_finish& finish) {
            const auto it = running_.find(id);
            if (it == running_.end()) return;
            const report_context about(it->second.exp_id, it->second.entry);
            const std::optional<int> status = finish.wait_status();
            const std::string how = status ? wait_status_text(*status) : std::string("ended, its status unknown");
            note(settings_, it->second, log_step("stop playbook", how));
            if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
                report(severity::error, "expdeployd: " + it->second.description + ": stop playbook " + how +
                                            " (log: " + log_path(settings_, it->second.exp_id) + ")");
            running_.erase(it);
        },
        start_error);
    if (stop_run != no_run) {
        log.note(log_line("stop playbook started, pid " + std::to_string(runs_.keeper_pid(stop_run))));
        return true;
    }
    report(severity::error, "expdeployd: " + run.description + ": stop playbook: " +
                                keeper_start_failure(runs_.place().keeper_path, start_error));
    return false;
}

}  // namespace expdeployd
