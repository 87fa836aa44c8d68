// expcheck FILE...: says what expdeployd will make of each description.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/constants.hpp"
#include "base/quote.hpp"
#include "base/settings.hpp"
#include "base/times.hpp"
#include "bed/bed_view.hpp"
#include "bed/daemon_place.hpp"
#include "bed/folder.hpp"
#include "bed/listing.hpp"
#include "bed/queue.hpp"
#include "bed/queue_record.hpp"
#include "expcheck/check.hpp"
#include "expcheck/source.hpp"
#include "expcheck/submit.hpp"
#include "expcheck/suspect.hpp"
#include "expcheck/unknown_nodes.hpp"
#include "experiment/this_machine.hpp"
#include "record/path.hpp"
#include "record/reader.hpp"

namespace {

// Exit codes, which scripts may test. 1 says that a description failed its check, or under
// --submit that it counts as already started. 2 says that expcheck could not do its own work:
// wrong usage, an unreadable file, a drop folder it cannot list or a copy it cannot place.
constexpr int status_ok = 0;
constexpr int status_errors = 1;
constexpr int status_trouble = 2;

// Written by length and not as a format, so a '%' or a NUL byte in text goes out as it is.
void write_out(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
}

// The name the file would have in the drop folder, whatever directory it is checked from:
// "runs/a.exp" and "a.exp" both give "a.exp". Without a slash the path is the name already.
std::string entry_name(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Returns the exit status so that main can end with one statement, return usage_error(...). The
// message may quote an argument as typed, hence the escaping.
int usage_error(const std::string& message) {
    write_out(stderr, "expcheck: " + expdeployd::escape_unprintable(message) +
                          "\nusage: expcheck [-q] [--strict] [--past] [--drop-dir DIR | --no-queue] [--state-dir DIR]\n"
                          "                [--run-dir DIR] [--nodes-file FILE] FILE...\n"
                          "       expcheck --submit [--past] [--drop-dir DIR] [--state-dir DIR] [--run-dir DIR]\n"
                          "                [--nodes-file FILE] FILE\n"
                          "       (expcheck --help tells more)\n");
    return status_trouble;
}


// Follows a symbolic link, so a link to a folder counts as one. A failed stat, for whatever
// reason, gives false.
bool is_folder(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The error diagnostics for each entry of the queue the file would clash with.
std::vector<expcheck::diagnostic> clashes_with_queue(const expdeployd::queue_entry& file,
                                                     const std::vector<expdeployd::queue_entry>& queue,
                                                     const std::string& drop_dir) {
    // The first member of each pair from clashes_with is an index into queue, so queue must be the
    // same list, unchanged, when the entry is looked up.
    std::vector<expcheck::diagnostic> found;
    for (const auto& [index, why] : expdeployd::clashes_with(file, queue)) {
        const expdeployd::queue_entry& other = queue[index];
        // Both conditions are needed: a running experiment of the same name whose file has gone
        // cannot be replaced by the new file, so it still counts as a clash.
        if (other.entry == file.entry && other.in_folder) continue;  // the same entry, to be replaced
        // A running experiment whose file has gone is known from the daemon's record alone.
        const std::string what = other.in_folder ? expdeployd::escape_unprintable(drop_dir + other.entry)
                                                 : "the running experiment " + std::to_string(other.exp_id.value_or(0)) +
                                                       " (" + expdeployd::escape_unprintable(other.entry) + ", its file has gone)";
        found.push_back({0, expcheck::severity::error, "clashes with " + what + ": " + expdeployd::escape_unprintable(why)});
    }
    // Empty when nothing clashes.
    return found;
}

// The queue in place's drop folder, with what the daemon's record tells of
// what runs; a record that cannot be read is said once, and the queue is
// compared without it.
bool read_queue(const expdeployd::daemon_place& place, std::time_t now, std::vector<expdeployd::queue_entry>& queue) {
    // The record lies in the state directory, not in the drop folder, so the two can fail apart:
    // an unreadable record costs only a message here, while a folder that cannot be listed makes
    // the function return false.
    expdeployd::record_reader reader(expdeployd::record_path(place.state_dir));
    std::string problem;
    // Withdrawn ones book nothing.
    const expdeployd::queue_record record = expdeployd::queue_record::load(reader, now, problem);
    // Tested before the folder is listed, so this message comes first and the listing goes on
    // regardless.
    if (!record.readable())
        write_out(stderr, "expcheck: " + expdeployd::escape_unprintable(problem) + "; compared with the drop folder alone\n");
    // The listing is handed a pointer to the local record, which lives only until this function
    // returns; queue must be filled within the call.
    return expdeployd::read_queue({place.drop_dir, place.settle_seconds, &record}, now, queue);
}

// Looks for warnings alone. Errors are found by has_error, and notes fail no check, not even a
// strict one.
bool has_warning(const std::vector<expcheck::diagnostic>& diagnostics) {
    return std::any_of(diagnostics.begin(), diagnostics.end(),
                       [](const expcheck::diagnostic& d) { return d.level == expcheck::severity::warning; });
}

}  // namespace

int main(int argc, char** argv) {
    bool quiet = false;
    bool strict = false;
    bool use_queue = true;
    bool submit = false;
    bool past = false;
    // Left unset unless the option is given, so that find_daemon_place can tell a folder the user
    // chose from one it has to find, and so that --drop-dir can be seen to conflict with
    // --no-queue.
    std::optional<std::string> drop_dir, state_dir, nodes_file;
    std::string run_dir(expdeployd::RUN_DIR);
    std::vector<std::string> files;
    bool options_done = false;
    // Options and files may be mixed in any order up to "--", after which each argument is a file,
    // even "-q". A lone "-" is a file name too. --help and --version end the run where they stand,
    // so a mistake further on goes unreported, while one before them is reported first.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!options_done && arg == "--") {
            options_done = true;
        } else if (!options_done && (arg == "-h" || arg == "--help")) {
            write_out(stdout, expcheck::help_text());
            return status_ok;
        } else if (!options_done && (arg == "-V" || arg == "--version")) {
            write_out(stdout, "expcheck " EXPDEPLOYD_VERSION "\n");
            return status_ok;
        } else if (!options_done && (arg == "-q" || arg == "--quiet")) {
            quiet = true;
        } else if (!options_done && arg == "--strict") {
            strict = true;
        } else if (!options_done && arg == "--no-queue") {
            use_queue = false;
        } else if (!options_done && arg == "--past") {
            past = true;
        } else if (!options_done && arg == "--submit") {
            // Submitting implies a strict check: a description with a warning of its own is not
            // placed.
            submit = strict = true;
        } else if (!options_done && (arg == "--drop-dir" || arg.starts_with("--drop-dir="))) {
            // A value comes as the next argument or after '='. The test for a last argument has to
            // precede ++i, which would otherwise step onto the end of argv. In "--drop-dir=/exp"
            // the prefix is 11 characters, so substr(11) leaves "/exp". The options below work
            // alike.
            if (arg == "--drop-dir" && i + 1 == argc) return usage_error("--drop-dir: missing value");
            // The slash at the end matters: entry names are appended straight to the folder, here
            // and in submit_file.
            drop_dir = expdeployd::with_slash(arg == "--drop-dir" ? argv[++i] : arg.substr(std::strlen("--drop-dir=")));
        } else if (!options_done && (arg == "--state-dir" || arg.starts_with("--state-dir="))) {
            if (arg == "--state-dir" && i + 1 == argc) return usage_error("--state-dir: missing value");
            state_dir = arg == "--state-dir" ? argv[++i] : arg.substr(std::strlen("--state-dir="));
        } else if (!options_done && (arg == "--run-dir" || arg.starts_with("--run-dir="))) {
            if (arg == "--run-dir" && i + 1 == argc) return usage_error("--run-dir: missing value");
            run_dir = arg == "--run-dir" ? argv[++i] : arg.substr(std::strlen("--run-dir="));
        } else if (!options_done && (arg == "--nodes-file" || arg.starts_with("--nodes-file="))) {
            if (arg == "--nodes-file" && i + 1 == argc) return usage_error("--nodes-file: missing value");
            nodes_file = arg == "--nodes-file" ? argv[++i] : arg.substr(std::strlen("--nodes-file="));
        } else if (!options_done && arg.size() > 1 && arg.front() == '-') {
            return usage_error("unknown option " + arg);
        } else {
            files.push_back(arg);
        }
    }
    // The combinations are checked once the loop is over, so the order in which options were given
    // makes no difference.
    if (files.empty()) return usage_error("no description given");
    if (submit && files.size() != 1) return usage_error("--submit takes one description");
    if (submit && !use_queue) return usage_error("--submit compares with the queue: no --no-queue");
    if (drop_dir && !use_queue) return usage_error("--drop-dir and --no-queue together");

