#include "watcher/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "config/constants.hpp"
#include "deploy/deploy.hpp"
#include "deploy/deployable.hpp"
#include "watcher/entry.hpp"
#include "experiment/reader.hpp"
#include "watcher/instance_lock.hpp"
#include "base/owned_fd.hpp"
#include "base/report.hpp"
#include "watcher/stop.hpp"

namespace expdeployd {

namespace {

bool same_version(const scan_memory::file_version& then, const struct stat& st) {
    return then.size == st.st_size && then.inode == st.st_ino && then.mtime.tv_sec == st.st_mtim.tv_sec &&
           then.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

// True when the file st describes is first seen under this name, or has
// changed since it was last noted in versions; notes it as seen either way.
bool first_report(std::map<std::string, scan_memory::file_version, std::less<>>& versions,
                  const std::string& name, const struct stat& st) {
    const auto known = versions.find(name);
    if (known != versions.end() && same_version(known->second, st)) {
        known->second.seen = true;
        return false;
    }
    versions.insert_or_assign(name, scan_memory::file_version{st.st_size, st.st_mtim, st.st_ino, true});
    return true;
}

// Reports a refused description and keeps what its file looked like, so
// that it is read again only after it changes.
void report_refusal(scan_memory& memory, const std::string& name, const std::string& path,
                    const struct stat& st, const std::vector<refusal>& refusals) {
    memory.refused.insert_or_assign(name, scan_memory::file_version{st.st_size, st.st_mtim, st.st_ino, true});
    report(severity::warning, "expdeployd: " + path + ": refused, not deployed: " + join_messages(refusals));
}

bool refused_unchanged(scan_memory& memory, std::string_view name, const struct stat& st) {
    const auto known = memory.refused.find(name);
    if (known == memory.refused.end() || !same_version(known->second, st)) return false;
    known->second.seen = true;
    return true;
}

void report_editor_file(scan_memory& memory, std::string_view name, const std::string& path) {
    if (const auto known = memory.editor_files.find(name); known != memory.editor_files.end()) {
        known->second.seen = true;
        return;
    }
    memory.editor_files.emplace(std::string(name), scan_memory::listed{true});
    report(severity::warning, "expdeployd: " + path + ": an editor's file, not a description; skipped");
}

timespec wall_clock() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

// True while path still names the file that was read.
bool still_names(const std::string& path, const file_identity& read_from) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return true;  // gone: the rename reports it
    return file_identity{st.st_dev, st.st_ino} == read_from;
}

template <class Map>
void forget_unseen(Map& map) {
    for (auto it = map.begin(); it != map.end();) {
        if (it->second.seen) {
            it->second.seen = false;
            ++it;
        } else {
            it = map.erase(it);
        }
    }
}

void handle_entry(scan_memory& memory, const deploy_settings& settings, int folder, const dirent& entry,
                  std::string& path) {
    const std::string_view name = entry.d_name;
    path.assign(settings.drop_dir);
    path.append(name);
    if (is_editor_file(name)) {
        report_editor_file(memory, name, path);
        return;
    }
    if (const auto done = memory.deployed.find(name);
        done != memory.deployed.end() && done->second.inode == entry.d_ino) {
        done->second.seen = true;
        return;
    }

    // Opened before it is looked at, so that one fstat of the descriptor
    // tells the settle rule and the refusal memory about the very file that
    // is read. One that cannot be opened is looked at by its name and, unless
    // skipped for that, reported.
    const owned_fd file(open_description(folder, entry.d_name));
    const int open_error = errno;
    struct stat st {};
    const bool stated = file.get() >= 0 ? fstat(file.get(), &st) == 0
                                        : fstatat(folder, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (stated && !has_settled(st.st_mtim, wall_clock(), settings.settle_seconds)) return;
    if (stated && refused_unchanged(memory, name, st)) return;
    if (name.size() > MAX_DESCRIPTION_NAME) {
        report_refusal(memory, std::string(name), path, st,
                       {{refusal_kind::name_too_long, std::string(name),
                         "its name is longer than " + std::to_string(MAX_DESCRIPTION_NAME) +
                             " bytes, so it could not be marked started"}});
        return;
    }
    if (file.get() < 0) {
        report_unopened(path, open_error);
        return;
    }

    const file_identity read_from{st.st_dev, st.st_ino};
    vetted_exp vetted = std::vector<refusal>{};
    try {
        vetted = vet_exp(read_open_description(file.get()));
    } catch (const std::bad_alloc&) {
        // Whatever the reading held is released by now.
        vetted = std::vector<refusal>{
            {refusal_kind::out_of_memory, std::string(name), "the daemon ran out of memory while reading it"}};
    }
    if (const auto* refusals = std::get_if<std::vector<refusal>>(&vetted)) {
        report_refusal(memory, std::string(name), path, st, *refusals);
        return;
    }
    std::string failure;
    const int answer = process_exp(std::get<deployable>(vetted), memory.commands, settings, &failure, name);
    if ((answer == INVENTORY_FAILED && first_report(memory.held, std::string(name), st)) ||
        (answer == WAITING && first_report(memory.waiting, std::string(name), st)))
        report(answer == WAITING ? severity::warning : severity::error, "expdeployd: " + failure);
    if (answer != DEPLOYED) return;

    if (!still_names(path, read_from)) {
        // Marking it would hide a version that was never deployed.
        report(severity::warning, "expdeployd: " + path +
                                      ": the description changed during its deployment; not marked "
                                      "started, its new version is read at the next scan");
        return;
    }

    const std::string started = path + std::string(STARTED_SUFFIX);
    if (std::rename(path.c_str(), started.c_str()) != 0) {
        report(severity::error, "expdeployd: cannot rename " + path + " to " + started + ": " +
                                    std::strerror(errno) + "; it will not be deployed again while the daemon runs");
        memory.deployed.insert_or_assign(std::string(name),
                                         scan_memory::not_renamed{entry.d_ino, true});
    }
}

}  // namespace

void check_files(scan_memory& memory, const deploy_settings& settings) {
    memory.commands.reap();
    DIR* listing = opendir(settings.drop_dir.c_str());
    if (listing == nullptr) {
        report(severity::error, std::string("Dossier toflash non trouvable: ") + std::strerror(errno));
        std::exit(1);
    }
    std::string path;
    for (;;) {
        // A read error ends the listing as its end does; the next scan starts afresh.
        errno = 0;
        const dirent* entry = readdir(listing);
        if (entry == nullptr) break;
        if (entry->d_type != DT_REG) continue;
        if (std::strstr(entry->d_name, STARTED_SUFFIX.data()) != nullptr) continue;
        // No new description once a stop has been asked for.
        if (stop_requested()) break;
        handle_entry(memory, settings, dirfd(listing), *entry, path);
    }
    closedir(listing);
    forget_unseen(memory.deployed);
    forget_unseen(memory.refused);
    forget_unseen(memory.held);
    forget_unseen(memory.editor_files);
    forget_unseen(memory.waiting);
}

void run_scans(const deploy_settings& settings) {
    scan_memory memory;
    while (!stop_requested()) {
        check_files(memory, settings);
        pause_for(settings.scan_interval_seconds);
    }
    report(severity::warning, std::string("expdeployd: stopped on ") + stop_signal_name() + "; running playbooks go on");
    std::exit(0);
}

void set_up_daemon() {
    // Line-buffered even into a file, so every message is out before a child starts.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // A push whose ssh exits without reading its input must not end the daemon.
    std::signal(SIGPIPE, SIG_IGN);
    install_stop_handlers();
}

void run_daemon(const deploy_settings& settings) {
    set_up_daemon();
    lock_drop_dir(settings.drop_dir);
    run_scans(settings);
}

}  // namespace expdeployd
