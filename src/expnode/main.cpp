// expnode drain NODE... --reason TEXT | resume NODE... | list: takes nodes
// out of service and back, through the daemon, which asks the kernel who
// asks; lists the nodes out of service from its record.
#include <getopt.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/constants.hpp"
#include "base/quote.hpp"
#include "bed/control_client.hpp"
#include "bed/daemon_place.hpp"
#include "bed/daemon_reach.hpp"
#include "expnode/command.hpp"
#include "record/path.hpp"
#include "record/reader.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
using expnode::status_done;
using expnode::status_not_done;
using expnode::status_usage;

const char usage_line[] =
    "usage: expnode [--wait SECONDS] [--drop-dir DIR] [--run-dir DIR] drain NODE... --reason TEXT | resume NODE... | list";

// Printed by -h after usage_line. The defaults in it are written out by hand: the 30 for --wait is
// the starting value of wait_seconds in main, and the two have to change together.
const char help[] =
    "Takes nodes of the bed out of service and back. A due experiment that books a drained\n"
    "node is held, and deployed at the first scan after the node is resumed; one that runs\n"
    "goes on. Drain and resume are for root and the members of the daemon's operators group\n"
    "(--operators-group, expdeployd-ops by default); list is for everyone.\n"
    "\n"
    "  drain NODE... --reason TEXT  takes the nodes out of service, for the reason given\n"
    "  resume NODE...               puts them back in service\n"
    "  list                         the nodes out of service: since when, by whom and why\n"
    "\n"
    "      --reason TEXT     why the nodes are drained (one line, for drain)\n"
    "      --wait SECONDS    how long to wait for the daemon's answer (30)\n"
    "  -d, --drop-dir DIR    the drop folder (the running daemon's, else ./toflash/)\n"
    "      --state-dir DIR   the daemon's record, for list (the running daemon's, else /var/lib/expdeployd/)\n"
    "      --run-dir DIR     where the daemon tells its folders and takes requests (/run/expdeployd/)\n"
    "  -h, --help            print this help and exit\n"
    "  -V, --version         print the version and exit\n"
    "\n"
    "Exit status: 0 when every node named was drained or resumed (or the list was read), 1 when\n"
    "something was refused or not found, or no daemon answered, 2 on a usage error.\n";

// Hands back the status so that main can report and leave in one return statement.
int usage_error(const std::string& why) {
    std::fprintf(stderr, "expnode: %s\n%s  (expnode --help tells more)\n", why.c_str(), usage_line);
    return status_usage;
}

// Reads the record itself instead of asking the daemon, so the list can be had while none runs. A
// record that does not exist counts as one without drains and gives status_done; one that is there
// but cannot be read gives status_not_done.
int list_drains(const expdeployd::daemon_place& place) {
    expdeployd::record_reader reader(expdeployd::record_path(place.state_dir));
    if (reader.status() == expdeployd::record_reader::state::missing) {
        std::fputs(expnode::list_text({}).c_str(), stdout);
        return status_done;
    }
    const auto drains = reader.drained_nodes();
    if (!drains) {
        std::fprintf(stderr, "expnode: the record in %s cannot be read: %s\n", place.state_dir.c_str(),
                     expdeployd::escape_unprintable(reader.error()).c_str());
        return status_not_done;
    }
    std::fputs(expnode::list_text(*drains).c_str(), stdout);
    return status_done;
}

