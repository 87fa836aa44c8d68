/*
 * Reads the command line into deploy_settings and writes the texts that describe those settings:
 * the help, the usage hint and the start line. parse_options lets getopt_long split the arguments
 * and gives each value to apply, which checks it and stores it or answers an error message.
 * complete_settings then makes paths absolute and checks the deploy account, and start_line
 * expects settings that have been through it. The option ids tie the getopt tables, apply and the
 * list of shown options together, so a new option has to be added in each place that concerns it.
 */
#include "daemon/options.hpp"

#include <getopt.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/constants.hpp"
#include "runs/log_sink.hpp"

namespace expdeployd {

namespace {

// Options with a short form use its letter as their id, so getopt_long gives the same id for both
// forms. The long-only ones start at 256, above every character code, and so cannot collide with a
// letter or with the '?' and ':' that getopt_long returns for errors.
enum option_id : int {
    opt_drop_dir = 'd',
    opt_files_root = 'f',
    opt_playbook = 'p',
    opt_inventory_dir = 'i',
    opt_deploy_user = 'u',
    opt_node_user = 'n',
    opt_scan_interval = 's',
    opt_settle_time = 'w',
    opt_help = 'h',
    opt_version = 'V',
    opt_push_fanout = 256,
    opt_push_timeout,
    opt_compile_timeout,
    opt_log_dir,
    opt_log_limit,
    opt_state_dir,
    opt_end_grace,
    opt_run_dir,
    opt_exclusive_nodes,
    opt_stop_playbook,
    opt_metrics_file,
    opt_status_page,
    opt_notify_command,
    opt_callback_plugins,
    opt_operators_group,
    opt_drain_after,
    opt_nodes_file,
};

// The leading '+' stops reading at the first argument that is no option, instead of reordering
// argv. The ':' after it makes a missing value come back as ':' rather than '?', so the two errors
// can be told apart. A letter followed by ':' takes a value.
constexpr char short_options[] = "+:d:f:p:i:u:n:s:w:hV";

// The null flag pointers make getopt_long return the id in the last column. The closing entry of
// zeros ends getopt's search and also the loops in long_name and is_flag.
const option long_options[] = {
    {"drop-dir", required_argument, nullptr, opt_drop_dir},
    {"files-root", required_argument, nullptr, opt_files_root},
    {"playbook", required_argument, nullptr, opt_playbook},
    {"inventory-dir", required_argument, nullptr, opt_inventory_dir},
    {"deploy-user", required_argument, nullptr, opt_deploy_user},
    {"node-user", required_argument, nullptr, opt_node_user},
    {"scan-interval", required_argument, nullptr, opt_scan_interval},
    {"push-fanout", required_argument, nullptr, opt_push_fanout},
    {"push-timeout", required_argument, nullptr, opt_push_timeout},
    {"compile-timeout", required_argument, nullptr, opt_compile_timeout},
    {"settle-time", required_argument, nullptr, opt_settle_time},
    {"log-dir", required_argument, nullptr, opt_log_dir},
    {"log-limit", required_argument, nullptr, opt_log_limit},
    {"state-dir", required_argument, nullptr, opt_state_dir},
    {"end-grace", required_argument, nullptr, opt_end_grace},
    {"run-dir", required_argument, nullptr, opt_run_dir},
    {"exclusive-nodes", no_argument, nullptr, opt_exclusive_nodes},
    {"stop-playbook", required_argument, nullptr, opt_stop_playbook},
    {"metrics-file", required_argument, nullptr, opt_metrics_file},
    {"status-page", required_argument, nullptr, opt_status_page},
    {"notify-command", required_argument, nullptr, opt_notify_command},
    {"callback-plugins", required_argument, nullptr, opt_callback_plugins},
    {"operators-group", required_argument, nullptr, opt_operators_group},
    {"drain-after", required_argument, nullptr, opt_drain_after},
    {"nodes-file", required_argument, nullptr, opt_nodes_file},
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
};

// Appended to the folder given with --inventory-dir and cut off again by inventory_dir_of, so the
// default path format has to end with exactly this text.
constexpr std::string_view inventory_name = "exp_%d.hosts";
// The error messages and the help text spell this bound out as 86400, so they must change along
// with it.
constexpr long max_seconds = 86400;
// The error message takes this bound from here, but the help text spells it out as 100.
constexpr long max_drain_after = 100;

// The cast drops fractions of a second: 1500 ms would give "1". Values set by the options are
// whole seconds and lose nothing.
std::string seconds_text(std::chrono::milliseconds duration) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

// Messages name an option by its long form even when the short one was typed: a bad value for -s
// is reported under --scan-interval. The single letter is the fallback for an id without a long
// entry.
std::string long_name(int id) {
    for (const option* o = long_options; o->name != nullptr; ++o)
        if (o->val == id) return std::string("--") + o->name;
    return std::string{'-', static_cast<char>(id)};
}

// Reads a whole decimal number from low to high, both included, and answers nothing for other
// text. The bounds must fit an int, since the result is narrowed to one.
std::optional<int> read_int(const char* text, long low, long high) {
    // strtol itself would skip a leading blank and accept a sign, so these are turned away first.
    if (*text == '\0' || *text == ' ' || *text == '+' || *text == '-') return std::nullopt;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an older error would
    // otherwise look like one of this call.
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    // end points past the last digit read, so "12x" fails here because of the 'x' left over.
    if (errno != 0 || *end != '\0' || value < low || value > high) return std::nullopt;
    return static_cast<int>(value);
}

// A size in bytes, or in KiB, MiB or GiB with the suffix K, M or G.
std::optional<std::uint64_t> read_size(const char* text) {
    // Requiring a digit first matters because strtoull accepts a minus sign and would turn "-1"
    // into a huge positive number.
    if (*text < '0' || *text > '9') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0) return std::nullopt;
    std::uint64_t unit = 1;
    // What follows the digits has to match a suffix exactly, in upper case and without a blank:
    // "64M" and "64MiB" pass, "64m" and "64 MiB" do not.
    const std::string_view suffix = end;
    if (suffix == "K" || suffix == "KiB") unit = 1ull << 10;
    else if (suffix == "M" || suffix == "MiB") unit = 1ull << 20;
    else if (suffix == "G" || suffix == "GiB") unit = 1ull << 30;
    else if (!suffix.empty()) return std::nullopt;
    // Dividing the limit instead of multiplying the value keeps the check itself from overflowing.
    // For G the limit is 2^40 / 2^30 = 1024, so "1024G" passes and "1025G" is refused.
    if (value > (1ull << 40) / unit) return std::nullopt;
    const std::uint64_t bytes = value * unit;
    // The lower bound applies to the product: "1K" gives 1024 and passes, while "1023" and "0" are
    // refused.
    if (bytes < 1024) return std::nullopt;
    return bytes;
}

// The folder of the inventories, from their path format.
std::string inventory_dir_of(const std::string& inventory_path_format) {
    // Cuts by length without looking at the text, so the format must end with inventory_name.
    // "/srv/inv/exp_%d.hosts" gives "/srv/inv/", with its slash kept.
    return inventory_path_format.substr(0, inventory_path_format.size() - inventory_name.size());
}

// The paths that other programs are given, made absolute against working_dir.
void make_paths_absolute(deploy_settings& settings, const std::string& working_dir) {
    // The deploy account's programs start in its own home, not in ours.
    const auto absolute = [&](std::string& path) {
        // An empty path means that the setting is off, so it must stay empty rather than become
        // the working folder.
        if (!path.empty() && path.front() != '/') path = with_slash(working_dir) + path;
    };
    // The drop, log, state and run folders, the metrics file and the status page are not in this
    // list and keep the form they were given in.
    absolute(settings.files_root);
    absolute(settings.playbook_path);
    absolute(settings.inventory_path_format);
    absolute(settings.stop_playbook_path);
    absolute(settings.callback_plugins_dir);
    absolute(settings.notify_command);
    absolute(settings.nodes_file);
}

// A size as --log-limit takes it: "64MiB", "1500".
std::string size_value(std::uint64_t bytes) {
    std::string text = size_text(bytes);
    // read_size knows no "bytes" suffix, so such a size is given as the bare number.
    if (text.ends_with(" bytes")) return std::to_string(bytes);
    // Taking out the blank turns "64 MiB" into "64MiB", which read_size accepts. The text must
    // contain a blank, because erase throws when find has found none.
    text.erase(text.find(' '), 1);
    return text;
}

// Each option that the start line shows when it differs from its default,
// with the value it has in settings as the option would give it.
struct shown_option {
    // An option_id, from which the start line gets the option's long name.
    int id;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    std::string (*value)(const deploy_settings& settings);
};

// The order here is the order in the start line, whatever order the options were given in. The
// drop, log and inventory folders have no entry because that line names them in any case. The "on"
// of --exclusive-nodes serves only the comparison with the default, as a flag is shown without its
// value.
const shown_option shown_options[] = {
    {opt_log_limit, [](const deploy_settings& s) { return size_value(s.log_limit); }},
    {opt_state_dir, [](const deploy_settings& s) { return s.state_dir; }},
    {opt_run_dir, [](const deploy_settings& s) { return s.run_dir; }},
    {opt_files_root, [](const deploy_settings& s) { return s.files_root; }},
    {opt_playbook, [](const deploy_settings& s) { return s.playbook_path; }},
    {opt_deploy_user, [](const deploy_settings& s) { return s.deploy_user; }},
    {opt_node_user, [](const deploy_settings& s) { return s.node_user; }},
    {opt_scan_interval, [](const deploy_settings& s) { return std::to_string(s.scan_interval_seconds); }},
    {opt_push_fanout, [](const deploy_settings& s) { return std::to_string(s.push_fanout); }},
    {opt_push_timeout, [](const deploy_settings& s) { return seconds_text(s.push_timeout); }},
    {opt_compile_timeout, [](const deploy_settings& s) { return seconds_text(s.compile_timeout); }},
    {opt_end_grace,
     [](const deploy_settings& s) { return s.end_grace ? std::to_string(s.end_grace->count()) : std::string("none"); }},
    {opt_stop_playbook, [](const deploy_settings& s) { return s.stop_playbook_path; }},
    {opt_settle_time, [](const deploy_settings& s) { return std::to_string(s.settle_seconds); }},
    {opt_exclusive_nodes, [](const deploy_settings& s) { return std::string(s.exclusive_nodes ? "on" : ""); }},
    {opt_metrics_file, [](const deploy_settings& s) { return s.metrics_file; }},
    {opt_notify_command, [](const deploy_settings& s) { return s.notify_command; }},
    {opt_callback_plugins,
     [](const deploy_settings& s) { return s.callback_plugins_dir.empty() ? std::string("none") : s.callback_plugins_dir; }},
    {opt_operators_group, [](const deploy_settings& s) { return s.operators_group; }},
    {opt_drain_after, [](const deploy_settings& s) { return std::to_string(s.drain_after); }},
    {opt_nodes_file, [](const deploy_settings& s) { return s.nodes_file; }},
};

// True for an option that takes no value, such as --exclusive-nodes.
bool is_flag(int id) {
    for (const option* o = long_options; o->name != nullptr; ++o)
        if (o->val == id) return o->has_arg == no_argument;
    return false;
}

// The result carries fresh default settings, so what was read before the bad option is dropped.
options_result failure(std::string message) {
    options_result result;
    result.what = options_result::action::error;
    result.error = std::move(message);
    return result;
}

// Applies one option with its value; answers an error message, or nothing.
std::optional<std::string> apply(deploy_settings& settings, int id, const char* value) {
    const std::string name = long_name(id);
    // This holds for every option that takes a value, so "--metrics-file=" is an error and not a
    // way to turn the file off. value must not be null; parse_options handles the options without
    // a value before it calls apply.
    if (*value == '\0') return name + ": empty value";
    switch (id) {
        case opt_drop_dir:
            // Folders are stored through with_slash, so that a name can be appended to them
            // directly.
            settings.drop_dir = with_slash(value);
            break;
        case opt_log_dir:
            settings.log_dir = with_slash(value);
            break;
        case opt_state_dir:
            settings.state_dir = with_slash(value);
            break;
        case opt_run_dir:
            settings.run_dir = with_slash(value);
            break;
        case opt_stop_playbook:
            settings.stop_playbook_path = value;
            break;
        case opt_status_page:
            settings.status_page = value;
            break;
        case opt_metrics_file:
            settings.metrics_file = value;
            break;
        case opt_notify_command:
            settings.notify_command = value;
            break;
        case opt_callback_plugins:
            // "none" is stored as an empty path, which make_paths_absolute leaves alone and the
            // start line turns back into "none".
            settings.callback_plugins_dir = std::string_view(value) == "none" ? "" : value;
            break;
        case opt_operators_group:
            settings.operators_group = value;
            break;
        case opt_drain_after: {
            // Zero is allowed and turns automatic drains off, as drain_failing returns at once for
            // it.
            const std::optional<int> pushes = read_int(value, 0, max_drain_after);
            if (!pushes)
                return name + ": '" + value + "' is out of range (0 to " + std::to_string(max_drain_after) + ", 0: never)";
            settings.drain_after = *pushes;
            break;
        }
        case opt_nodes_file:
            settings.nodes_file = value;
            break;
        case opt_end_grace: {
            if (std::string_view(value) == "none") {
                // An empty end_grace means no limit, which differs from 0, a limit without any
                // extra time.
                settings.end_grace.reset();
                break;
            }
            const std::optional<int> seconds = read_int(value, 0, max_seconds);
            if (!seconds) return name + ": '" + value + "' is out of range (whole seconds, 0 to 86400, or none)";
            settings.end_grace = std::chrono::seconds(*seconds);
            break;
        }
        case opt_log_limit: {
            const std::optional<std::uint64_t> bytes = read_size(value);
            if (!bytes) return name + ": '" + value + "' is out of range (bytes, or with K, M or G, 1K to 1024G)";
            settings.log_limit = *bytes;
            break;
        }
        case opt_files_root:
            settings.files_root = with_slash(value);
            break;
        case opt_playbook:
            settings.playbook_path = value;
            break;
        case opt_inventory_dir:
            // "/srv/inv" becomes "/srv/inv/exp_%d.hosts", a format with a place for the
            // experiment's number.
            settings.inventory_path_format = with_slash(value) + std::string(inventory_name);
            break;
        case opt_deploy_user:
        case opt_node_user:
            // Both become arguments of runuser and ssh, where a leading '-' reads as an option.
            if (*value == '-') return name + ": '" + value + "' is not an account name";
            (id == opt_deploy_user ? settings.deploy_user : settings.node_user) = value;
            break;
        case opt_scan_interval:
        case opt_push_timeout:
        case opt_compile_timeout: {
            // The three share one range, which starts at 1, so neither a pause nor a time limit
            // can be zero.
            const std::optional<int> seconds = read_int(value, 1, max_seconds);
            if (!seconds) return name + ": '" + value + "' is out of range (whole seconds, 1 to 86400)";
            if (id == opt_scan_interval) settings.scan_interval_seconds = *seconds;
            if (id == opt_push_timeout) settings.push_timeout = std::chrono::seconds(*seconds);
            if (id == opt_compile_timeout) settings.compile_timeout = std::chrono::seconds(*seconds);
            break;
        }
        case opt_push_fanout: {
            const std::optional<int> pushes = read_int(value, 1, MAX_NODES);
            if (!pushes) return name + ": '" + value + "' is out of range (1 to " + std::to_string(MAX_NODES) + ")";
            settings.push_fanout = *pushes;
            break;
        }
        case opt_settle_time: {
            // Zero is allowed here, unlike for the scan interval. The upper bound is also written
            // out in the message below and in the help text.
            const std::optional<int> seconds = read_int(value, 0, 3600);
            if (!seconds) return name + ": '" + value + "' is out of range (whole seconds, 0 to 3600)";
            settings.settle_seconds = *seconds;
            break;
        }
        default:
            break;
    }
    return std::nullopt;
}

}  // namespace

