#include "scan.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "config/constants.hpp"
#include "deploy/deploy.hpp"
#include "deploy/refusal.hpp"
#include "experiment/reader.hpp"
#include "instance_lock.hpp"
#include "report.hpp"

namespace expdeployd {

namespace {

std::string join(const std::vector<std::string>& reasons) {
    std::string text;
    for (const std::string& reason : reasons) {
        if (!text.empty()) text += "; ";
        text += reason;
    }
    return text;
}

// True when the description at path is first seen under this name, or has
// changed since it was last reported in reports.
bool first_report(std::map<std::string, scan_memory::reported, std::less<>>& reports,
                  const std::string& name, const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    const std::int64_t mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    const auto known = reports.find(name);
    if (known != reports.end() && known->second.size == st.st_size && known->second.mtime_ns == mtime_ns) {
        known->second.seen = true;
        return false;
    }
    reports.insert_or_assign(name, scan_memory::reported{st.st_size, mtime_ns, true});
    return true;
}

// Reports a refused description when it is first seen and again only after
// the file has changed.
void report_refusal(scan_memory& memory, const std::string& name, const std::string& path,
                    const std::vector<std::string>& reasons) {
    if (first_report(memory.refused, name, path))
        report(severity::warning, "expdeployd: " + path + ": refused, not deployed: " + join(reasons));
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

void handle_entry(scan_memory& memory, const deploy_settings& settings, const dirent& entry,
                  std::string& path) {
    const std::string_view name = entry.d_name;
    path.assign(settings.drop_dir);
    path.append(name);
    if (name.size() > MAX_DESCRIPTION_NAME) {
        report_refusal(memory, std::string(name), path,
                       {"its name is longer than " + std::to_string(MAX_DESCRIPTION_NAME) +
                        " bytes, so it could not be marked started"});
        return;
    }
    if (const auto done = memory.deployed.find(name);
        done != memory.deployed.end() && done->second.inode == entry.d_ino) {
        done->second.seen = true;
        return;
    }

    file_identity read_from;
    const exp_ptr exp = read_file(path, &read_from);
    if (!exp) return;
    const std::vector<std::string> reasons = refusal_reasons(*exp);
    if (!reasons.empty()) {
        report_refusal(memory, std::string(name), path, reasons);
        return;
    }
    std::string failure;
    const int answer = process_exp(*exp, memory.commands, settings, &failure);
    if (answer == INVENTORY_FAILED && first_report(memory.held, std::string(name), path))
        report(severity::error, "expdeployd: " + failure);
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
        handle_entry(memory, settings, *entry, path);
    }
    closedir(listing);
    forget_unseen(memory.deployed);
    forget_unseen(memory.refused);
    forget_unseen(memory.held);
}

void pause_for(int seconds) {
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += seconds;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

void run_scans(const deploy_settings& settings) {
    scan_memory memory;
    for (;;) {
        check_files(memory, settings);
        pause_for(settings.scan_interval_seconds);
    }
}

void set_up_daemon() {
    // Line-buffered even into a file, so every message is out before a child starts.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // A push whose ssh exits without reading its input must not end the daemon.
    std::signal(SIGPIPE, SIG_IGN);
}

void run_daemon(const deploy_settings& settings) {
    set_up_daemon();
    lock_drop_dir(settings.drop_dir);
    run_scans(settings);
}

}  // namespace expdeployd
