// Benchmarks of the daemon's steady costs, each paired with its floor: the
// system work that the same task cannot avoid. Each benchmark iteration times
// the floor and the daemon once, in alternating order; the table at the end
// compares their medians, so both figures of a ratio come from the same run.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bed/folder.hpp"
#include "bed/nodes.hpp"
#include "bed/queue.hpp"
#include "bed/queue_record.hpp"
#include "bed/status_page.hpp"
#include "bed/timeline.hpp"
#include "corpus.hpp"
#include "daemon/scan.hpp"
#include "daemon/status_page_writer.hpp"
#include "deploy/deploy.hpp"
#include "experiment/deployable.hpp"
#include "experiment/reader.hpp"
#include "experiment/schedule.hpp"
#include "runs/fan_out.hpp"

// Builds a folder tree of generated descriptions, times the daemon's calls against bare system
// calls on the same input, and prints the ratios with their goals. main must set work_root and run
// prepare_files before the benchmarks, because they find their input through paths built from it.
// The benchmarks that scan or read a queue also change the process's current directory, since the
// floor scan lists a relative folder. Results travel as named counters: run_paired and the
// benchmark bodies set them, collector stores them by benchmark name, and print_table looks them
// up under the same names.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// Keep these ascending and three in number: print_table compares its first and last per-file times
// by position and names 100, 1,000 and 10,000 in its text. The value 10,000 is also written out in
// main and in the result names.
constexpr int scan_sizes[] = {100, 1000, 10000};
constexpr std::size_t large_size = 1 << 20;
constexpr int deploy_nodes = 128;
constexpr int queue_size = 10000;
constexpr int queue_hosts = 128;

// Set once in main, before prepare_files. While it is empty, the path helpers below would give
// relative paths.
fs::path work_root;  // every file of the run lives under it

// Exits with status 1 instead of returning an error, so the code after a check can rely on that
// check having passed.
void fail(const std::string& what) {
    std::fprintf(stderr, "expdeployd_bench: %s\n", what.c_str());
    std::exit(1);
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) fail("cannot write " + path.string());
}

// prepare_files and the benchmarks both get their folders from these two helpers, so a renamed
// folder stays in step. For n = 100 the result is work_root/scan-100.
fs::path scan_root(int n) { return work_root / ("scan-" + std::to_string(n)); }
fs::path queue_root(bool one_window) { return work_root / (one_window ? "queue-one-window" : "queue-spread"); }

// Places the files the daemon works with under one root, so that benchmarks with different roots
// do not share a record or logs. The drop folder is not set here and keeps its default, which is
// why the scanning benchmarks enter the root first.
expdeployd::deploy_settings settings_under(const fs::path& root) {
    expdeployd::deploy_settings settings;
    settings.files_root = (root / "files").string() + "/";
    settings.playbook_path = (root / "playbook.yml").string();
    settings.inventory_path_format = (root / "exp_%d.hosts").string();
    settings.state_dir = (root / "state").string() + "/";
    settings.log_dir = (root / "logs").string() + "/";
    settings.run_dir = (root / "run").string() + "/";
    settings.keeper_path = BENCH_KEEPER;
    // The descriptions were written a moment ago: with a settle time, the
    // scan would pass over them unread.
    settings.settle_seconds = 0;
    return settings;
}

void prepare_files() {
    for (int n : scan_sizes) {
        fs::create_directories(scan_root(n) / "toflash");
        for (int i = 0; i < n; ++i) {
            const std::string text = bench::waiting_description(i);
            // Every description must be waiting: a refused or due one would
            // make the scan do other work than the one measured.
            const auto exp = expdeployd::read_description(text);
            if (!expdeployd::find_refusals(*exp).empty()) fail("generated description refused");
            if (expdeployd::start_time(*exp->date) <= std::time(nullptr)) fail("generated description due");
            write_file(scan_root(n) / "toflash" / ("exp-" + std::to_string(i)), text);
        }
    }
    for (const bool one_window : {false, true}) {
        fs::create_directories(queue_root(one_window) / "toflash");
        for (int i = 0; i < queue_size; ++i) {
            const std::string text = bench::booking_description(i, queue_hosts, one_window);
            const auto exp = expdeployd::read_description(text);
            if (!expdeployd::find_refusals(*exp).empty()) fail("generated booking refused");
            // Fewer hosts per booking would give the clash marking and the views less work than
            // the figures claim.
            if (exp->node_count != queue_hosts) fail("generated booking lost hosts");
            write_file(queue_root(one_window) / "toflash" / ("booking-" + std::to_string(i)), text);
        }
    }
    // An empty drop folder, the baseline of the memory benchmark: the peak of scanning it is set
    // against the peak of scanning 10,000 files.
    fs::create_directories(work_root / "empty" / "toflash");
    write_file(work_root / "large", bench::large_description(large_size));

    const fs::path deploy_root = work_root / "deploy";
    // bm_deploy generates the same text again from deploy_nodes, so the description itself needs
    // no file here. Only the program has to exist, in the folder under files/ that the description
    // names as its dir.
    const auto exp = expdeployd::read_description(bench::due_description(deploy_nodes));
    fs::create_directories(deploy_root / "files" / *exp->dir);
    write_file(deploy_root / "files" / *exp->dir / "out.bin", "program");
}