// Reads options from left to right, so a repeated one overrides the earlier value, and the first
// error ends the reading. Help and version only set the action and reading goes on, so a bad
// option after --help is still an error.
options_result parse_options(int argc, char* const argv[]) {
    options_result result;
    // 0 makes getopt start afresh, so that every call reads its own argv.
    optind = 0;
    // Keeps getopt from printing its own messages, since the caller reports the ones built here.
    opterr = 0;
    for (;;) {
        // Remembers which argument this call reads, because optind may have moved past it when an
        // error comes back. On the first pass optind is still 0, while reading starts at argv[1].
        // The index is right only because the '+' in short_options stops getopt from reordering
        // argv.
        const int previous = optind == 0 ? 1 : optind;
        const int id = getopt_long(argc, argv, short_options, long_options, nullptr);
        if (id == -1) break;
        if (id == '?' || id == ':') {
            std::string given = argv[previous];
            if (given.rfind("--", 0) == 0) {
                // Drops the value from the message: "--colour=red" is reported as "--colour".
                given = given.substr(0, given.find('='));
            } else {
                // Short options can be bundled in one argument, so the letter at fault comes from
                // optopt and not from argv.
                given = std::string{'-', static_cast<char>(optopt)};
            }
            if (id == ':') return failure(given + ": missing value");
            // A known long option reports '?' when it was given a value it does not take.
            if (given.rfind("--", 0) == 0 && optopt != 0) return failure(given + ": option takes no value");
            return failure("unknown option " + given);
        }
        if (id == opt_help) {
            result.what = options_result::action::help;
            continue;
        }
        if (id == opt_exclusive_nodes) {
            result.settings.exclusive_nodes = true;
            continue;
        }
        if (id == opt_version) {
            // Help wins over version in either order: "-V -h" overwrites the version action, and
            // "-h -V" leaves the help action in place.
            if (result.what != options_result::action::help) result.what = options_result::action::version;
            continue;
        }
        if (const auto error = apply(result.settings, id, optarg)) return failure(*error);
    }
    // Reading stops at the first argument that is no option, or after "--", so anything left over
    // is an error, even if options follow it.
    if (optind < argc) return failure(std::string("unexpected argument ") + argv[optind]);
    return result;
}

