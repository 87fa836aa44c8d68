// expq: lists the descriptions in the drop folder as the daemon sees them,
// how each deployed one went as the daemon's record tells it, and the ones
// that clash; or follows one experiment to its end.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/quote.hpp"
#include "deploy/settings.hpp"
#include "expq/folder.hpp"
#include "expq/follow.hpp"
#include "expq/listing.hpp"
#include "expq/owners.hpp"
#include "expq/queue.hpp"
#include "expq/queue_record.hpp"
#include "record/path.hpp"
#include "record/reader.hpp"
#include "watcher/daemon_place.hpp"
#include "watcher/run_info.hpp"

namespace {

using namespace expdeployd;

constexpr int status_ok = 0;
constexpr int status_clash = 1;
constexpr int status_usage = 2;

const char short_usage[] =
    "usage: expq [--json] [--mine | --user NAME] [--all] [FOLDERS]\n"
    "       expq --follow|--wait ENTRY|ID [FOLDERS]\n"
    "FOLDERS: [--drop-dir DIR] [--log-dir DIR] [--state-dir DIR] [--run-dir DIR]\n";

const char usage[] =
    "\n"
    "Lists the experiment descriptions in the drop folder as expdeployd sees them, sorted by\n"
    "start time: waiting, due, held (due, but waiting for another experiment's hosts),\n"
    "settling (changed too recently to be read yet), refused (with the reasons), started\n"
    "(with its compile, pushes and how its playbook stands, from the daemon's record) or\n"
    "withdrawn; each with its owner; and the ones that clash: the same host in overlapping\n"
    "windows, or an id another one already uses. Started and withdrawn ones older than a day\n"
    "that no longer run are left out.\n"
    "\n"
    "      --json              one JSON array, one object per description\n"
    "      --mine              only my descriptions\n"
    "      --user NAME         only the descriptions of the user NAME\n"
    "      --all               also the started and withdrawn ones older than a day\n"
    "      --follow ENTRY|ID   print the experiment's log as it grows until its playbook ends,\n"
    "                          then exit with the playbook's status (1 for a signal)\n"
    "      --wait ENTRY|ID     wait for the same end, printing nothing\n"
    "  -d, --drop-dir DIR      the drop folder (the running daemon's, else ./toflash/)\n"
    "  -l, --log-dir DIR       the experiments' logs (the running daemon's, else ./logs/)\n"
    "      --state-dir DIR     the folder of the daemon's record (the running daemon's, else\n"
    "                          /var/lib/expdeployd/)\n"
    "      --run-dir DIR       where the running daemon tells its folders (/run/expdeployd/)\n"
    "  -h, --help              print this help and exit\n"
    "  -V, --version           print the version and exit\n"
    "\n"
    "Exit status: 0, 1 when a clash or a refused description is listed, 2 on a usage error\n"
    "or when the drop folder cannot be read. With --follow or --wait: the playbook's exit\n"
    "status, 1 when it ended by a signal, with no end recorded or without a playbook, or\n"
    "when the description is refused or left the queue; 2 when nothing of that name or id\n"
    "is found; 130 at Ctrl-C.\n";

int usage_error(const std::string& message) {
    std::fprintf(stderr, "expq: %s\n%s  (expq --help tells more)\n", escape_unprintable(message).c_str(), short_usage);
    return status_usage;
}

void say(const std::string& line) { std::fprintf(stderr, "expq: %s\n", line.c_str()); }

// The daemon that watches the drop folder runs with --exclusive-nodes, as its run folder tells.
bool holds_due_ones(const std::string& run_dir, pid_t watcher) {
    const std::optional<run_info> info = read_run_info(run_dir);
    return info && info->pid == watcher && info->exclusive_nodes;
}

}  // namespace

