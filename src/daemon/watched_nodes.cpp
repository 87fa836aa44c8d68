/*
 * Keeps the node list in step with its file, which each call looks at with stat and reads only
 * when its version differs from the last. A missing file drops the list; one that cannot be looked
 * at or read leaves the old list in force. The problem text is kept so that a lasting failure is
 * reported once, and the result tells whether the held list became another.
 */
#include "daemon/watched_nodes.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/plural.hpp"
#include "base/report.hpp"

namespace expdeployd {

namespace {

void report_list(const site_nodes& list, const std::string& path) {
    for (const node_list_fault& fault : list.faults())
        report(severity::warning, "expdeployd: " + path + ":" + std::to_string(fault.line) + ": " + fault.text +
                                      "; the line is left out");
    if (!checks_hosts(list)) {
        report(severity::warning, "expdeployd: the node list " + path + " names no node; hosts are not checked against it");
        return;
    }
    report(severity::info, "expdeployd: the node list " + path + " names " +
                               counted(static_cast<long>(list.nodes().size()), "node", "nodes") +
                               "; a due experiment on any other host is refused");
}

}  // namespace

bool refresh_nodes(watched_nodes& watched, const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        const int error = errno;
        // Forgotten on any failure here, so that a file that comes back unchanged is read again.
        watched.version.reset();
        if (error == ENOENT) {
            const bool had = watched.list.has_value();
            // No list was held and no problem stood, so a site without a list stays quiet at each
            // scan.
            if (!had && watched.problem.empty()) return false;
            watched.list.reset();
            watched.problem.clear();
            if (had)
                report(severity::warning, "expdeployd: the node list " + path +
                                              " is gone; hosts are no longer checked against a list");
            return had;
        }
        const std::string problem = path + ": " + std::strerror(error);
        if (problem != watched.problem)
            report(severity::error, "expdeployd: the node list " + problem +
                                        (watched.list ? "; the list read before is kept" : "; hosts are not checked against one"));
        watched.problem = problem;
        return false;
    }
    const file_version now = version_of(st);
    if (watched.version && *watched.version == now) return false;
    // Taken before the read: if the file changes in between, the next look finds another version
    // and reads it again.
    watched.version = now;
    std::string problem;
    std::optional<site_nodes> read = read_node_list(path, problem);
    if (!read) {
        if (problem.empty()) problem = path + ": " + std::strerror(ENOENT);  // gone between the look and the read
        // A file that changed gets looked at again at the next scan.
        watched.version.reset();
        if (problem != watched.problem)
            report(severity::error, "expdeployd: the node list " + problem +
                                        (watched.list ? "; the list read before is kept" : "; hosts are not checked against one"));
        watched.problem = problem;
        return false;
    }
    watched.problem.clear();
    const bool had = watched.list.has_value();
    report_list(*read, path);
    if (!checks_hosts(*read)) {
        // The version stays, so a file that names no node is warned of once per change, not at
        // each scan.
        watched.list.reset();
        return had;
    }
    // Compared before the move below gives read away. A file rewritten with an equal list is
    // reported again, but the result is false.
    const bool changed = !had || !(*watched.list == *read);
    watched.list = std::move(read);
    return changed;
}

}  // namespace expdeployd