// The defaults shown come from a fresh deploy_settings, so they follow changes made there. Most
// ranges are written into the text by hand and have to be kept equal to the bounds in apply; the
// one of --push-fanout comes from MAX_NODES.
std::string help_text() {
    const deploy_settings defaults;
    const std::string inventory_dir = inventory_dir_of(defaults.inventory_path_format);
    return "usage: expdeployd [OPTION]...\n"
           "Deploys the experiments described in the drop folder once their start time has come.\n"
           "\n"
           "  -d, --drop-dir DIR          the drop folder to scan (" + defaults.drop_dir + ")\n"
           "      --log-dir DIR           where each experiment's log exp_ID.log goes (" + defaults.log_dir + ")\n"
           "      --log-limit SIZE        a log stops growing at this size, in bytes or with K, M or G (" +
           size_text(defaults.log_limit) + ")\n"
           "      --state-dir DIR         the daemon's record of what it did (" + defaults.state_dir + ")\n"
           "      --run-dir DIR           where it tells the tools its folders and takes their\n"
           "                              requests (" + defaults.run_dir + ")\n"
           "  -f, --files-root DIR        the experiments' program directories (" + defaults.files_root + ")\n"
           "  -p, --playbook FILE         the playbook that runs an experiment (" + defaults.playbook_path + ")\n"
           "  -i, --inventory-dir DIR     where the inventories exp_ID.hosts go (" + inventory_dir + ")\n"
           "  -u, --deploy-user NAME      the local account for ssh and the playbook (" + defaults.deploy_user + ")\n"
           "  -n, --node-user NAME        the account on the nodes (" + defaults.node_user + ")\n"
           "  -s, --scan-interval SECS    the pause after each scan, 1 to 86400 (" +
           std::to_string(defaults.scan_interval_seconds) + ")\n"
           "      --push-fanout N         pushes of one experiment at the same time, 1 to " +
           std::to_string(MAX_NODES) + " (" + std::to_string(defaults.push_fanout) + ")\n"
           "      --push-timeout SECS     time limit of one push, 1 to 86400 (" +
           seconds_text(defaults.push_timeout) + ")\n"
           "      --compile-timeout SECS  time limit of a compile, 1 to 86400 (" +
           seconds_text(defaults.compile_timeout) + ")\n"
           "      --end-grace SECS|none   how long a playbook may run past its booked end before it is\n"
           "                              ended, 0 to 86400, or none (" +
           (defaults.end_grace ? std::to_string(defaults.end_grace->count()) : std::string("none")) + ")\n"
           "      --stop-playbook FILE    run after a playbook was ended early, to end what it left on the\n"
           "                              nodes (none)\n"
           "      --exclusive-nodes       hold a due experiment while another one runs on one of its hosts\n"
           "                              (off)\n"
           "      --metrics-file FILE     written after each scan for the node exporter's textfile\n"
           "                              collector (none)\n"
           "      --status-page FILE      the bed's status page, an HTML file written after each scan in\n"
           "                              which anything changed, for a web server to serve (none)\n"
           "      --notify-command FILE   run on each event of an experiment, told of it in its\n"
           "                              environment (none)\n"
           "      --callback-plugins DIR  the folder of the callback plugin that reports what the playbook\n"
           "                              did on each host, or none (" + defaults.callback_plugins_dir + ")\n"
           "      --operators-group NAME  who may drain and resume nodes besides root (" +
           defaults.operators_group + ")\n"
           "      --drain-after N         drain a node whose last N pushes failed, 0 to 100, 0: never (" +
           std::to_string(defaults.drain_after) + ")\n"
           "      --nodes-file FILE       the site's node list: a due experiment on a host it does not\n"
           "                              name is refused; no file, no list (" + defaults.nodes_file + ")\n"
           "  -w, --settle-time SECS      how long a description must go unchanged before it is read,\n"
           "                              0 to 3600 (" + std::to_string(defaults.settle_seconds) + ")\n"
           "  -h, --help                  print this help and exit\n"
           "  -V, --version               print the version and exit\n";
}

