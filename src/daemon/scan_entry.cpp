#include "daemon/scan_entry.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <variant>
#include <vector>

#include "base/accounts.hpp"
#include "base/constants.hpp"
#include "base/report.hpp"
#include "base/times.hpp"
#include "bed/booking.hpp"
#include "bed/drain.hpp"
#include "bed/node_list.hpp"
#include "daemon/cancel_request.hpp"
#include "daemon/node_service.hpp"
#include "experiment/deployable.hpp"
#include "experiment/entry.hpp"
#include "experiment/exp_log.hpp"
#include "experiment/reader.hpp"
#include "experiment/refusal.hpp"
#include "experiment/schedule.hpp"
#include "record/rows.hpp"
#include "supervise/cancel.hpp"

namespace expdeployd {

namespace {

template <class Value>
using by_name = description_memory::by_name<Value>;

// True when the file is first seen under this name as it is now, or has
// changed since it was last noted in versions; notes it as seen either way.
bool first_report(by_name<file_version>& versions, std::string_view name, const file_version& now) {
    const auto known = versions.find(name);
    if (known != versions.end() && known->second.value == now) {
        known->second.seen = true;
        return false;
    }
    versions.insert_or_assign(std::string(name), description_memory::noted<file_version>{now});
    return true;
}

bool noted_unchanged(by_name<file_version>& versions, std::string_view name, const file_version& now) {
    const auto known = versions.find(name);
    if (known == versions.end() || !(known->second.value == now)) return false;
    known->second.seen = true;
    return true;
}

// Reports a refused description, notes it in the record and keeps what its
// file looked like, so that it is read again only after it changes.
void report_refusal(daemon_state& state, std::string_view name, const std::string& path, const struct stat& st,
                    const std::vector<refusal>& refusals) {
    state.memory.refused.insert_or_assign(std::string(name), description_memory::noted<file_version>{version_of(st)});
    ++state.scan.queue.refused;
    report(severity::warning, "expdeployd: " + path + ": refused, not deployed: " + join_messages(refusals));
    refusal_note note{std::string(name), identity_of(st), st.st_size, {}, std::time(nullptr)};
    for (const refusal& r : refusals) note.messages.push_back(r.message);
    state.record.note_refusal(note);
}

void report_editor_file(description_memory& memory, std::string_view name, const std::string& path) {
    if (const auto known = memory.editor_files.find(name); known != memory.editor_files.end()) {
        known->second.seen = true;
        return;
    }
    memory.editor_files.emplace(std::string(name), description_memory::noted<bool>{true});
    report(severity::warning, "expdeployd: " + path + ": an editor's file, not a description; skipped");
}

timespec clock_now(clockid_t id) {
    timespec now{};
    clock_gettime(id, &now);
    return now;
}

// What the settle rule needs besides the file: since when (by the daemon's
// own clock) this version of it has been seen unchanged, noted now when it is new.
settle_inputs settle_of(description_memory& memory, std::string_view name, const file_version& now, int settle_seconds) {
    settle_inputs settle{clock_now(CLOCK_REALTIME), settle_seconds, std::nullopt, {}};
    // Most files were written long ago: the memory is for the others.
    if (has_settled(now.mtime, settle.wall_now, settle_seconds)) return settle;
    settle.monotonic_now = clock_now(CLOCK_MONOTONIC);
    const auto known = memory.settling.find(name);
    if (known == memory.settling.end() || !(known->second.value.first == now)) {
        memory.settling.insert_or_assign(std::string(name),
                                         description_memory::noted<std::pair<file_version, timespec>>{{now, settle.monotonic_now}});
        settle.unchanged_since = settle.monotonic_now;
    } else {
        known->second.seen = true;
        settle.unchanged_since = known->second.value.second;
    }
    return settle;
}

// True while the folder's entry name still holds the file, unchanged, that was read.
bool still_holds(int folder, const char* name, const file_version& read_from) {
    struct stat st {};
    if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return true;  // gone: the rename reports it
    return version_of(st) == read_from;
}

// Gives the deployed description its started name, and notes how that went.
void mark_started(daemon_state& state, int folder, const dirent& entry, const std::string& path,
                  const file_version& version, deployment_id deployment) {
    const std::string started = std::string(entry.d_name) + std::string(STARTED_SUFFIX);
    if (renameat(folder, entry.d_name, folder, started.c_str()) != 0) {
        const std::string error = std::strerror(errno);
        report(severity::error, "expdeployd: cannot rename " + path + " to " + path + std::string(STARTED_SUFFIX) +
                                    ": " + error + "; it will not be deployed again");
        state.memory.deployed.insert_or_assign(entry.d_name, description_memory::noted<file_version>{version});
        state.record.note_rename_failed(deployment, error, std::time(nullptr));
        return;
    }
    state.record.note_rename_done(deployment, std::time(nullptr));
}

// The hosts the experiment's nodes name, in its order.
std::vector<std::string> hosts_of(const deployable& exp) {
    std::vector<std::string> hosts;
    for (const exp_node& node : exp.nodes()) hosts.push_back(node.host);
    return hosts;
}

// Whether the due experiment must wait: for a node of it that is drained,
// or, under --exclusive-nodes, for hosts that another one holds.
std::optional<hold> held_back(daemon_state& state, const deploy_settings& settings, const deployable& exp) {
    if (std::optional<hold> drained = drained_hold(hosts_of(exp), state.drains)) return drained;
    if (!settings.exclusive_nodes) return std::nullopt;
    const booking due =
        make_booking(exp.exp_id(), hosts_of(exp), start_time(exp.date()), exp.duration(), booking_state::queued);
    std::vector<booking> running;
    for (const running_playbook* run : state.running.all()) {
        // It holds its hosts until it ends: at its booked end and grace at the latest.
        const std::optional<std::int64_t> length =
            settings.end_grace ? std::optional<std::int64_t>(run->booked_end + settings.end_grace->count() - run->started)
                               : std::nullopt;
        running.push_back(make_booking(run->exp_id, run->hosts, length ? std::optional<std::int64_t>(run->started) : std::nullopt,
                                       length ? std::optional<std::int32_t>(static_cast<std::int32_t>(*length)) : std::nullopt,
                                       booking_state::running));
    }
    return hold_for(due, running, state.scan.deployed, std::time(nullptr));
}

// True when the entry is the file whose rename failed after its deployment;
// noted as seen.
bool known_deployed(description_memory& memory, const dirent& entry) {
    const auto done = memory.deployed.find(std::string_view(entry.d_name));
    if (done == memory.deployed.end() || done->second.value.inode != entry.d_ino) return false;
    done->second.seen = true;
    return true;
}

// A description's file as a scan first looks at it.
struct first_look {
    owned_fd file;
    int open_error = 0;  // of the open, when file is not valid
    bool stated = false;
    struct stat st {};
    file_version version;
};

// Opens the entry before it is looked at, so that one fstat of the
// descriptor tells the settle rule and the refusal memory about the very
// file that is read. One that cannot be opened is looked at by its name.
first_look look_at(int folder, const dirent& entry) {
    first_look look;
    const int fd = open_description(folder, entry.d_name);
    look.open_error = errno;
    look.file.reset(fd);
    look.stated = look.file.valid() ? fstat(look.file.get(), &look.st) == 0
                                    : fstatat(folder, entry.d_name, &look.st, AT_SYMLINK_NOFOLLOW) == 0;
    look.version = version_of(look.st);
    return look;
}

// True when the file had gone when it was opened because a request withdrew
// it during this scan: the name names nothing, and nothing is said of it.
bool withdrawn_meanwhile(const scan_progress& scan, std::string_view name, const first_look& look) {
    return !look.file.valid() && look.open_error == ENOENT && scan.withdrawn.count(name) != 0;
}

// What the entry is: by its file under the settle rule when the file could
// be looked at, else by its name alone.
entry_class kind_of(description_memory& memory, std::string_view name, const first_look& look, int settle_seconds) {
    if (!look.stated) return classify_name(name);
    return classify_entry(name, look.st, settle_of(memory, name, look.version, settle_seconds));
}

// True when the entry is passed over unread, counted where the queue counts
// it: not a regular file, still settling, or refused before and unchanged since.
bool counted_unread(daemon_state& state, std::string_view name, const first_look& look, entry_class kind) {
    if (kind == entry_class::not_regular) return true;
    if (kind == entry_class::settling) {
        ++state.scan.queue.settling;
        return true;
    }
    if (!look.stated || !noted_unchanged(state.memory.refused, name, look.version)) return false;
    if (const auto unlisted = state.memory.unlisted.find(name); unlisted != state.memory.unlisted.end())
        unlisted->second.seen = true;
    keep_exp_id(state.memory, name);
    ++state.scan.queue.refused;
    return true;
}

// True when the entry is refused, or reported as unopened, without being
// read: its name too long, its file not open, or too large.
bool refused_unread(daemon_state& state, std::string_view name, const std::string& path, const first_look& look,
                    entry_class kind) {
    if (kind == entry_class::name_too_long) {
        report_refusal(state, name, path, look.st, {name_too_long_refusal(std::string(name))});
        return true;
    }
    if (!look.file.valid()) {
        report_unopened(path, look.open_error);
        return true;
    }
    if (kind == entry_class::too_large) {
        report_refusal(state, name, path, look.st, {too_large_refusal()});
        return true;
    }
    return false;
}

// The description in the open file, read and vetted, its exp_id noted for a
// cancel by id; refused when the daemon runs out of memory reading it.
vetted_exp read_and_vet(description_memory& memory, std::string_view name, const first_look& look,
                        const controller_names& own) {
    try {
        exp_ptr read = read_open_description(look.file.get());
        note_exp_id(memory, name, *read, look.version);
        return vet_exp(std::move(read), own);
    } catch (const std::bad_alloc&) {
        // Whatever the reading held is released by now.
        return std::vector<refusal>{
            {refusal_kind::out_of_memory, std::string(name), "the daemon ran out of memory while reading it"}};
    }
}

// The deployment of this very file that the record holds without its
// rename: deployed already, whatever its name says. Its rename failed, or
// the daemon stopped between its playbook's start and the rename.
std::optional<unrenamed_deployment> earlier_deployment(daemon_state& state, const first_look& look) {
    return state.record.unrenamed(identity_of(look.st)).value_or(std::nullopt);
}

// Settles a description deployed before: one whose rename failed is never
// deployed again; any other is given its started name now, and said so.
void settle_earlier(daemon_state& state, int folder, const dirent& entry, const std::string& path,
                    const file_version& version, const unrenamed_deployment& earlier) {
    if (earlier.rename_failed) {
        state.memory.deployed.insert_or_assign(std::string(entry.d_name), description_memory::noted<file_version>{version});
        return;
    }
    report(severity::warning, "expdeployd: " + path +
                                  (earlier.cancelled ? ": it was cancelled during its deployment before the daemon "
                                                       "stopped; marked started now, not deployed again"
                                                     : ": its playbook was started before the daemon stopped; "
                                                       "marked started now, not deployed again"));
    mark_started(state, folder, entry, path, version, earlier.id);
}

// Says that the due experiment (the description name) is held while its
// hosts are busy, and tells the notify command.
void announce_held(daemon_state& state, const deploy_settings& settings, std::string_view name, const deployable& exp,
                   const struct stat& st, const hold& waits) {
    report(severity::warning, "expdeployd: " + describe_exp(exp) + ": held: it " + hold_text(waits) +
                                  (waits.drained_for ? "; it is deployed at the first scan after the node is resumed"
                                                     : "; it is deployed at the first scan after its hosts are free"));
    const notify_subject held{exp.exp_id(),          exp.name(), std::string(name), account_name(st.st_uid),
                              hosts_of(exp),         start_time(exp.date()), 0, hold_text(waits),
                              log_path(settings, exp.exp_id())};
    state.notify.notify(notify_event::held, held);
}

// Counts the due experiment as held; announced once for each version of its
// description, and noted since when it waits.
void note_held(daemon_state& state, const deploy_settings& settings, std::string_view name, const first_look& look,
               const deployable& exp, const hold& waits) {
    ++state.scan.queue.held;
    if (first_report(state.memory.held_for_hosts, name, look.version)) announce_held(state, settings, name, exp, look.st, waits);
    const auto since =
        state.memory.held_since.try_emplace(std::string(name), description_memory::noted<std::time_t>{std::time(nullptr)});
    since.first->second.seen = true;
}

// The line for the log's header of an experiment that starts late because
// its hosts were busy; empty for one that was never held.
std::string late_note(const description_memory& memory, std::string_view name, const deployable& exp) {
    const auto held = memory.held_since.find(name);
    if (held == memory.held_since.end()) return {};
    return "started " + span_text(std::time(nullptr) - start_time(exp.date())) + " late: its hosts were busy since " +
           utc_stamp(held->second.value);
}

// Reports why the due experiment was not deployed, once for each version of
// its description: an inventory that cannot be written, or a playbook of the
// same id that still runs.
void report_not_deployed(description_memory& memory, std::string_view name, const file_version& version, int answer,
                         const std::string& failure) {
    if ((answer == INVENTORY_FAILED && first_report(memory.held, name, version)) ||
        (answer == WAITING && first_report(memory.waiting, name, version)))
        report(answer == WAITING ? severity::warning : severity::error, "expdeployd: " + failure);
}

// Books the hosts of the experiment just deployed for the rest of this scan.
void book_hosts(scan_progress& scan, const deployable& exp) {
    scan.deployed.push_back(
        make_booking(exp.exp_id(), hosts_of(exp), std::time(nullptr), exp.duration(), booking_state::running));
}

// Gives the deployed description its started name, unless it changed during
// its deployment: marking it would hide a version that was never deployed.
void mark_unchanged_started(daemon_state& state, int folder, const dirent& entry, const std::string& path,
                            const file_version& version, deployment_id deployment) {
    if (!still_holds(folder, entry.d_name, version)) {
        report(severity::warning, "expdeployd: " + path +
                                      ": the description changed during its deployment; not marked "
                                      "started, its new version is read at the next scan");
        return;
    }
    mark_started(state, folder, entry, path, version, deployment);
}

// Deploys the due experiment: one deployed or cancelled is given its
// started name, one that must wait is counted as due.
void deploy_due(daemon_state& state, const deploy_settings& settings, int folder, const dirent& entry,
                const std::string& path, const first_look& look, const deployable& exp) {
    const std::string_view name = entry.d_name;
    deploy_context context = state.context();
    std::string failure;
    const description_source source{name, identity_of(look.st), look.st.st_uid, late_note(state.memory, name, exp)};
    const int answer = process_exp(exp, context, settings, &failure, source);
    report_not_deployed(state.memory, name, look.version, answer, failure);
    drain_failing(state, settings, hosts_of(exp));
    if (answer != DEPLOYED && answer != CANCELLED) {
        ++state.scan.queue.due;
        return;
    }
    if (answer == DEPLOYED) book_hosts(state.scan, exp);
    mark_unchanged_started(state, folder, entry, path, look.version, context.deployment);
}

// Refuses the due experiment when it books hosts that the site's node list
// does not name, noted so that it is read again once the list changes. True
// when it did; never without a list.
bool refused_unlisted(daemon_state& state, const deploy_settings& settings, std::string_view name,
                      const std::string& path, const first_look& look, const deployable& exp) {
    if (!state.nodes.list) return false;
    const std::vector<refusal> refusals = unlisted_refusals(*state.nodes.list, settings.nodes_file, hosts_of(exp));
    if (refusals.empty()) return false;
    report_refusal(state, name, path, look.st, refusals);
    state.memory.unlisted.insert_or_assign(std::string(name), description_memory::noted<bool>{true});
    return true;
}

// Handles one entry of the drop folder: passes it over, refuses it, counts
// it as waiting or held, or deploys it and gives it its started name.
void handle_entry(daemon_state& state, const deploy_settings& settings, const controller_names& own, int folder,
                  const dirent& entry, std::string& path) {
    const std::string_view name = entry.d_name;
    path.assign(settings.drop_dir).append(name);
    if (classify_name(name) == entry_class::editor_file) {
        report_editor_file(state.memory, name, path);
        return;
    }
    if (known_deployed(state.memory, entry)) return;
    const first_look look = look_at(folder, entry);
    if (withdrawn_meanwhile(state.scan, name, look)) return;
    const entry_class kind = kind_of(state.memory, name, look, settings.settle_seconds);
    if (counted_unread(state, name, look, kind) || refused_unread(state, name, path, look, kind)) return;
    const vetted_exp vetted = read_and_vet(state.memory, name, look, own);
    if (const auto* refusals = std::get_if<std::vector<refusal>>(&vetted)) {
        report_refusal(state, name, path, look.st, *refusals);
        return;
    }
    const deployable& exp = std::get<deployable>(vetted);
    const report_context about(exp.exp_id(), name);
    // Most descriptions wait: they are done with here, at the cost of one look at their date.
    if (!start_has_come(exp, std::time(nullptr))) {
        ++state.scan.queue.waiting;
        return;
    }
    if (const std::optional<unrenamed_deployment> earlier = earlier_deployment(state, look)) {
        settle_earlier(state, folder, entry, path, look.version, *earlier);
        return;
    }
    if (refused_unlisted(state, settings, name, path, look, exp)) return;
    if (const std::optional<hold> waits = held_back(state, settings, exp)) {
        note_held(state, settings, name, look, exp, *waits);
        return;
    }
    deploy_due(state, settings, folder, entry, path, look, exp);
}

}  // namespace

void scan_entry(daemon_state& state, const deploy_settings& settings, const controller_names& own, int folder,
                const dirent& entry, std::string& path) {
    try {
        handle_entry(state, settings, own, folder, entry, path);
    } catch (const std::bad_alloc&) {
        try {
            struct stat st {};
            fstatat(folder, entry.d_name, &st, AT_SYMLINK_NOFOLLOW);
            if (first_report(state.memory.held, entry.d_name, version_of(st)))
                report(severity::error, "expdeployd: " + settings.drop_dir + entry.d_name +
                                            ": the daemon ran out of memory while handling it; tried again at the next scan");
        } catch (const std::bad_alloc&) {
            // Not even the report fits; the next scan tries again.
        }
    }
}

}  // namespace expdeployd