    // Taken once, so that the checks, the queue and each report measure from the same moment,
    // however many files there are.
    const std::time_t now = std::time(nullptr);
    // One place serves for the folder, the state directory, the settle time and the node list, so
    // that they all belong to the same daemon.
    const expdeployd::daemon_place place = expdeployd::find_daemon_place(drop_dir, std::nullopt, state_dir, run_dir);
    const std::string& queue_dir = place.drop_dir;
    // Stays empty with --no-queue, or when the default folder is not there; clashes_with_queue
    // then has nothing to compare with. With --drop-dir or --submit a folder that is not there is
    // trouble, not an empty queue.
    std::vector<expdeployd::queue_entry> queue;
    // Without --drop-dir the daemon's folder is compared only when it is there.
    if (use_queue && (drop_dir || submit || is_folder(queue_dir)) && !read_queue(place, now, queue)) {
        write_out(stderr, "expcheck: cannot list the drop folder " + expdeployd::escape_unprintable(queue_dir) + ": " +
                              std::strerror(errno) + "\n");
        return status_trouble;
    }

    // The nodes out of service, as the record holds them; none when it cannot be read.
    std::vector<expdeployd::node_drain> drains;
    // Skipped with --no-queue, like the other checks that ask how the bed stands.
    if (use_queue)
        drains = expdeployd::record_reader(expdeployd::record_path(place.state_dir))
                     .drained_nodes()
                     .value_or(std::vector<expdeployd::node_drain>{});
    // The bed's node list, as the daemon that watches the folder reads it.
    const std::string list_path = nodes_file.value_or(place.nodes_file);
    std::optional<expdeployd::site_nodes> list;
    if (!list_path.empty()) {
        std::string problem;
        list = expdeployd::read_node_list(list_path, problem);
        if (!problem.empty())
            write_out(stderr, "expcheck: the node list " + expdeployd::escape_unprintable(problem) +
                                  "; hosts are not checked against it\n");
        // Dropping a list that does not check hosts leaves a single question for the loop below:
        // whether list holds a value.
        if (list && !expdeployd::checks_hosts(*list)) list.reset();
    }

