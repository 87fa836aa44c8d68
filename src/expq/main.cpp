// expq: lists the descriptions in the drop folder as the daemon sees them,
// how each deployed one went as the daemon's record tells it, and the ones
// that clash; or follows one experiment to its end.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/quote.hpp"
#include "base/settings.hpp"
#include "base/whole_file.hpp"
#include "bed/bed_view.hpp"
#include "bed/daemon_place.hpp"
#include "bed/folder.hpp"
#include "bed/listing.hpp"
#include "bed/nodes.hpp"
#include "bed/owners.hpp"
#include "bed/queue.hpp"
#include "bed/run_info.hpp"
#include "bed/drain.hpp"
#include "bed/timeline.hpp"
#include "experiment/schedule.hpp"
#include "expq/follow.hpp"
#include "record/path.hpp"
#include "record/reader.hpp"

namespace {

using namespace expdeployd;

// status_clash also stands for a refused description, and status_usage also for a drop folder that
// cannot be listed or a page that cannot be written. Under --follow and --wait the status comes
// from follow instead, where 1 and 2 have other meanings.
constexpr int status_ok = 0;
constexpr int status_clash = 1;
constexpr int status_usage = 2;

// Printed both at the head of --help and after a usage error, hence kept apart from the long text.
const char short_usage[] =
    "usage: expq [--json] [--mine | --user NAME] [--all] [FOLDERS]\n"
    "       expq --timeline [--from TIME] [--to TIME] | --html [FILE] | --nodes [--json] [FOLDERS]\n"
    "       expq --follow|--wait ENTRY|ID [FOLDERS]\n"
    "FOLDERS: [--drop-dir DIR] [--log-dir DIR] [--state-dir DIR] [--run-dir DIR]\n"
    "         [--nodes-file FILE]\n";

// Begins with an empty line because --help prints it straight after short_usage.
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
    "      --timeline          a chart of the bookings, a row per host, time across, that fits\n"
    "                          $COLUMNS (80 when unset)\n"
    "      --from TIME, --to TIME  the chart's window: YYYY-MM-DDTHH:MM in local standard time,\n"
    "                          or from now, as -1h, +24h, +3d, +30m (one hour back to 24 h ahead)\n"
    "      --html [FILE]       the bed's status page, one self-contained HTML file (written whole\n"
    "                          to FILE, else printed)\n"
    "      --nodes             each node of the bed's node list and each host booked: what runs\n"
    "                          there, its next booking, its last push, the failures in a row\n"
    "                          and its last playbook; ok, suspect or unknown (not in the list)\n"
    "  -d, --drop-dir DIR      the drop folder (the running daemon's, else ./toflash/)\n"
    "  -l, --log-dir DIR       the experiments' logs (the running daemon's, else ./logs/)\n"
    "      --state-dir DIR     the folder of the daemon's record (the running daemon's, else\n"
    "                          /var/lib/expdeployd/)\n"
    "      --run-dir DIR       where the running daemon tells its folders (/run/expdeployd/)\n"
    "      --nodes-file FILE   the bed's node list (the running daemon's, else\n"
    "                          /etc/expdeployd/nodes)\n"
    "  -h, --help              print this help and exit\n"
    "  -V, --version           print the version and exit\n"
    "\n"
    "Exit status: 0, 1 when a clash or a refused description is listed, 2 on a usage error\n"
    "or when the drop folder cannot be read. With --follow or --wait: the playbook's exit\n"
    "status, 1 when it ended by a signal, with no end recorded or without a playbook, or\n"
    "when the description is refused or left the queue; 2 when nothing of that name or id\n"
    "is found; 130 at Ctrl-C.\n";

// Escapes the message itself, since it often quotes an argument, and returns the status so that a
// caller can print and leave in one statement.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "expq: %s\n%s  (expq --help tells more)\n", escape_unprintable(message).c_str(), short_usage);
    return status_usage;
}

// Prints the line as given, so text from outside must be escaped by the caller. Writing to
// standard error keeps notices out of the listing or JSON on standard output.
void say(const std::string& line) { std::fprintf(stderr, "expq: %s\n", line.c_str()); }

// The daemon that watches the drop folder runs with --exclusive-nodes, as its run folder tells.
// A time of the chart's window: a date as descriptions write it, or a span from now.
std::optional<std::time_t> window_time(const std::string& text, std::time_t now) {
    // A leading sign marks a span: "-1h" gives amount 1 and scale 3600, so now less 3600 seconds.
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        char* end = nullptr;
        const long amount = std::strtol(text.c_str() + 1, &end, 10);
        const std::string unit = end;
        const long scale = unit == "m" ? 60 : unit == "h" ? 3600 : unit == "d" ? 86400 : 0;
        // The order of the tests matters: an unknown unit leaves scale at 0 and must be caught
        // before the division. The last test caps a span at 3650 days in whichever unit, so 3650d
        // or 87600h at most, which keeps the product below from overflowing; a number too large
        // for strtol comes back as LONG_MAX and fails here too.
        if (end == text.c_str() + 1 || scale == 0 || amount > 3650L * 86400 / scale) return std::nullopt;
        return now + (text[0] == '-' ? -1 : 1) * amount * scale;
    }
    // A date as YYYY-MM-DDTHH:MM has 16 characters with the T at index 10; other shapes are turned
    // away before start_time sees them.
    if (text.size() != 16 || text[10] != 'T') return std::nullopt;
    return start_time(text);
}