// Medians of the samples of one paired benchmark, in nanoseconds.
struct paired {
    // run_paired adds one sample to each list per iteration, so both have the same length. In some
    // benchmarks the floor is itself a daemon scan with a feature turned off.
    std::vector<double> daemon, floor;
};

// Takes a copy, because nth_element reorders what it works on. It gives the element at index
// size/2, so an even count yields the upper of the two middle values: 4, 1, 3, 2 gives 3. No
// samples give 0.
double median(std::vector<double> samples) {
    if (samples.empty()) return 0;
    const auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
    std::nth_element(samples.begin(), middle, samples.end());
    return *middle;
}

template <class F>
double time_ns(F&& work) {
    // The steady clock does not jump when the system time is set, so a sample cannot come out
    // negative or inflated by a clock change.
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

// Runs both once per iteration, the one that goes first alternating, and
// reports the medians as counters.
template <class Daemon, class Floor>
void run_paired(benchmark::State& state, Daemon&& daemon, Floor&& floor) {
    // The samples are local, so each time the library calls the benchmark again with another
    // iteration count, the medians start from nothing.
    paired samples;
    bool daemon_first = false;
    for (auto _ : state) {
        // Flipped before use: the first iteration runs the daemon and then the floor, the second
        // the floor and then the daemon. Neither side thus always profits from caches the other
        // has just filled.
        daemon_first = !daemon_first;
        if (daemon_first) samples.daemon.push_back(time_ns(daemon));
        samples.floor.push_back(time_ns(floor));
        if (!daemon_first) samples.daemon.push_back(time_ns(daemon));
    }
    state.counters["daemon_ns"] = median(samples.daemon);
    state.counters["floor_ns"] = median(samples.floor);
}

// ---- 1. Scan of N waiting descriptions --------------------------------------

// Lists the drop folder and opens, reads whole and closes every regular file.
std::size_t floor_scan() {
    // The path is relative, so the caller must already have entered the root whose drop folder is
    // to be read.
    DIR* listing = opendir("./toflash/");
    if (listing == nullptr) fail("cannot list ./toflash/");
    // The prefix takes 10 bytes and a Linux file name at most 255, so with the closing null 266 of
    // the 512 bytes are used. Each name is copied over the previous one behind the prefix, which
    // avoids building a string per file.
    char path[512] = "./toflash/";
    const std::size_t prefix = std::strlen(path);
    char buffer[16384];
    std::size_t total = 0;
    while (const dirent* entry = readdir(listing)) {
        // Passes over the entries "." and ".." as well as subfolders, which are not descriptions
        // to read.
        if (entry->d_type != DT_REG) continue;
        std::strcpy(path + prefix, entry->d_name);
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) fail(std::string("cannot open ") + path);
        // A file smaller than the buffer takes two reads: one returns its bytes, the next returns
        // 0 and ends the loop. The sum is returned so that the caller can hand it to
        // DoNotOptimize.
        for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) total += static_cast<std::size_t>(got);
        close(fd);
    }
    closedir(listing);
    return total;
}

void bm_scan(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    // The current directory belongs to the whole process and outlasts a benchmark, so each one
    // that scans enters its own root and does not rely on the one before.
    if (chdir(scan_root(n).c_str()) != 0) fail("cannot enter " + scan_root(n).string());
    const expdeployd::deploy_settings settings = settings_under(scan_root(n));
    // One state serves the warm-up and every timed scan, so the samples measure repeated scans by
    // a running daemon and not its start.
    expdeployd::daemon_state memory(settings);
    expdeployd::check_files(memory, settings);  // warms the page cache and the allocator
    run_paired(
        state, [&] { expdeployd::check_files(memory, settings); },
        [] { benchmark::DoNotOptimize(floor_scan()); });
    state.counters["files"] = n;
}

