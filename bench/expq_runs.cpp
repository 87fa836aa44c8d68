// What expq costs to list a queue whose experiments have huge logs, against
// the same queue without logs (it must not read them: same time, same
// memory), what a long history in the record adds, and what --nodes costs
// over a node list of 1,000 nodes and 10,000 bookings against the listing
// of the same queue and record.
//   bench_expq_runs [--runs N]
// Each figure is the median of N runs of the expq program (wall time, peak
// resident memory from wait4).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "record/path.hpp"
#include "record/record.hpp"
#include "record/sqlite.hpp"

// Handed to posix_spawn, so that expq runs with the same environment as this program.
extern char** environ;

namespace fs = std::filesystem;
using namespace expdeployd;

namespace {

constexpr int started_entries = 50;
constexpr std::uint64_t log_bytes = 1ull << 30;  // 1 GiB, sparse
constexpr int history = 10000;                   // deployments of earlier experiments
constexpr int history_hosts = 8;
constexpr int listed_nodes = 1000;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_expq_runs: %s\n", what.c_str());
    std::exit(1);
}

struct sample {
    // Wall time from just before the spawn until the exit status has been collected, so it
    // includes the cost of creating the process.
    double ms = 0;
    // Taken from ru_maxrss, which Linux counts in KiB.
    long peak_kib = 0;
};

// One run of expq listing the queue under root as JSON, with extra arguments.
sample run_expq(const fs::path& root, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {EXPQ_PATH,   "--json",    "--drop-dir",  (root / "toflash").string(),
                                     "--log-dir", (root / "logs").string(), "--state-dir", (root / "state").string(),
                                     "--run-dir", (root / "run").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, EXPQ_PATH, &actions, nullptr, argv.data(), environ) != 0) fail("cannot start expq");
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("expq failed under " + root.string());
    return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
            usage.ru_maxrss};
}

sample median_of(const fs::path& root, int runs, const std::vector<std::string>& extra = {}) {
    std::vector<double> ms;
    std::vector<long> peaks;
    run_expq(root, extra);  // warms the page cache
    for (int i = 0; i < runs; ++i) {
        const sample one = run_expq(root, extra);
        ms.push_back(one.ms);
        peaks.push_back(one.peak_kib);
    }
    std::sort(ms.begin(), ms.end());
    std::sort(peaks.begin(), peaks.end());
    return {ms[ms.size() / 2], peaks[peaks.size() / 2]};
}

// Deployments of files long gone, ended a month ago, written into the
// record in one change (the daemon's one change per step would take minutes).
// With spread, their hosts are spread over node0 to node(spread-1) and each
// has its push.
void add_history(const fs::path& state, int earlier, int spread) {
    sqlite::connection db(record_path(state.string()), sqlite::connection::access::read_write_create, 1000);
    sqlite::transaction change(db);
    const std::time_t month_ago = std::time(nullptr) - 86400 * 30;
    for (int i = 0; i < earlier; ++i) {
        db.prepare("INSERT INTO deployment (entry, device, inode, mtime_ns, exp_id, name, owner_uid, start, booked_end, "
                   "log_path, began_at, ended_at, rename_result, renamed_at) "
                   "VALUES (?1, 1, ?2, 1, ?3, x'65', 0, ?4, ?4 + 600, x'2e2f6c6f67732f6f6c642e6c6f67', ?4, ?4, 'done', ?4)")
            .bind_bytes(1, "old" + std::to_string(i))
            .bind(2, 900000000 + i)
            .bind(3, 100000 + i)
            .bind(4, month_ago + i)
            .run();
        const std::int64_t id = db.query_integer("SELECT last_insert_rowid()");
        for (int h = 0; h < history_hosts; ++h) {
            const std::string host = "node" + std::to_string(spread > 0 ? (i * history_hosts + h) % spread : h);
            db.prepare("INSERT INTO deployment_host (deployment_id, position, host) VALUES (?1, ?2, ?3)")
                .bind(1, id)
                .bind(2, h)
                .bind_bytes(3, host)
                .run();
            if (spread == 0) continue;
            db.prepare("INSERT INTO push (deployment_id, position, host, began_at, ended_at, status, result) "
                       "VALUES (?1, ?2, ?3, ?4, ?4 + 1, x'656e6465642030', 'ok')")
                .bind(1, id)
                .bind(2, h)
                .bind_bytes(3, host)
                .bind(4, month_ago + i)
                .run();
        }
        db.prepare("INSERT INTO playbook (deployment_id, pid, start_ticks, started_at, ended_at, wait_status, how) "
                   "VALUES (?1, 4242, 1, ?2, ?2 + 60, 0, 'ended')")
            .bind(1, id)
            .bind(2, month_ago + i)
            .run();
    }
    change.commit();
}