int main(int argc, char** argv) {
    enum { opt_json = 256, opt_state_dir, opt_run_dir, opt_mine, opt_user, opt_all, opt_follow, opt_wait };
    const option long_options[] = {
        {"json", no_argument, nullptr, opt_json},
        {"drop-dir", required_argument, nullptr, 'd'},
        {"log-dir", required_argument, nullptr, 'l'},
        {"state-dir", required_argument, nullptr, opt_state_dir},
        {"run-dir", required_argument, nullptr, opt_run_dir},
        {"mine", no_argument, nullptr, opt_mine},
        {"user", required_argument, nullptr, opt_user},
        {"all", no_argument, nullptr, opt_all},
        {"follow", required_argument, nullptr, opt_follow},
        {"wait", required_argument, nullptr, opt_wait},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    std::optional<std::string> drop_dir, log_dir, state_dir, follow_target;
    std::string run_dir(RUN_DIR);
    bool json = false, print_log = true;
    entry_filter filter;
    bool mine = false;
    std::optional<std::string> user;
    opterr = 0;
    for (int id; (id = getopt_long(argc, argv, "+d:l:hV", long_options, nullptr)) != -1;) {
        switch (id) {
            case opt_json:
                json = true;
                break;
            case 'd':
                drop_dir = optarg;
                break;
            case 'l':
                log_dir = optarg;
                break;
            case opt_state_dir:
                state_dir = optarg;
                break;
            case opt_run_dir:
                run_dir = optarg;
                break;
            case opt_mine:
                mine = true;
                break;
            case opt_user:
                user = optarg;
                break;
            case opt_all:
                filter.all = true;
                break;
            case opt_follow:
            case opt_wait:
                if (follow_target) return usage_error("--follow and --wait name one experiment, once");
                follow_target = optarg;
                print_log = id == opt_follow;
                break;
            case 'h':
                std::fputs(short_usage, stdout);
                std::fputs(usage, stdout);
                return status_ok;
            case 'V':
                std::puts("expq " EXPDEPLOYD_VERSION);
                return status_ok;
            default:
                return usage_error(std::string(argv[optind - 1]) + ": " +
                                   (id == ':' ? "missing value" : "unknown option"));
        }
    }
    if (optind < argc) return usage_error(std::string("unexpected argument ") + argv[optind]);
    if (mine && user) return usage_error("--mine and --user together");
    if (follow_target && (json || mine || user || filter.all))
        return usage_error("--follow and --wait take no --json, --mine, --user or --all");
    if (mine) filter.owner = getuid();
    if (user) {
        filter.owner = user_id(*user);
        if (!filter.owner) return usage_error("--user: no user " + *user);
    }

    const daemon_place place = find_daemon_place(drop_dir, log_dir, state_dir, run_dir);
    if (follow_target) return follow({*follow_target, print_log, place});

    const std::time_t now = std::time(nullptr);
    const std::optional<pid_t> watcher = watching_daemon(place.drop_dir);
    if (!watcher) say(escape_unprintable(no_daemon_text(place.drop_dir)));
    record_reader reader(record_path(place.state_dir));
    std::string problem;
    const queue_record record =
        queue_record::load(reader, filter.all ? std::nullopt : std::optional<std::time_t>(now - LISTED_FOR_SECONDS), problem);
    if (!record.readable())
        say(escape_unprintable(problem) + "; the listing shows what the drop folder holds, without it");
    std::vector<queue_entry> entries;
    if (!read_queue({place.drop_dir, SETTLE_SECONDS, &record}, now, entries)) {
        say("cannot list the drop folder " + escape_unprintable(place.drop_dir) + ": " + std::strerror(errno));
        return status_usage;
    }
    if (watcher && holds_due_ones(place.run_dir, *watcher)) mark_held(entries, now);
    mark_clashes(entries);
    std::vector<queue_entry> listed;
    for (queue_entry& item : entries)
        if (is_listed(item, filter, now)) listed.push_back(std::move(item));
    const std::string out =
        json ? listing_json(listed) : listing_text(listed, now, {place.drop_dir, watcher.has_value()});
    std::fwrite(out.data(), 1, out.size(), stdout);
    for (const queue_entry& item : listed)
        if (!item.clashes.empty() || item.state == queue_state::refused) return status_clash;
    return status_ok;
}