// The scan with its record against the same scan with the record offline:
// waiting descriptions must cost the record nothing, not even a write.
void bm_scan_record(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    if (chdir(scan_root(n).c_str()) != 0) fail("cannot enter " + scan_root(n).string());
    const expdeployd::deploy_settings with = settings_under(scan_root(n));
    expdeployd::deploy_settings without = with;
    without.state_dir = "/proc/expdeployd-bench-no-record/";  // cannot be made: the record stays offline
    // Each side has its own state, so what one scan remembers cannot shorten the other's.
    expdeployd::daemon_state recorded(with);
    expdeployd::daemon_state unrecorded(without);
    expdeployd::check_files(recorded, with);
    expdeployd::check_files(unrecorded, without);
    // A change goes to the write-ahead log first.
    const fs::path record = fs::path(with.state_dir) / "expdeployd.db-wal";
    // Taken after the warm-up scans, so that whatever they wrote does not count as a write by the
    // timed ones. The log must exist by now, since file_size throws on a missing file.
    const auto size_before = fs::file_size(record);
    const auto written_before = fs::last_write_time(record);
    run_paired(
        state, [&] { expdeployd::check_files(recorded, with); },
        [&] { expdeployd::check_files(unrecorded, without); });
    state.counters["files"] = n;
    // Size alone would not do: SQLite can restart its write-ahead log from the beginning and
    // overwrite it without making it longer. The modification time shows such a write too. The
    // counter is 1 if either changed, otherwise 0.
    state.counters["record_written"] = fs::file_size(record) != size_before || fs::last_write_time(record) != written_before;
}

// The scan with --metrics-file and --status-page set, each written after it,
// against the same scan without them.
void bm_scan_outputs(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    if (chdir(scan_root(n).c_str()) != 0) fail("cannot enter " + scan_root(n).string());
    const expdeployd::deploy_settings without = settings_under(scan_root(n));
    expdeployd::deploy_settings with = without;
    // Both outputs lie beside the drop folder and not in it, so they do not add to the files that
    // either side scans.
    with.metrics_file = (scan_root(n) / "expdeployd.prom").string();
    with.status_page = (scan_root(n) / "index.html").string();
    expdeployd::daemon_state plain(without);
    expdeployd::daemon_state outputs(with);
    expdeployd::status_page_writer page;
    expdeployd::check_files(plain, without);
    expdeployd::check_files(outputs, with);
    // The first page is written before timing starts, so the samples cover the later updates by
    // the same writer.
    page.after_scan(outputs, with);
    run_paired(
        state,
        [&] {
            expdeployd::check_files(outputs, with);
            page.after_scan(outputs, with);
        },
        [&] { expdeployd::check_files(plain, without); });
    state.counters["files"] = n;
}

// ---- 2. Reader on one large description -------------------------------------

// Reads the file and finds every line break.
std::size_t floor_read(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(std::string("cannot open ") + path);
    char buffer[16384];
    std::size_t breaks = 0;
    // A line break is a single byte, so the end of a chunk cannot split one and each chunk can be
    // searched on its own.
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
        const char* at = buffer;
        const char* end = buffer + got;
        // For the chunk "ab\ncd\n" the hits are at offsets 2 and 5. After the second, at equals
        // end, memchr gets length 0 and returns null, and the loop ends with 2 breaks.
        while (const void* hit = std::memchr(at, '\n', static_cast<std::size_t>(end - at))) {
            ++breaks;
            at = static_cast<const char*>(hit) + 1;
        }
    }
    close(fd);
    return breaks;
}

void bm_reader(benchmark::State& state) {
    const std::string path = (work_root / "large").string();
    run_paired(
        state, [&] { benchmark::DoNotOptimize(expdeployd::read_file(path)); },
        [&] { benchmark::DoNotOptimize(floor_read(path.c_str())); });
    state.counters["bytes"] = static_cast<double>(fs::file_size(path));
}

// ---- 3. Deployment of 128 nodes against stand-in commands -------------------

pid_t spawn_stand_in(const char* path) {
    char* argv[] = {const_cast<char*>(path), nullptr};
    pid_t pid;
    // posix_spawn returns an error number and 0 on success; it does not report through errno. It
    // does not search PATH either, so the caller passes the full path. Each returned pid has to go
    // to await, or the ended child stays a zombie.
    if (posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0) fail("cannot start the stand-in");
    return pid;
}

void await(pid_t pid) {
    int status;
    // A signal can interrupt the wait before the child has ended. That case is retried; any other
    // error ends the run.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) fail("cannot await the stand-in");
}

