// expcancel ENTRY|ID...: withdraws a waiting experiment from the drop folder
// or stops a running one, for its owner; the daemon does it, having asked
// the kernel who asks.
#include <getopt.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/constants.hpp"
#include "base/settings.hpp"
#include "bed/control_client.hpp"
#include "bed/daemon_place.hpp"
#include "bed/daemon_reach.hpp"
#include "bed/run_info.hpp"
#include "expcancel/request.hpp"
#include "record/path.hpp"
#include "record/reader.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
using expcancel::status_done;
using expcancel::status_not_done;
using expcancel::status_usage;

// The default of 30 s and the exit statuses are written out by hand here, so they have to change
// together with wait_seconds in main and the status constants in request.hpp.
const char usage[] =
    "usage: expcancel [--wait SECONDS] [--drop-dir DIR] [--run-dir DIR] ENTRY|ID...\n"
    "Withdraws a waiting or due experiment from the drop folder (it is moved, whole, into\n"
    "the daemon's STATE_DIR/withdrawn/ and never deployed), or stops a running one as at its\n"
    "booked end. ENTRY is one name in the drop folder, never a path (NAME.started for the\n"
    "experiment deployed from that file); ID is an experiment id, which names the running\n"
    "experiment and every waiting description of that id. Only the owner of a description,\n"
    "or root, may cancel it.\n"
    "\n"
    "      --wait SECONDS    how long to wait for the daemon's answer and for a stopped\n"
    "                        experiment's end (30)\n"
    "  -d, --drop-dir DIR    the drop folder (the running daemon's, else ./toflash/)\n"
    "      --run-dir DIR     where the daemon tells its folders and takes requests (/run/expdeployd/)\n"
    "  -h, --help            print this help and exit\n"
    "  -V, --version         print the version and exit\n"
    "\n"
    "Exit status: 0 when everything named was withdrawn or stopped, 1 when something was\n"
    "refused, not found or not ended in time, or no daemon watches the folder, 2 on a usage error.\n";

// Each line as it comes, also into a pipe: a stop may be waited for a while after it.
void say(std::FILE* stream, const std::string& line) {
    // The line goes in through "%s", so a percent sign in an entry name is printed and not read as
    // a conversion.
    std::fprintf(stream, "%s\n", line.c_str());
    std::fflush(stream);
}

// True once the record holds no running playbook of exp_id, and its newest
// deployment (which may be cancelled while under way) has ended.
bool ended_in_record(const std::string& state_dir, std::int32_t exp_id) {
    // Opened anew on each call, since main polls this function and has to see what the daemon has
    // written since the last look.
    expdeployd::record_reader reader(expdeployd::record_path(state_dir));
    const auto deployments = reader.deployments();
    // With no list of deployments to judge by, the answer is "not ended": main goes on waiting
    // until its deadline instead of announcing an end that it did not see.
    if (!deployments) return false;
    bool newest = true;
    for (const expdeployd::deployment_view& view : *deployments) {
        if (view.started.exp_id != exp_id) continue;
        // An unfinished playbook counts in whichever deployment of the id it is found. The next
        // test can fail only for the first one met, as exchange clears newest there, so an older
        // deployment without an end does not hold up the answer.
        if (view.playbook && !view.playbook->end) return false;
        if (std::exchange(newest, false) && !view.ended) return false;
    }
    return true;
}

}  // namespace

