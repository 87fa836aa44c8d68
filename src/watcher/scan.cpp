#include "watcher/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "base/fd_io.hpp"
#include "base/folder.hpp"
#include "base/report.hpp"
#include "config/constants.hpp"
#include "deploy/deployable.hpp"
#include "base/times.hpp"
#include "booking/booking.hpp"
#include "deploy/commands.hpp"
#include "deploy/schedule.hpp"
#include "deploy/exp_log.hpp"
#include "deploy/this_machine.hpp"
#include "experiment/reader.hpp"
#include "watcher/cancel.hpp"
#include "watcher/entry.hpp"
#include "watcher/instance_lock.hpp"
#include "watcher/stop.hpp"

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

// Whether the due experiment must wait for hosts that another one holds, under
// --exclusive-nodes; reported once for each version of its description.
std::optional<hold> held_back(daemon_state& state, const deploy_settings& settings, const deployable& exp) {
    if (!settings.exclusive_nodes) return std::nullopt;
    std::vector<std::string> hosts;
    for (const exp_node& node : exp.nodes()) hosts.push_back(node.host);
    const booking due = make_booking(exp.exp_id(), hosts, start_time(exp.date()), exp.duration(), booking_state::queued);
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

void handle_entry(daemon_state& state, const deploy_settings& settings, const controller_names& own, int folder,
                  const dirent& entry, std::string& path) {
    description_memory& memory = state.memory;
    const std::string_view name = entry.d_name;
    path.assign(settings.drop_dir);
    path.append(name);
    if (classify_name(name) == entry_class::editor_file) {
        report_editor_file(memory, name, path);
        return;
    }
    if (const auto done = memory.deployed.find(name);
        done != memory.deployed.end() && done->second.value.inode == entry.d_ino) {
        done->second.seen = true;
        return;
    }

    // Opened before it is looked at, so that one fstat of the descriptor
    // tells the settle rule and the refusal memory about the very file that
    // is read. One that cannot be opened is looked at by its name and, unless
    // skipped for that, reported.
    const owned_fd file(open_description(folder, entry.d_name));
    const int open_error = errno;
    if (!file.valid() && open_error == ENOENT && state.scan.withdrawn.count(name) != 0) return;
    struct stat st {};
    const bool stated = file.valid() ? fstat(file.get(), &st) == 0
                                     : fstatat(folder, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    const file_version version = version_of(st);
    const entry_class kind = stated ? classify_entry(name, st, settle_of(memory, name, version, settings.settle_seconds))
                                    : classify_name(name);
    if (kind == entry_class::not_regular) return;
    if (kind == entry_class::settling) {
        ++state.scan.queue.settling;
        return;
    }
    if (stated && noted_unchanged(memory.refused, name, version)) {
        keep_exp_id(memory, name);
        ++state.scan.queue.refused;
        return;
    }
    if (kind == entry_class::name_too_long) {
        report_refusal(state, name, path, st, {name_too_long_refusal(std::string(name))});
        return;
    }
    if (!file.valid()) {
        report_unopened(path, open_error);
        return;
    }
    if (kind == entry_class::too_large) {
        report_refusal(state, name, path, st, {too_large_refusal()});
        return;
    }

    vetted_exp vetted = std::vector<refusal>{};
    try {
        exp_ptr read = read_open_description(file.get());
        note_exp_id(memory, name, *read, version);
        vetted = vet_exp(std::move(read), own);
    } catch (const std::bad_alloc&) {
        // Whatever the reading held is released by now.
        vetted = std::vector<refusal>{
            {refusal_kind::out_of_memory, std::string(name), "the daemon ran out of memory while reading it"}};
    }
    if (const auto* refusals = std::get_if<std::vector<refusal>>(&vetted)) {
        report_refusal(state, name, path, st, *refusals);
        return;
    }
    const deployable& exp = std::get<deployable>(vetted);
    const report_context about(exp.exp_id(), name);
    // Most descriptions wait: they are done with here, at the cost of one look at their date.
    if (!start_has_come(exp, std::time(nullptr))) {
        ++state.scan.queue.waiting;
        return;
    }
    deploy_context context = state.context();
    // Deployed already, whatever its name says: its rename failed, or the
    // daemon stopped between its playbook's start and the rename.
    const std::optional<unrenamed_deployment> earlier = state.record.unrenamed(identity_of(st)).value_or(std::nullopt);
    if (earlier && earlier->rename_failed) {
        memory.deployed.insert_or_assign(std::string(name), description_memory::noted<file_version>{version});
        return;
    }
    if (earlier) {
        report(severity::warning, "expdeployd: " + path +
                                      (earlier->cancelled ? ": it was cancelled during its deployment before the daemon "
                                                            "stopped; marked started now, not deployed again"
                                                          : ": its playbook was started before the daemon stopped; "
                                                            "marked started now, not deployed again"));
        context.deployment = earlier->id;
        mark_started(state, folder, entry, path, version, context.deployment);
        return;
    }
    if (const std::optional<hold> waits = held_back(state, settings, exp)) {
        ++state.scan.queue.held;
        if (first_report(memory.held_for_hosts, name, version)) {
            report(severity::warning, "expdeployd: " + describe_exp(exp) + ": held: it " + hold_text(*waits) +
                                          "; it is deployed at the first scan after its hosts are free");
            notify_subject held{exp.exp_id(), exp.name(), std::string(name), account_name(st.st_uid), {},
                                start_time(exp.date()), 0, hold_text(*waits), log_path(settings, exp.exp_id())};
            for (const exp_node& node : exp.nodes()) held.hosts.push_back(node.host);
            state.notify.notify(notify_event::held, held);
        }
        if (!memory.held_since.count(name)) memory.held_since.emplace(std::string(name), description_memory::noted<std::time_t>{std::time(nullptr)});
        memory.held_since.find(name)->second.seen = true;
        return;
    }
    std::string failure;
    description_source source{name, identity_of(st), st.st_uid};
    std::string late;
    if (const auto held = memory.held_since.find(name); held != memory.held_since.end()) {
        late = "started " + span_text(std::time(nullptr) - start_time(exp.date())) + " late: its hosts were busy since " +
               utc_stamp(held->second.value);
        source.note = late;
    }
    const int answer = process_exp(exp, context, settings, &failure, source);
    if ((answer == INVENTORY_FAILED && first_report(memory.held, name, version)) ||
        (answer == WAITING && first_report(memory.waiting, name, version)))
        report(answer == WAITING ? severity::warning : severity::error, "expdeployd: " + failure);
    if (answer != DEPLOYED && answer != CANCELLED) {
        ++state.scan.queue.due;
        return;
    }
    if (answer == DEPLOYED) {
        std::vector<std::string> hosts;
        for (const exp_node& node : exp.nodes()) hosts.push_back(node.host);
        state.scan.deployed.push_back(
            make_booking(exp.exp_id(), hosts, std::time(nullptr), exp.duration(), booking_state::running));
    }

    if (!still_holds(folder, entry.d_name, version)) {
        // Marking it would hide a version that was never deployed.
        report(severity::warning, "expdeployd: " + path +
                                      ": the description changed during its deployment; not marked "
                                      "started, its new version is read at the next scan");
        return;
    }
    mark_started(state, folder, entry, path, version, context.deployment);
}

// Handles one entry; a failed allocation anywhere in it postpones that
// description only, reported once for each of its versions.
void handle_entry_guarded(daemon_state& state, const deploy_settings& settings, const controller_names& own,
                          int folder, const dirent& entry, std::string& path) {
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

[[noreturn]] void drop_folder_missing(std::string_view error, const deploy_settings& settings) {
    exit_drop_folder_missing(error, settings.drop_dir);
}

bool folder_missing(int error) { return error == ENOENT || error == ENOTDIR; }

// The drop folder is there but could not be opened or listed
// (no descriptor, no memory...): said once for each cause, and the next scan
// tries again.
void report_unlisted(daemon_state& state, const deploy_settings& settings, const std::string& cause) {
    if (state.drop.unlisted == cause) return;
    state.drop.unlisted = cause;
    report(severity::error, "expdeployd: " + settings.drop_dir + ": cannot list the drop folder now: " + cause +
                                "; the next scan tries again");
}

// What a path that could not be opened as the drop folder for error means:
// missing, the daemon stops; otherwise it is reported, and -1 answered.
int unopened(daemon_state& state, const deploy_settings& settings, int error) {
    if (folder_missing(error)) drop_folder_missing(std::strerror(error), settings);
    report_unlisted(state, settings, std::strerror(error));
    return -1;
}

// The folder a scan lists: the locked one, as long as the drop folder's path
// still names it; when the path names another folder, that one once it is
// locked in turn, or the daemon stops when another daemon has it. -1 when
// the folder is there but cannot be opened now.
int scanned_folder(daemon_state& state, const deploy_settings& settings, owned_fd& unlocked) {
    if (!state.drop.folder.valid()) {
        unlocked.reset(state.drop.listing_spare.open_with(
            [&] { return open(settings.drop_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
        if (!unlocked.valid()) return unopened(state, settings, errno);
        return unlocked.get();
    }
    struct stat named {}, locked {};
    if (stat(settings.drop_dir.c_str(), &named) != 0) return unopened(state, settings, errno);
    if (fstat(state.drop.folder.get(), &locked) == 0 && named.st_dev == locked.st_dev && named.st_ino == locked.st_ino)
        return state.drop.folder.get();
    owned_fd replacement;
    std::string error;
    std::optional<pid_t> holder;
    switch (try_lock_folder(settings.drop_dir, replacement, error, holder)) {
        case lock_result::locked:
            report(severity::warning, "expdeployd: " + settings.drop_dir +
                                          " now names another folder; the daemon watches that one from now on");
            state.drop.folder = std::move(replacement);
            return state.drop.folder.get();
        case lock_result::held:
            report(severity::error, "expdeployd: " + settings.drop_dir +
                                        " now names a folder that another daemon watches" +
                                        (holder ? " (pid " + std::to_string(*holder) + ")" : std::string()) +
                                        "; stopping");
            std::exit(1);
        case lock_result::failed:
            break;
    }
    // The path named a folder a moment ago: whether it still does tells a
    // folder gone from one that could not be opened or locked now.
    if (stat(settings.drop_dir.c_str(), &named) != 0 && folder_missing(errno)) drop_folder_missing(error, settings);
    report_unlisted(state, settings, error);
    return -1;
}

// The listing of the folder, on a descriptor of its own (unlocked's, when
// the folder was opened for this scan alone); nothing when none can be had
// now, reported.
DIR* open_listing(daemon_state& state, const deploy_settings& settings, int folder, owned_fd& unlocked) {
    // The listing reads an open file of its own, never a copy of the folder's
    // descriptor: a request served during a deployment may list the folder
    // too, and a copy would share the listing's place with it. An open that
    // fails never means that the folder has gone.
    owned_fd copy(unlocked.valid() ? unlocked.release() : state.drop.listing_spare.open_with([folder] {
        return openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }));
    DIR* listing = copy.valid() ? fdopendir(copy.get()) : nullptr;
    if (listing == nullptr) {
        report_unlisted(state, settings, std::strerror(errno));
        return nullptr;
    }
    copy.release();
    if (!state.drop.unlisted.empty()) {
        state.drop.unlisted.clear();
        report(severity::info, "expdeployd: " + settings.drop_dir + ": listed again");
    }
    return listing;
}

}  // namespace

std::optional<std::string> before_withdrawal(daemon_state& state, std::string_view name, const struct stat& st,
                                             uid_t uid) {
    if (std::optional<std::string> answer = state.deploying.cancel(st, uid)) return answer;
    state.scan.withdrawn.emplace(name);
    return std::nullopt;
}

// The metrics as this scan leaves them, written for the site's monitoring.
void note_scan(daemon_state& state, const timespec& began) {
    const timespec ended = clock_now(CLOCK_MONOTONIC);
    const timespec wall = clock_now(CLOCK_REALTIME);
    daemon_metrics& metrics = state.metrics.values;
    metrics.last_scan_time = static_cast<double>(wall.tv_sec) + static_cast<double>(wall.tv_nsec) / 1e9;
    metrics.last_scan_seconds = static_cast<double>(ended.tv_sec - began.tv_sec) +
                                static_cast<double>(ended.tv_nsec - began.tv_nsec) / 1e9;
    metrics.queue = state.scan.queue;
    metrics.running = state.running.count();
    metrics.held = state.scan.queue.held;
    state.metrics.file.write(metrics);
}

void check_files(daemon_state& state, const deploy_settings& settings) {
    const timespec began = clock_now(CLOCK_MONOTONIC);
    state.scan.queue = {};
    state.scan.withdrawn.clear();
    // Ends that came since the last wait are collected before the rules look at them.
    state.loop.run_once(event_loop::clock::now());
    state.record.retry();
    state.running.rearm();
    state.drop.listing_spare.set_aside();
    owned_fd unlocked;
    const int folder = scanned_folder(state, settings, unlocked);
    DIR* const listing = folder >= 0 ? open_listing(state, settings, folder, unlocked) : nullptr;
    if (listing == nullptr) return;
    rewinddir(listing);
    std::string path;
    // Read afresh each scan: what this machine is called may change.
    const controller_names own = read_controller_names();
    state.scan.deployed.clear();
    bool listed_to_the_end = false;
    for (;;) {
        // A read error ends the listing as its end does; the next scan starts afresh.
        errno = 0;
        const dirent* entry = readdir(listing);
        if (entry == nullptr) {
            listed_to_the_end = errno == 0;
            break;
        }
        if (entry->d_type != DT_REG) continue;
        if (std::strstr(entry->d_name, STARTED_SUFFIX.data()) != nullptr) continue;
        // No new description once a stop has been asked for.
        if (stop_requested()) break;
        handle_entry_guarded(state, settings, own, dirfd(listing), *entry, path);
    }
    closedir(listing);
    state.drop.listing_spare.set_aside();
    // The tools see what this scan did before the pause.
    state.record.publish();
    note_scan(state, began);
    // What a listing cut short did not show may still be there.
    if (!listed_to_the_end) return;
    state.memory.forget_unseen();
}

}  // namespace expdeployd