// Output of the daemon (its start message) goes to /dev/null while it lasts.
class quiet_stdout {
public:
    // The order matters: standard output is duplicated first, then text still in the buffer is
    // flushed to it, and only then is the descriptor replaced. Flushed later, that earlier text
    // would be lost in /dev/null.
    quiet_stdout() : saved_(dup(STDOUT_FILENO)) {
        std::fflush(stdout);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        // The copy made by dup2 does not carry the close-on-exec flag, so programs started
        // meanwhile inherit /dev/null as their output as well.
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    // Flushes before switching back, so that text buffered during the quiet time goes to /dev/null
    // and does not turn up in front of the table.
    ~quiet_stdout() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    // A copy would hold the same saved descriptor, and the second destructor would restore from
    // one that is already closed.
    quiet_stdout(const quiet_stdout&) = delete;
    quiet_stdout& operator=(const quiet_stdout&) = delete;

private:
    int saved_;
};

void bm_deploy(benchmark::State& state) {
    const fs::path root = work_root / "deploy";
    expdeployd::deploy_settings settings = settings_under(root);
    // One push at a time, as the floor spawns: the run set's own share per
    // command. The fanned-out pushes are measured on the test bed
    // (bench/testbed_scale.sh).
    settings.push_fanout = 1;
    const auto vetted = expdeployd::vet_exp(expdeployd::read_description(bench::due_description(deploy_nodes)));
    // get_if gives null when vetting produced something other than a deployable. The pointer looks
    // into vetted, which therefore has to outlive the timed loop.
    const auto* exp = std::get_if<expdeployd::deployable>(&vetted);
    if (exp == nullptr) fail("due description refused");
    // The floor's spawn count and the per-node figures both rest on this number.
    if (static_cast<int>(exp->nodes().size()) != deploy_nodes) fail("due description lost nodes");
    const std::string stand_in = std::string(BENCH_COMMANDS_DIR) + "/runuser";
    // One push per node and the playbook, all through runuser.
    const int spawns = deploy_nodes + 1;

    // Declared before the daemon state and so destroyed after it, which keeps output from the
    // daemon's teardown quiet too.
    quiet_stdout quiet;
    expdeployd::daemon_state daemon(settings);
    expdeployd::deploy_context context = daemon.context();
    run_paired(
        state,
        [&] {
            // The timed work includes collecting the runs, just as the floor includes waiting for
            // its children. Emptying the run set also lets the next iteration start without
            // leftovers from this one.
            if (expdeployd::process_exp(*exp, context, settings) != expdeployd::DEPLOYED) fail("not deployed");
            // The playbook's keeper ends with its playbook, and the loop collects it.
            while (daemon.runs.count() > 0) daemon.loop.run_once(expdeployd::event_loop::clock::time_point::max());
        },
        [&] {
            for (int i = 0; i < spawns; ++i) await(spawn_stand_in(stand_in.c_str()));
        });
    state.counters["nodes"] = deploy_nodes;
}

// ---- 4. expq's queue: reading it and marking its clashes ---------------------

// What expq does before it prints: every description read as the daemon
// reads it, then every clash among them marked. The clash marking is timed
// on its own against the floor, the raw read of the same files, and so is
// the whole.
void bm_queue(benchmark::State& state) {
    // Argument 0 selects the spread queue and 1 the one-window queue; print_table reads the same
    // digits from the result names.
    const fs::path root = queue_root(state.range(0) != 0);
    if (chdir(root.c_str()) != 0) fail("cannot enter " + root.string());
    expdeployd::deploy_settings settings = settings_under(root);
    const std::time_t now = std::time(nullptr);
    std::vector<double> marking;
    std::size_t clashes = 0;
    const expdeployd::queue_record record;  // the daemon's record, holding nothing of these
    const auto expq = [&] {
        std::vector<expdeployd::queue_entry> entries;
        if (!expdeployd::read_queue({settings.drop_dir, settings.settle_seconds, &record}, now, entries))
            fail("cannot read the queue");
        if (entries.size() != static_cast<std::size_t>(queue_size)) fail("the queue lost descriptions");
        // A sample nested in the larger one that run_paired takes around the whole lambda: each
        // call adds one marking time here and one total there.
        marking.push_back(time_ns([&] { expdeployd::mark_clashes(entries); }));
        // Reset on every call, so the counter below holds the clashes of one pass and not the sum
        // over all iterations.
        clashes = 0;
        for (const expdeployd::queue_entry& item : entries) clashes += item.clashes.size();
    };
    expq();  // warms the page cache and the allocator
    // Drops the sample of the warm-up call, which would otherwise count towards the marking
    // median.
    marking.clear();
    run_paired(state, expq, [] { benchmark::DoNotOptimize(floor_scan()); });
    state.counters["marking_ns"] = median(marking);
    // Halved because a clashing pair is taken to appear in the lists of both its entries: 6 listed
    // clashes make 3 pairs.
    state.counters["clashing_pairs"] = static_cast<double>(clashes / 2);
}

// ---- 5. The bed's views: timeline, nodes and status page ----------------------

// The queue as the views take it: each entry a waiting booking with its clashes.
std::vector<expdeployd::bed_booking> bookings_of(const std::vector<expdeployd::queue_entry>& entries) {
    std::vector<expdeployd::bed_booking> bookings;
    bookings.reserve(entries.size());
    for (const expdeployd::queue_entry& item : entries) {
        expdeployd::bed_booking booked;
        booked.entry = item.entry;
        booked.exp_id = item.exp_id;
        booked.name = item.name.value_or("");
        booked.owner = "bench";
        booked.hosts = item.hosts;
        booked.start = item.start;
        // The end is known only when both start and duration are: a start of 1000 with 3600
        // seconds ends at 4600. Otherwise the field stays unset, and bm_view leaves it out of its
        // window.
        if (item.start && item.duration_s) booked.booked_end = *item.start + *item.duration_s;
        booked.state = expdeployd::bed_state::waiting;
        booked.status = "waiting";
        booked.log_path = "./logs/exp_" + std::to_string(item.exp_id.value_or(0)) + ".log";
        // Copied as they stand, so mark_clashes has to run on the entries before this function.
        booked.clashes = item.clashes;
        bookings.push_back(std::move(booked));
    }
    return bookings;
}

// Three pushes to every host, the later ones failing on every fifth host.
std::vector<expdeployd::host_pushes> pushes_of(const std::vector<expdeployd::bed_booking>& bookings, std::time_t now) {
    std::vector<expdeployd::host_pushes> pushes;
    // Numbers the hosts in order of first appearance. emplace leaves a known host alone, so a host
    // booked many times keeps its first number. The loop below then visits the hosts in name
    // order.
    std::map<std::string, int> seen;
    for (const expdeployd::bed_booking& item : bookings)
        for (const std::string& host : item.hosts) seen.emplace(host, static_cast<int>(seen.size()));
    for (const auto& [host, number] : seen) {
        expdeployd::host_pushes recent{host, {}};
        for (int k = 0; k < 3; ++k) {
            // The pushes go from newest to oldest: k = 0 is 600 seconds before now, k = 2 is 1800.
            // For host number 5 the pushes at 600 and 1200 seconds ago fail and the one at 1800
            // succeeds; host number 6 has no failure.
            const bool failed = number % 5 == 0 && k < 2;
            recent.pushes.push_back({now - 600 * (k + 1), failed ? "ended 255" : "ended 0",
                                     failed ? expdeployd::push_result::failed : expdeployd::push_result::ok, 1000});
        }
        pushes.push_back(std::move(recent));
    }
    return pushes;
}

enum class view_kind { timeline, nodes, page };

// One view of the queue of 10,000 bookings, against the raw read of their
// descriptions. Every booking is in the chart's window: the whole month for
// the spread queue, the afternoon for the one-window queue.
void bm_view(benchmark::State& state, view_kind kind) {
    const bool one_window = state.range(0) != 0;
    const fs::path root = queue_root(one_window);
    if (chdir(root.c_str()) != 0) fail("cannot enter " + root.string());
    const expdeployd::deploy_settings settings = settings_under(root);
    std::vector<expdeployd::queue_entry> entries;
    if (!expdeployd::read_queue({settings.drop_dir, settings.settle_seconds, nullptr}, std::time(nullptr), entries))
        fail("cannot read the queue");
    expdeployd::mark_clashes(entries);
    const std::vector<expdeployd::bed_booking> bookings = bookings_of(entries);
    // Relies on at least one booking, which prepare_files provides by writing queue_size of them.
    std::time_t first = bookings.front().start.value_or(0), last = first;
    for (const expdeployd::bed_booking& item : bookings) {
        // A booking without a start or an end falls back to the bound found so far and moves
        // nothing. Bookings of 100 to 200 and 50 to 300 give the window 50 to 300.
        first = std::min(first, item.start.value_or(first));
        last = std::max(last, item.booked_end.value_or(last));
    }
    const expdeployd::time_window window{first, last};
    // One hour into the window and not the real time, because the bookings lie in 2099 and the
    // present would fall far before the chart.
    const std::time_t now = first + 3600;
    const std::vector<expdeployd::host_pushes> pushes = pushes_of(bookings, now);
    std::size_t bytes = 0;
    // Reading the queue, marking clashes and building the pushes are done by now and stay outside
    // the samples. Storing the size of the text makes use of each result and gives the output
    // figure for the table.
    const auto render = [&] {
        switch (kind) {
            case view_kind::timeline:
                bytes = expdeployd::timeline_text(bookings, window, now, 80).size();
                break;
            case view_kind::nodes:
                bytes = expdeployd::nodes_text(expdeployd::node_states(bookings, pushes)).size();
                break;
            case view_kind::page:
                bytes = expdeployd::status_page(bookings, window, now, now, bookings).size();
                break;
        }
    };
    render();  // warms the allocator
    run_paired(state, render, [] { benchmark::DoNotOptimize(floor_scan()); });
    state.counters["bytes"] = static_cast<double>(bytes);
}

// ---- 4. Peak memory of one scan, in a process of its own ---------------------

long scan_peak_kib(const fs::path& root) {
    int fds[2];
    // A process's peak memory never goes down, so measured in this process it would show the
    // largest benchmark so far. The child gets the pipe only as its standard output; close-on-exec
    // shuts the two original descriptors in it.
    if (pipe2(fds, O_CLOEXEC) != 0) fail("cannot create a pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const std::string dir = root.string();
    char* argv[] = {const_cast<char*>(BENCH_SCAN_PEAK), const_cast<char*>(dir.c_str()), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, BENCH_SCAN_PEAK, &actions, nullptr, argv, environ) != 0)
        fail("cannot start " BENCH_SCAN_PEAK);
    posix_spawn_file_actions_destroy(&actions);
    // The read loop below ends only when no writer is left. With this end still open here, it
    // would wait forever after the child has exited.
    close(fds[1]);
    std::string out;
    char buffer[256];
    // The output is drained before the wait, so the child cannot get stuck writing to a full pipe.
    for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(got));
    close(fds[0]);
    int status;
    waitpid(pid, &status, 0);
    // The exit code has meaning only after a normal exit, hence the order of the tests. Empty
    // output is refused here because stol would throw on it.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.empty()) fail("bench_scan_peak failed");
    return std::stol(out);
}