    // This machine under any of its names is no node, as the daemon refuses it.
    const expdeployd::controller_names own = expdeployd::read_controller_names();
    // The worst outcome over all files. Trouble overwrites errors, but errors only replace
    // status_ok: a file that cannot be read and one with an error give 2 in either order.
    int status = status_ok;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string& path = files[i];
        const std::string shown_path = expdeployd::escape_unprintable(path);
        std::string bytes, problem;
        if (!expcheck::read_source(path, bytes, problem)) {
            // stdout may be buffered, so it is flushed before anything goes to stderr; otherwise,
            // with both sent to one place, a message could come out ahead of the report on an
            // earlier file.
            std::fflush(stdout);
            write_out(stderr, "expcheck: " + shown_path + ": cannot read: " + problem + "\n");
            status = status_trouble;
            continue;
        }
        expcheck::check_result result =
            expcheck::check_description(entry_name(path), bytes,
                                        {.now = now, .past_allowed = past, .path = path, .own = own});
        // The file as the queue would hold it, built from the same bytes, time and machine names
        // as the check, so that it can be compared with the entries already there.
        const expdeployd::queue_entry as_queued = expdeployd::make_entry(entry_name(path), bytes, now, own);
        // A refused description is never deployed and a started one has had its turn, so neither
        // can clash with what is queued.
        if (!result.refused && as_queued.state != expdeployd::queue_state::started) {
            const auto clashes = clashes_with_queue(as_queued, queue, queue_dir);
            // Put at the front because their line is 0. This keeps the diagnostics ordered by
            // line, which add_diagnostics relies on below.
            result.diagnostics.insert(result.diagnostics.begin(), clashes.begin(), clashes.end());
        }
        if (list && !result.refused) expcheck::add_diagnostics(result, expcheck::unknown_node_errors(result, *list));
        // Must be settled before the warnings about the bed are added. They have the level warning
        // too, so has_warning would count them, and a drained host would then stop a --submit.
        const bool failed = expcheck::has_error(result) || (strict && has_warning(result.diagnostics));
        // The bed's health is said along, but a node that failed is no fault of the description.
        if (use_queue && !result.refused) {
            expcheck::add_diagnostics(result, expcheck::suspect_host_warnings(
                                                  result, expdeployd::recent_pushes_of(place.state_dir,
                                                                                       expcheck::booked_hosts(result))));
            expcheck::add_diagnostics(result, expcheck::drained_host_warnings(result, drains));
        }
        std::fflush(stdout);
        // Diagnostics go to stderr and the report to stdout, so -q silences the report alone.
        for (const expcheck::diagnostic& diag : result.diagnostics)
            write_out(stderr, expcheck::format_diagnostic(path, diag) + "\n");
        if (failed && status == status_ok) status = status_errors;
        if (!quiet) {
            if (i > 0) write_out(stdout, "\n");
            write_out(stdout, expcheck::format_report(path, result, now));
        }
        // From here on there is exactly one file, as checked after the options, so the returns
        // below skip no other description.
        if (!submit) continue;
        if (failed || as_queued.state == expdeployd::queue_state::started) {
            write_out(stderr, "expcheck: " + shown_path + ": not submitted\n");
            return status_errors;
        }
        std::string error;
        // Places the bytes that were just checked instead of reading the file again: an edit made
        // in the meantime cannot slip in unchecked.
        const std::string placed = expcheck::submit_file(bytes, queue_dir, entry_name(path), error);
        if (placed.empty()) {
            write_out(stderr, "expcheck: " + shown_path + ": not submitted: " + expdeployd::escape_unprintable(error) + "\n");
            return status_trouble;
        }
        // A copy is new to the daemon, which reads a description once it has
        // gone unchanged for its settle time.
        std::string when = "it is due and deployed at the first scan after " + std::to_string(place.settle_seconds) +
                           " s (the " + (place.settle_seconds == expdeployd::SETTLE_SECONDS ? "default " : "daemon's ") +
                           "settle time)";
        // Of the texts for when, the last that applies wins: a start still to come replaces the
        // settle time, and the lack of a daemon replaces both, since without one neither would
        // come true.
        if (as_queued.state == expdeployd::queue_state::waiting)
            when = "it starts at " + expdeployd::iso_local(*as_queued.start) + ", in " +
                   expdeployd::span_text(*as_queued.start - now);
        // Nobody deploys it while no daemon holds the folder's lock.
        if (!expdeployd::watching_daemon(queue_dir))
            when = expdeployd::escape_unprintable(expdeployd::no_daemon_text(queue_dir)) + ", so it is not deployed until one does";
        write_out(stdout, "submitted as " + expdeployd::escape_unprintable(placed) + "; " + when + "\n");
    }
    return status;
}