// A queue of started experiments, each deployed and ended, as the daemon
// records them; with history, the record also holds that many deployments
// of files long gone.
void make_queue(const fs::path& root, bool huge_logs, int earlier, int spread = 0) {
    for (const char* sub : {"toflash", "logs", "state", "run"}) fs::create_directories(root / sub);
    daemon_record record((root / "state").string());
    const std::time_t now = std::time(nullptr);
    if (earlier > 0) add_history(root / "state", earlier, spread);
    for (int i = 0; i < started_entries; ++i) {
        const std::string name = "exp" + std::to_string(i);
        const fs::path file = root / "toflash" / (name + ".started");
        std::ofstream(file) << "exp_id: " << i << "\nname: e\ndate: 2000-01-01T10:00\ntime: 01:00\narch: x86\ndir: d\n"
                            << "nodes: [a@node" << i << "]\n";
        struct stat st {};
        if (stat(file.c_str(), &st) != 0) fail("cannot write " + file.string());
        deployment_start start{name, identity_of(st), i, "e", 0, {"node" + std::to_string(i)}, now - 600, 3600,
                               now + 3000, "./logs/exp_" + std::to_string(i) + ".log", now - 600};
        const deployment_id id = record.begin_deployment(start);
        record.note_playbook_started(id, {4242, 1, now - 598});
        record.note_playbook_ended(id, {0, now - 60, playbook_end_kind::ended});
        if (!huge_logs) continue;
        const fs::path log = root / "logs" / ("exp_" + std::to_string(i) + ".log");
        std::ofstream(log) << "==> expdeployd: deployment of " << name << " at 2030-01-01T10:00:00Z\n";
        fs::resize_file(log, log_bytes);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 31;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::atoi(argv[++i]);
    std::string pattern = (fs::temp_directory_path() / "expdeployd-expq-bench.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) fail("cannot create a temporary directory");
    const fs::path work = pattern;
    make_queue(work / "no-logs", false, 0);
    make_queue(work / "huge-logs", true, 0);
    make_queue(work / "history", false, history);
    make_queue(work / "nodes", false, history, listed_nodes);
    const std::string node_list = (work / "nodes" / "nodes").string();
    {
        std::ofstream list(node_list);
        for (int i = 0; i < listed_nodes; ++i) list << "node" << i << " kind=pi4 site=lab\n";
    }
    chmod(node_list.c_str(), 0644);

    const sample plain = median_of(work / "no-logs", runs);
    const sample huge = median_of(work / "huge-logs", runs);
    const sample long_history = median_of(work / "history", runs);
    const sample listing = median_of(work / "nodes", runs, {"--nodes-file", node_list});
    const sample nodes = median_of(work / "nodes", runs, {"--nodes", "--nodes-file", node_list});
    fs::remove_all(work);

    std::printf("%-44s %10s %12s\n", "expq --json, 50 started experiments", "time", "peak RSS");
    std::printf("%-44s %7.1f ms %8ld KiB\n", "  no logs", plain.ms, plain.peak_kib);
    std::printf("%-44s %7.1f ms %8ld KiB  x%.2f, %+ld KiB: %s\n", "  each log 1 GiB", huge.ms, huge.peak_kib,
                huge.ms / plain.ms, huge.peak_kib - plain.peak_kib,
                huge.ms <= 1.1 * plain.ms && huge.peak_kib - plain.peak_kib <= 1024 ? "unchanged (met)" : "MISSED");
    std::printf("%-44s %7.1f ms %8ld KiB  x%.2f\n", "  and 10,000 earlier deployments of 8 hosts", long_history.ms,
                long_history.peak_kib, long_history.ms / plain.ms);
    std::printf("%-44s %10s %12s\n", "1,000 listed nodes, 10,000 bookings", "time", "peak RSS");
    std::printf("%-44s %7.1f ms %8ld KiB\n", "  expq --json (the raw read)", listing.ms, listing.peak_kib);
    std::printf("%-44s %7.1f ms %8ld KiB  x%.2f: %s\n", "  expq --nodes --json", nodes.ms, nodes.peak_kib,
                nodes.ms / listing.ms, nodes.ms <= 2 * listing.ms ? "within 2x (met)" : "MISSED");
    return 0;
}