long median_peak(const fs::path& root) {
    std::vector<double> peaks;
    // Five runs leave a true middle value, so one or two odd peaks do not decide the result.
    for (int i = 0; i < 5; ++i) peaks.push_back(static_cast<double>(scan_peak_kib(root)));
    return static_cast<long>(median(peaks));
}

// ---- Report -----------------------------------------------------------------

// Keeps the counters of every run for the table; prints a line per benchmark
// on standard error as it ends.
class collector : public benchmark::BenchmarkReporter {
public:
    // Returning false here would make the library skip the benchmarks.
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            std::map<std::string, double> counters;
            for (const auto& [name, counter] : run.counters) counters[name] = counter.value;
            // Built from the function name and arguments alone, giving for example scan/10000. The
            // library's full name also carries suffixes for the minimum time and real time, which
            // the lookups in print_table do not have. A later run under the same name replaces the
            // earlier one.
            std::string name = run.run_name.function_name;
            if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
            results[name] = counters;
            std::fprintf(stderr, "done: %s (%lld iterations)\n", run.benchmark_name().c_str(),
                         static_cast<long long>(run.iterations));
        }
    }
    std::map<std::string, std::map<std::string, double>> results;
};

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

void print_table(const collector& runs) {
    // For results that must be there. Each section first tests whether its result exists and is
    // left out if not, so a run limited by a benchmark filter still prints its table.
    auto get = [&](const std::string& name) -> const std::map<std::string, double>& {
        const auto found = runs.results.find(name);
        if (found == runs.results.end()) fail("no result for " + name);
        return found->second;
    };
    std::printf("\n%-28s %14s %14s %8s  %s\n", "measure", "daemon", "floor", "ratio", "goal");

    std::vector<std::pair<double, double>> scan_per_file;  // daemon, floor, in µs
    for (int n : scan_sizes) {
        const std::string name = "scan/" + std::to_string(n);
        if (runs.results.find(name) == runs.results.end()) continue;
        const auto& r = get(name);
        const double daemon = r.at("daemon_ns"), floor = r.at("floor_ns");
        const bool goal = n == 10000;
        char label[64];
        std::snprintf(label, sizeof label, "scan N=%d, per scan", n);
        // The unit is part of the column: 11 characters for the number, a space and two for the
        // unit fill the 14 of the heading. Only the largest scan has a goal, a ratio of at most
        // 1.30.
        std::printf("%-28s %11.1f µs %11.1f µs %8.2f  %s\n", label, daemon / 1e3, floor / 1e3,
                    daemon / floor, goal ? (daemon / floor <= 1.3 ? "<= 1.30: met" : "<= 1.30: MISSED") : "");
        std::snprintf(label, sizeof label, "scan N=%d, per file", n);
        // Nanoseconds per scan divided by files and by 1000: 13,000,000 ns over 10,000 files is
        // 1.30 µs per file.
        std::printf("%-28s %11.2f µs %11.2f µs\n", label, daemon / n / 1e3, floor / n / 1e3);
        scan_per_file.emplace_back(daemon / n / 1e3, floor / n / 1e3);
    }
    if (runs.results.count("scan_record/10000")) {
        const auto& r = get("scan_record/10000");
        const double daemon = r.at("daemon_ns"), floor = r.at("floor_ns");
        std::printf("%-28s %11.1f µs %11.1f µs %8.2f  <= 1.10: %s; record written: %s\n",
                    "scan N=10000, record on/off", daemon / 1e3, floor / 1e3, daemon / floor,
                    verdict(daemon / floor <= 1.1), r.at("record_written") != 0 ? "yes (MISSED)" : "no");
    }
    if (runs.results.count("scan_outputs/10000")) {
        const auto& r = get("scan_outputs/10000");
        const double daemon = r.at("daemon_ns"), floor = r.at("floor_ns");
        std::printf("%-28s %11.1f µs %11.1f µs %8.2f  <= 1.10: %s\n", "scan N=10000, metrics+page",
                    daemon / 1e3, floor / 1e3, daemon / floor, verdict(daemon / floor <= 1.1));
    }
    if (runs.results.count("reader")) {
        const auto& r = get("reader");
        // The columns show throughput but the ratio still compares times, so higher is worse.
        // Reading 1.05 MB in 2 ms is about 525 MB/s; with a floor of 1 ms the ratio is 2.00.
        const double mb = r.at("bytes") / 1e6;
        const double daemon = r.at("daemon_ns") / 1e9, floor = r.at("floor_ns") / 1e9;
        std::printf("%-28s %9.0f MB/s %9.0f MB/s %8.2f  <= 3.00: %s\n", "reader, 1 MiB description",
                    mb / daemon, mb / floor, daemon / floor, verdict(daemon / floor <= 3.0));
    }
    if (runs.results.count("deploy")) {
        const auto& r = get("deploy");
        const double daemon = r.at("daemon_ns"), floor = r.at("floor_ns");
        const double nodes = r.at("nodes");
        std::printf("%-28s %11.1f µs %11.1f µs %8.3f  <= 1.10: %s\n", "deploy 128 nodes, per node",
                    daemon / nodes / 1e3, floor / nodes / 1e3, daemon / floor,
                    verdict(daemon / floor <= 1.1));
        // What remains after the floor's process starts: 140 ms against 128 ms leaves 12 ms, or
        // 93.75 µs for each of 128 nodes.
        std::printf("%-28s %11.2f µs\n", "  daemon's own, per node", (daemon - floor) / nodes / 1e3);
    }
    for (const char* corpus : {"0", "1"}) {
        const std::string name = std::string("queue/") + corpus;
        if (runs.results.find(name) == runs.results.end()) continue;
        const auto& r = get(name);
        const double daemon = r.at("daemon_ns"), floor = r.at("floor_ns");
        const double marking = r.at("marking_ns");
        // The goal applies to the clash marking alone. The next line shows the whole pass, reading
        // included, with no goal.
        std::printf("%-28s %11.1f ms %11.1f ms %8.2f  <= 2.00: %s (%.0f clashing pairs)\n",
                    *corpus == '0' ? "expq clashes, spread" : "expq clashes, one window", marking / 1e6,
                    floor / 1e6, marking / floor, verdict(marking / floor <= 2.0), r.at("clashing_pairs"));
        std::printf("%-28s %11.1f ms %11.1f ms %8.2f\n", "  with reading the queue", daemon / 1e6, floor / 1e6,
                    daemon / floor);
    }
    for (const char* view : {"timeline", "nodes", "page"}) {
        for (const char* corpus : {"0", "1"}) {
            const std::string name = std::string("view_") + view + "/" + corpus;
            if (runs.results.find(name) == runs.results.end()) continue;
            const auto& r = get(name);
            const double daemon = r.at("daemon_ns"), floor = r.at("floor_ns");
            char label[64];
            std::snprintf(label, sizeof label, "%s, %s", view, *corpus == '0' ? "spread" : "one window");
            std::printf("%-28s %11.1f ms %11.1f ms %8.2f  <= 2.00: %s (%.1f MB out)\n", label, daemon / 1e6,
                        floor / 1e6, daemon / floor, verdict(daemon / floor <= 2.0), r.at("bytes") / 1e6);
        }
    }
    if (runs.results.count("memory")) {
        const auto& r = get("memory");
        const double full = r.at("peak_kib"), empty = r.at("empty_kib");
        // The difference is what 10,000 waiting files add to the peak. With 5200 KiB against 4600
        // KiB it is +600 KiB, within the allowed 1024.
        std::printf("%-28s %10.0f KiB %10.0f KiB %+7.0f KiB <= +1024 KiB: %s\n",
                    "peak RSS, scan of 10,000", full, empty, full - empty,
                    verdict(full - empty <= 1024));
    }
    // Needs all three sizes; with one filtered out, the positions used below would be missing or
    // mean another size.
    if (scan_per_file.size() == 3) {
        // Linear when the time per file stays the same across N.
        const double spread = scan_per_file[2].first / scan_per_file[0].first;
        const double floor_spread = scan_per_file[2].second / scan_per_file[0].second;
        std::printf("%-28s per file %.2f / %.2f / %.2f µs at N = 100 / 1,000 / 10,000 "
                    "(floor %.2f / %.2f / %.2f)\n",
                    "growth", scan_per_file[0].first, scan_per_file[1].first, scan_per_file[2].first,
                    scan_per_file[0].second, scan_per_file[1].second, scan_per_file[2].second);
        // Growth under 1.25 counts as linear outright. Beyond that it is held against the floor's
        // own growth plus 15%: a growth of 1.40 passes beside a floor of 1.30, whose limit is
        // 1.495, but not beside 1.10, whose limit is 1.265.
        std::printf("%-28s per file x%.2f from N = 100 to 10,000 (floor x%.2f): %s; the floor's "
                    "open/read/close is %.0f%% of the time per file\n",
                    "", spread, floor_spread,
                    spread < 1.25 ? "linear, the per-file term dominates"
                    : spread < 1.15 * floor_spread
                        ? "linear in the daemon's own work; the floor's per-file cost grows with the folder"
                        : "NOT linear",
                    100 * scan_per_file[2].second / scan_per_file[2].first);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // As in the daemon: a push whose program exits without reading its input
    // must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string path = std::string(BENCH_COMMANDS_DIR) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    setenv("PATH", path.c_str(), 1);

    std::string pattern = (fs::temp_directory_path() / "expdeployd-bench.XXXXXX").string();
    // mkdtemp replaces the six X in place with a unique ending, so it needs the writable string,
    // and work_root can be taken from it only afterwards.
    if (mkdtemp(pattern.data()) == nullptr) fail("cannot create a temporary directory");
    work_root = pattern;
    std::fprintf(stderr, "preparing descriptions under %s\n", work_root.c_str());
    prepare_files();

    // Real time counts towards the minimum because the deploy benchmark mostly waits for child
    // processes, which the CPU time of this process would hardly show. It covers both halves of
    // each pair.
    for (int n : scan_sizes)
        benchmark::RegisterBenchmark("scan", bm_scan)
            ->Arg(n)
            ->MinTime(n == 10000 ? 3.0 : 1.0)
            ->UseRealTime();
    benchmark::RegisterBenchmark("scan_record", bm_scan_record)->Arg(10000)->MinTime(3.0)->UseRealTime();
    benchmark::RegisterBenchmark("scan_outputs", bm_scan_outputs)->Arg(10000)->MinTime(3.0)->UseRealTime();
    benchmark::RegisterBenchmark("reader", bm_reader)->MinTime(1.0)->UseRealTime();
    // 10,000 descriptions of 128 hosts: spread over a month, or all in one window.
    benchmark::RegisterBenchmark("queue", bm_queue)->Arg(0)->Arg(1)->MinTime(3.0)->UseRealTime();
    // The same queues drawn: every booking in the chart's window.
    benchmark::RegisterBenchmark("view_timeline", bm_view, view_kind::timeline)->Arg(0)->Arg(1)->MinTime(2.0)->UseRealTime();
    benchmark::RegisterBenchmark("view_nodes", bm_view, view_kind::nodes)->Arg(0)->Arg(1)->MinTime(2.0)->UseRealTime();
    benchmark::RegisterBenchmark("view_page", bm_view, view_kind::page)->Arg(0)->Arg(1)->MinTime(2.0)->UseRealTime();
    benchmark::RegisterBenchmark("deploy", bm_deploy)->MinTime(3.0)->UseRealTime();
    // One iteration is enough, since it already starts ten child processes: five over the full
    // folder and five over the empty one.
    benchmark::RegisterBenchmark("memory", [](benchmark::State& state) {
        for (auto _ : state) {
            state.counters["peak_kib"] = static_cast<double>(median_peak(scan_root(10000)));
            state.counters["empty_kib"] = static_cast<double>(median_peak(work_root / "empty"));
        }
    })->Iterations(1);

    // Removes the library's own options from argv; whatever is left is reported as unknown and
    // ends the program before anything is measured.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    collector runs;
    benchmark::RunSpecifiedBenchmarks(&runs);
    benchmark::Shutdown();
    std::error_code ignored;
    // The benchmarks leave the current directory inside the tree, so the process steps out before
    // deleting it. Errors are ignored in both calls, so a failed cleanup does not cost the table.
    // Cleaning up first also means that a missing result, which exits in print_table, leaves no
    // folder behind.
    fs::current_path(work_root.parent_path(), ignored);
    fs::remove_all(work_root, ignored);
    print_table(runs);
}