// Changes settings in place and answers an error message, or nothing on success. The paths are
// already absolute when the account check fails. Only the deploy account is checked, since the
// node user is an account on the nodes and need not exist here.
std::optional<std::string> complete_settings(deploy_settings& settings, const std::string& working_dir,
                                             const std::function<bool(const std::string&)>& account_exists) {
    make_paths_absolute(settings, working_dir);
    if (!account_exists(settings.deploy_user))
        return "the deploy account '" + settings.deploy_user + "' does not exist; not started";
    return std::nullopt;
}

std::string start_line(const deploy_settings& settings, const std::string& working_dir) {
    deploy_settings defaults;
    // The settings compared here have absolute paths, so the defaults need the same treatment with
    // the same working folder. Otherwise an untouched relative default would be listed as changed.
    make_paths_absolute(defaults, working_dir);
    std::string changed;
    for (const shown_option& option : shown_options) {
        const std::string value = option.value(settings);
        // The texts are compared, not the settings, so an option given with its default value is
        // not listed.
        if (value == option.value(defaults)) continue;
        changed.append(" ").append(long_name(option.id));
        // An interval of 30 that is not the default adds " --scan-interval=30", whereas a flag
        // adds just its name.
        if (!is_flag(option.id)) changed.append("=").append(value);
    }
    return "expdeployd " EXPDEPLOYD_VERSION " starting: drop folder " + absolute_folder(settings.drop_dir, working_dir) +
           ", logs " + absolute_folder(settings.log_dir, working_dir) + ", inventories " +
           absolute_folder(inventory_dir_of(settings.inventory_path_format), working_dir) +
           (changed.empty() ? "; every other setting at its default" : "; changed from the defaults:" + changed);
}

// Ends with a line break, which main takes off before it reports the hint.
std::string usage_hint() { return "usage: expdeployd [OPTION]...  (expdeployd --help tells more)\n"; }

}  // namespace expdeployd