// atoi gives 0 for text that is no number, so COLUMNS unset, empty, "wide" or "-5" all end in 80,
// while "120" gives 120.
int terminal_width() {
    const char* columns = std::getenv("COLUMNS");
    const int width = columns != nullptr ? std::atoi(columns) : 0;
    return width > 0 ? width : 80;
}

}  // namespace

// Reads the options and refuses combinations that make no sense before looking at any folder. It
// then either hands over to follow, or reads the queue once and prints a single view of it: a
// chart, page or node table, which ends with 0, or the listing, whose status tells of clashes.
int main(int argc, char** argv) {
    // The numbers start at 256, above any character, so an option with only a long form cannot be
    // taken for 'd', 'l', 'h' or 'V' in the switch.
    enum {
        opt_json = 256, opt_state_dir, opt_run_dir, opt_mine, opt_user, opt_all, opt_follow, opt_wait,
        opt_timeline, opt_from, opt_to, opt_html, opt_nodes, opt_nodes_file
    };
    // getopt_long finds the end of the table by its row of zeros, so new options go above that
    // row.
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
        {"timeline", no_argument, nullptr, opt_timeline},
        {"from", required_argument, nullptr, opt_from},
        {"to", required_argument, nullptr, opt_to},
        {"html", optional_argument, nullptr, opt_html},
        {"nodes", no_argument, nullptr, opt_nodes},
        {"nodes-file", required_argument, nullptr, opt_nodes_file},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    // Left empty when not given, so that find_daemon_place can tell a folder named on the command
    // line from one it has to work out.
    std::optional<std::string> drop_dir, log_dir, state_dir, follow_target, nodes_file;
    std::string run_dir(RUN_DIR);
    bool json = false, print_log = true;
    entry_filter filter;
    bool mine = false;
    std::optional<std::string> user;
    enum class view { listing, timeline, html, nodes } shown = view::listing;
    // Counts the view options given, since shown only keeps the last: --nodes --html leaves html
    // in shown but 2 here, which is refused below.
    int views = 0;
    std::optional<std::string> from_text, to_text, html_file;
    // Silences getopt's own messages; usage_error prints them in expq's form.
    opterr = 0;
    // The leading + stops the parsing at the first word that is no option, instead of moving such
    // words to the end. The --html FILE form below relies on this.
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
                // Both options share follow_target, so a second one of either kind is refused
                // rather than replacing the first.
                if (follow_target) return usage_error("--follow and --wait name one experiment, once");
                follow_target = optarg;
                print_log = id == opt_follow;
                break;
            case opt_timeline:
                shown = view::timeline;
                ++views;
                break;
            case opt_from:
                from_text = optarg;
                break;
            case opt_to:
                to_text = optarg;
                break;
            case opt_html:
                shown = view::html;
                ++views;
                // An optional argument is only seen by getopt when joined on, as --html=FILE;
                // otherwise optarg is null and the file is looked for after the loop.
                if (optarg != nullptr) html_file = optarg;
                break;
            case opt_nodes:
                shown = view::nodes;
                ++views;
                break;
            case opt_nodes_file:
                nodes_file = optarg;
                break;
            // Help and version leave at once, so options after them are not looked at.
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
    // --html takes its file as the next word too, as "expq --html FILE".
    if (shown == view::html && !html_file && optind < argc) html_file = argv[optind++];
    if (optind < argc) return usage_error(std::string("unexpected argument ") + argv[optind]);
    // Both set filter.owner, so one would silently win over the other.
    if (mine && user) return usage_error("--mine and --user together");
    if (follow_target && (json || mine || user || filter.all))
        return usage_error("--follow and --wait take no --json, --mine, --user or --all");
    if (views > 1) return usage_error("one of --timeline, --html and --nodes at a time");
    if (views > 0 && follow_target) return usage_error("--follow and --wait show no chart");
    if ((from_text || to_text) && shown != view::timeline && shown != view::html)
        return usage_error("--from and --to set the window of --timeline or --html");
    if (json && (shown == view::timeline || shown == view::html)) return usage_error("--json lists the queue or the nodes");
    if (mine) filter.owner = getuid();
    if (user) {
        filter.owner = user_id(*user);
        // An empty owner would not name anyone to filter by, so an unknown user ends here instead
        // of going on to the listing.
        if (!filter.owner) return usage_error("--user: no user " + *user);
    }

    daemon_place place = find_daemon_place(drop_dir, log_dir, state_dir, run_dir);
    // Set after the folders are found, so that a file named on the command line wins over the one
    // found.
    if (nodes_file) place.nodes_file = *nodes_file;
    // Following needs none of the queue reading below, and its result becomes the exit status
    // unchanged.
    if (follow_target) return follow({*follow_target, print_log, place});

    // Taken once, so that the reading, the filter, the spans of --from and --to and the printed
    // views all measure from the same moment.
    const std::time_t now = std::time(nullptr);
    std::string problem;
    // problem is filled in by the call. It, a missing daemon and a node list problem only cause
    // notices, and the view is still printed; just a folder that could not be listed ends the run.
    queue_reading reading = read_bed_queue(place, now, filter.all, problem);
    const std::optional<pid_t> watcher = reading.watcher;
    if (!watcher) say(escape_unprintable(no_daemon_text(place.drop_dir)));
    if (!problem.empty()) say(escape_unprintable(problem) + "; the listing shows what the drop folder holds, without it");
    if (!reading.nodes_problem.empty())
        say("the node list " + escape_unprintable(reading.nodes_problem) + "; hosts are not checked against it");
    if (!reading.listed) {
        say("cannot list the drop folder " + escape_unprintable(place.drop_dir) + ": " + std::strerror(errno));
        return status_usage;
    }
    std::vector<queue_entry>& entries = reading.entries;
    if (shown != view::listing) {
        time_window window = default_window(now);
        // Unreadable text becomes 0, which the test takes as failure. An end that is not given
        // keeps its default.
        if (from_text && !(window.from = window_time(*from_text, now).value_or(0)))
            return usage_error("--from: '" + *from_text + "' is neither YYYY-MM-DDTHH:MM nor a span such as -1h");
        if (to_text && !(window.to = window_time(*to_text, now).value_or(0)))
            return usage_error("--to: '" + *to_text + "' is neither YYYY-MM-DDTHH:MM nor a span such as +24h");
        // Checked once both ends are settled, because one alone can pass the other's default:
        // --from +3d without --to starts after a window that ends 24 hours ahead.
        if (window.to <= window.from) return usage_error("the window ends before it starts");
        std::vector<queue_entry> listed;
        for (queue_entry& item : entries)
            if (is_listed(item, filter, now)) listed.push_back(std::move(item));
        const std::vector<bed_booking> bookings = bed_bookings_of(listed, place.log_dir);
        std::string out;
        if (shown == view::timeline) out = timeline_text(bookings, window, now, terminal_width(), reading.drains);
        if (shown == view::nodes) {
            std::vector<std::string> hosts;
            // Booked hosts and those of the node list are gathered together, so that recent pushes
            // are also looked up for a node nobody has booked. A host booked twice is added twice.
            for (const bed_booking& booking : bookings) hosts.insert(hosts.end(), booking.hosts.begin(), booking.hosts.end());
            if (reading.nodes)
                for (const listed_node& node : reading.nodes->nodes()) hosts.push_back(node.host);
            // A null pointer tells node_states that there is no node list to compare with.
            std::vector<node_health> nodes = node_states(bookings, recent_pushes_of(place.state_dir, hosts),
                                                         reading.nodes ? &*reading.nodes : nullptr);
            // Drains are laid over the finished states, so this has to come before the nodes are
            // turned into text.
            mark_drained_nodes(nodes, reading.drains);
            out = json ? nodes_json(nodes) : nodes_text(nodes);
        }
        if (shown == view::html) {
            out = bed_page(bookings, window, now, reading.drains);
            // With a file, nothing goes to standard output, and a failed write gives 2; without
            // one, the page is printed below like the other views.
            if (html_file) {
                if (const std::optional<std::string> error = write_whole_file(*html_file, out)) {
                    say(escape_unprintable(*error));
                    return status_usage;
                }
                return status_ok;
            }
        }
        std::fwrite(out.data(), 1, out.size(), stdout);
        // These views end with 0 even when clashing or refused descriptions are among the entries.
        return status_ok;
    }
    std::vector<queue_entry> listed;
    for (queue_entry& item : entries)
        if (is_listed(item, filter, now)) listed.push_back(std::move(item));
    const std::string out =
        json ? listing_json(listed) : listing_text(listed, now, {place.drop_dir, watcher.has_value()});
    std::fwrite(out.data(), 1, out.size(), stdout);
    // Only what was listed counts: under --mine, a refused description of another user leaves the
    // status at 0. The first clash or refusal settles it.
    for (const queue_entry& item : listed)
        if (!item.clashes.empty() || item.state == queue_state::refused) return status_clash;
    return status_ok;
}