// First settles whether a daemon watches the drop folder and whether it has told its run folder,
// then sends the request, so that each failure gets a message of its own.
int ask_daemon(const expdeployd::daemon_place& place, const expnode::command& asked, long wait_seconds) {
    // One deadline covers both the polling below and the wait for the answer: with --wait 30 and 4
    // s spent polling, 26 s are left for the answer. The steady clock keeps a change of the system
    // time from moving it.
    const auto deadline = clock_type::now() + std::chrono::seconds(wait_seconds);
    expdeployd::daemon_reach reach = expdeployd::reach_daemon(place);
    // A daemon that has just started holds the folder's lock a moment before
    // it tells its run folder: it is given the time to, 10 s at most.
    const auto told_by = std::min(deadline, clock_type::now() + std::chrono::seconds(10));
    // The loop goes on just while a watcher is there that has not told its folder. With no daemon
    // at all it ends at once, and with --wait 0 its body does not run.
    while (reach.watcher && !reach.told && clock_type::now() < told_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        reach = expdeployd::reach_daemon(place);
    }
    if (!reach.watcher) {
        std::fprintf(stderr, "expnode: %s; nothing was changed\n",
                     expdeployd::escape_unprintable(expdeployd::no_daemon_text(place.drop_dir)).c_str());
        return status_not_done;
    }
    // The watcher is known to be set from here on, which the message relies on when it prints the
    // pid.
    if (!reach.told) {
        std::fprintf(stderr, "expnode: the daemon that watches %s (pid %d) takes no requests at %s; give its --run-dir\n",
                     expdeployd::escape_unprintable(place.drop_dir).c_str(), static_cast<int>(*reach.watcher),
                     expdeployd::escape_unprintable(place.run_dir).c_str());
        return status_not_done;
    }
    std::string error;
    const std::optional<std::string> answer =
        expdeployd::ask_daemon(expdeployd::control_socket_path(place), expnode::request_line(asked), deadline, error);
    if (!answer) {
        std::fprintf(stderr, "expnode: %s\n", expdeployd::escape_unprintable(error).c_str());
        return status_not_done;
    }
    const int status = expnode::exit_status(*answer);
    // The answer goes whole to one stream: a single line that is neither drained nor resumed sends
    // all of it to standard error.
    std::fputs(answer->c_str(), status == status_done ? stdout : stderr);
    return status;
}

}  // namespace

// Reads the options, then has the words checked, and looks for the daemon's folders only after
// that, so a usage error ends with status 2 before the record or the daemon is touched.
int main(int argc, char** argv) {
    // Numbers from 256 up lie above any character value, so the options without a short form
    // cannot collide with 'd', 'h' or 'V' in the switch.
    enum { opt_wait = 256, opt_run_dir, opt_state_dir, opt_reason };
    const option long_options[] = {
        {"reason", required_argument, nullptr, opt_reason},
        {"wait", required_argument, nullptr, opt_wait},
        {"drop-dir", required_argument, nullptr, 'd'},
        {"state-dir", required_argument, nullptr, opt_state_dir},
        {"run-dir", required_argument, nullptr, opt_run_dir},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    // These stay empty when their option is not given, so that read_command and find_daemon_place
    // can tell that from a value given.
    std::optional<std::string> drop_dir, state_dir, reason;
    std::string run_dir(expdeployd::RUN_DIR);
    long wait_seconds = 30;
    // Silences getopt's own messages; the default case below reports the error in expnode's form
    // instead.
    opterr = 0;
    // GNU getopt_long by default moves the words that are no options behind the options, so
    // --reason may come after the nodes. When the loop ends, optind is the index of the first such
    // word.
    for (int id; (id = getopt_long(argc, argv, "d:hV", long_options, nullptr)) != -1;) {
        switch (id) {
            case opt_reason:
                reason = optarg;
                break;
            case opt_wait: {
                char* end = nullptr;
                wait_seconds = std::strtol(optarg, &end, 10);
                // The first test is needed because strtol leaves end at the terminator for an
                // empty text, which would pass as 0. In "5s" end stops at the s. A number too
                // large for long comes back as the largest long, so the upper bound catches it
                // too.
                if (*optarg == '\0' || *end != '\0' || wait_seconds < 0 || wait_seconds > 86400)
                    return usage_error(std::string("--wait: '") + optarg + "' is out of range (whole seconds, 0 to 86400)");
                break;
            }
            case 'd':
                drop_dir = optarg;
                break;
            case opt_state_dir:
                state_dir = optarg;
                break;
            case opt_run_dir:
                run_dir = optarg;
                break;
            case 'h':
                std::printf("%s\n%s", usage_line, help);
                return status_done;
            case 'V':
                std::puts("expnode " EXPDEPLOYD_VERSION);
                return status_done;
            default:
                return usage_error(std::string(argv[optind - 1]) + ": " + (id == ':' ? "missing value" : "unknown option"));
        }
    }
    // What is left after the options: the verb, then the nodes. It may be empty, which
    // read_command turns down.
    const std::vector<std::string> words(argv + optind, argv + argc);
    std::string error;
    const std::optional<expnode::command> asked = expnode::read_command(words, reason, error);
    if (!asked) return usage_error(error);
    const expdeployd::daemon_place place = expdeployd::find_daemon_place(drop_dir, std::nullopt, state_dir, run_dir);
    if (asked->what == expnode::verb::list) return list_drains(place);
    // read_command lets three verbs through and list has been dealt with, so this is a drain or a
    // resume, as request_line expects.
    return ask_daemon(place, *asked, wait_seconds);
}