// Reads the options, finds a daemon that both watches the folder and takes requests, then sends
// one request per name and waits out a stop before it sends the next. Until a daemon is found a
// failure ends the program at once; from then on it is noted in all and the next name is still
// tried.
int main(int argc, char** argv) {
    // Options with no short form are numbered from 256, above the value of any character, so that
    // they cannot be taken for a short option's letter.
    enum { opt_wait = 256, opt_run_dir };
    const option long_options[] = {
        {"wait", required_argument, nullptr, opt_wait},
        {"drop-dir", required_argument, nullptr, 'd'},
        {"run-dir", required_argument, nullptr, opt_run_dir},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    std::optional<std::string> drop_dir;
    std::string run_dir(expdeployd::RUN_DIR);
    long wait_seconds = 30;
    opterr = 0;
    // The leading "+" ends the options at the first argument that is none, so they must come
    // before the names: in "expcancel 7 --wait 5" all three arguments are names. After the loop
    // optind is the index of the first name.
    for (int id; (id = getopt_long(argc, argv, "+d:hV", long_options, nullptr)) != -1;) {
        switch (id) {
            case opt_wait: {
                char* end = nullptr;
                wait_seconds = std::strtol(optarg, &end, 10);
                // Empty text needs its own test, because strtol then stops at the end of the
                // string just as after a good number. "12x" is caught by the x left over, and a
                // number too large for a long comes back as the largest long, well over 86400.
                if (*optarg == '\0' || *end != '\0' || wait_seconds < 0 || wait_seconds > 86400) {
                    std::fprintf(stderr, "expcancel: --wait: '%s' is out of range (whole seconds, 0 to 86400)\n", optarg);
                    return status_usage;
                }
                break;
            }
            case 'd':
                drop_dir = optarg;
                break;
            case opt_run_dir:
                run_dir = optarg;
                break;
            case 'h':
                std::fputs(usage, stdout);
                return status_done;
            case 'V':
                std::puts("expcancel " EXPDEPLOYD_VERSION);
                return status_done;
            default:
                std::fprintf(stderr, "expcancel: %s: %s\n", argv[optind - 1], id == ':' ? "missing value" : "unknown option");
                std::fputs("usage: expcancel [--wait SECONDS] [--drop-dir DIR] [--run-dir DIR] ENTRY|ID...  "
                           "(expcancel --help tells more)\n",
                           stderr);
                return status_usage;
        }
    }
    if (optind == argc) {
        std::fputs("expcancel: nothing to cancel\nusage: expcancel [--wait SECONDS] [--drop-dir DIR] [--run-dir DIR] "
                   "ENTRY|ID...  (expcancel --help tells more)\n",
                   stderr);
        return status_usage;
    }
    const expdeployd::daemon_place place = expdeployd::find_daemon_place(drop_dir, std::nullopt, std::nullopt, run_dir);
    expdeployd::daemon_reach reach = expdeployd::reach_daemon(place);
    if (!reach.watcher) {
        say(stderr, "expcancel: " + expcancel::shown(expdeployd::no_daemon_text(place.drop_dir)) + "; nothing was cancelled");
        return status_not_done;
    }
    // One deadline covers the wait for the daemon, its answers and the ends of stopped
    // experiments. With --wait 30, when the first experiment takes 25 s to end, the names after it
    // share the remaining 5 s.
    const auto deadline = clock_type::now() + std::chrono::seconds(wait_seconds);
    // A daemon that has just started holds the folder's lock a moment before
    // it tells its run folder: it is given the time to, 10 s at most.
    const auto told_by = std::min(deadline, clock_type::now() + std::chrono::seconds(10));
    while (!reach.told && clock_type::now() < told_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        reach = expdeployd::reach_daemon(place);
    }
    // Tested again because the daemon may have gone during the wait. Past this point reach.watcher
    // holds a pid, which the next message reads.
    if (!reach.watcher) {
        say(stderr, "expcancel: " + expcancel::shown(expdeployd::no_daemon_text(place.drop_dir)) + "; nothing was cancelled");
        return status_not_done;
    }
    if (!reach.told) {
        say(stderr, "expcancel: the daemon that watches " + expcancel::shown(place.drop_dir) + " (pid " +
                        std::to_string(*reach.watcher) + ") takes no requests at " + expcancel::shown(run_dir) +
                        "; give its --run-dir");
        return status_not_done;
    }
    const std::string socket_path = expdeployd::control_socket_path(place);
    std::vector<expcancel::answer_line> all;
    // Kept apart from all, because exit_status counts a "stopping" line as done even when the end
    // was not seen in time.
    bool every_stop_ended = true;
    for (int i = optind; i < argc; ++i) {
        // The request is one line: a line break would make the rest of the
        // argument a request of its own.
        if (std::strchr(argv[i], '\n') != nullptr) {
            const std::string why = "not found " + expcancel::shown(argv[i]) + ": an entry name or id holds no line break";
            say(stderr, why);
            all.push_back({expcancel::outcome::not_found, why, std::nullopt});
            continue;
        }
        std::string error;
        const std::optional<std::string> answer =
            expdeployd::ask_daemon(socket_path, "cancel " + std::string(argv[i]) + "\n", deadline, error);
        if (!answer) {
            say(stderr, "expcancel: " + expcancel::shown(argv[i]) + ": " + expcancel::shown(error));
            all.push_back({expcancel::outcome::unknown, error, std::nullopt});
            continue;
        }
        // One answer can hold several lines, as an id names the running experiment and its waiting
        // descriptions alike.
        for (expcancel::answer_line& line : expcancel::read_answer(*answer)) {
            const bool done = line.what == expcancel::outcome::withdrawn || line.what == expcancel::outcome::stopping;
            say(done ? stdout : stderr, expcancel::shown(line.text));
            if (line.stopping) {
                while (!ended_in_record(place.state_dir, *line.stopping) && clock_type::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                // Looks once more after the loop, so that an end recorded during the last sleep of
                // 200 ms still counts, even just past the deadline.
                if (ended_in_record(place.state_dir, *line.stopping)) {
                    say(stdout, "stopped experiment " + std::to_string(*line.stopping));
                } else {
                    every_stop_ended = false;
                    say(stderr, "expcancel: experiment " + std::to_string(*line.stopping) + " is still ending after " +
                                    std::to_string(wait_seconds) + " s");
                }
            }
            all.push_back(std::move(line));
        }
    }
    return expcancel::exit_status(all, every_stop_ended);
}
