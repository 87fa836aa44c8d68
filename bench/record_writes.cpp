// The cost of one deployment's record writes, in wall time, in the
// record's journal mode, next to the deployment's own time on the test bed.
//   bench_record_writes [--dir DIR] [--deployments N]
// DIR should be on the file system of the state folder (/var/lib): the cost
// is that of its flushes.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "record/record.hpp"

namespace fs = std::filesystem;
using namespace expdeployd;

namespace {

// A whole deployment on the test bed, from the start message to the
// playbook's start (bench/testbed_scale.sh).
struct deployment_size {
    int hosts;
    // Denominator of the printed share, so it sets how strict the goal is: 1 % of 1000 ms leaves
    // 10 ms for the first eight changes, 1 % of 2600 ms leaves 26 ms.
    double deployment_ms;
};
constexpr deployment_size sizes[] = {{3, 1000}, {128, 2600}};
constexpr const char* modes[] = {"wal"};
// Rounds each record goes through before its times count. They write real deployments, so the
// measured ones land in a record that already holds five.
constexpr int warm_up = 5;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_record_writes: %s\n", what.c_str());
    std::exit(1);
}

// Uses the steady clock, so that setting the system time during a run cannot stretch or shrink an
// interval.
double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The calls of one deployment, in the order the daemon makes them; the time
// each took, in ms.
std::vector<double> record_one(daemon_record& record, std::int32_t exp_id, int hosts) {
    deployment_start start;
    start.entry = "exp" + std::to_string(exp_id);
    // The middle value moves with exp_id, so no two deployments in one record carry the same file
    // triple.
    start.file = {2049, static_cast<std::uint64_t>(100000 + exp_id), 1700000000000000000};
    start.exp_id = exp_id;
    start.name = "bench deployment";
    start.owner_uid = 1000;
    for (int i = 1; i <= hosts; ++i) start.hosts.push_back("node" + std::to_string(i));
    start.start = 1700000000;
    start.duration_seconds = 5400;
    start.log_path = "./logs/exp_" + std::to_string(exp_id) + ".log";
    start.began = 1700000000 + exp_id;
    start.booked_end = start.began + start.duration_seconds;
    // Built before the first timed call, like start, so that preparing up to 128 entries does not
    // count as record time.
    std::vector<push_end> ends;
    for (const std::string& host : start.hosts) ends.push_back({host, "ended 0", push_result::ok});

    std::vector<double> times;
    deployment_id id = no_deployment;
    // The interval is read before push_back runs, so growing the vector is not part of it. The
    // calls capture by reference, which lets the later ones see the id that the first one assigns.
    auto timed = [&](auto&& call) {
        const auto at = std::chrono::steady_clock::now();
        call();
        times.push_back(ms_since(at));
    };
    timed([&] { id = record.begin_deployment(start); });
    timed([&] { record.begin_compile(id, start.began); });
    timed([&] { record.end_compile(id, {"not needed, out.bin is there", true, start.began}); });
    timed([&] { record.begin_pushes(id, start.hosts, start.began); });
    timed([&] { record.end_pushes(id, ends, start.began + 1); });
    timed([&] { record.note_inventory(id, "/etc/ansible/exp_" + std::to_string(exp_id) + ".hosts", start.began + 1); });
    timed([&] { record.note_playbook_started(id, {4242, 123456, start.began + 1}); });
    timed([&] { record.note_rename_done(id, start.began + 1); });
    // Must stay the last timed call: main subtracts times.back() to get the cost of the changes
    // made while the deployment runs.
    timed([&] { record.note_playbook_ended(id, {0, start.began + 5400, playbook_end_kind::ended}); });
    // Checked once after all nine calls, outside the timing, so a run whose record dropped out
    // ends here instead of adding its times to the medians.
    if (!record.online() || id == no_deployment) fail("the record went offline");
    return times;
}

// Sorts its own copy and rounds the index down without interpolating: of 60 samples, 0.5 gives
// index 29 and 0.9 gives index 53. Needs at least one sample, since size() - 1 wraps on an empty
// vector.
double percentile(std::vector<double> samples, double fraction) {
    std::sort(samples.begin(), samples.end());
    return samples[static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    fs::path base = fs::temp_directory_path();
    int deployments = 60;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
            base = argv[++i];
        } else if (std::strcmp(argv[i], "--deployments") == 0 && i + 1 < argc) {
            // Text that is not a number reads as 0 and is raised to 1, which keeps the sample
            // vectors from being empty when percentile reads them.
            deployments = std::max(1, std::atoi(argv[++i]));
        } else {
            fail("usage: bench_record_writes [--dir DIR] [--deployments N]");
        }
    }
    // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
    std::string pattern = (base / "expdeployd-record-bench.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) fail("cannot create a folder under " + base.string());
    const fs::path root = pattern;
    std::printf("record writes under %s, %d deployments per row (median and 90th percentile)\n\n", root.c_str(),
                deployments);
    std::printf("%-9s %6s %12s %12s %12s %14s %9s   %s\n", "journal", "hosts", "all 9", "p90", "per change",
                "first 8", "share", "goal: first 8 < 1 % of the deployment");

    for (const deployment_size& size : sizes) {
        // One record per mode, written in turns, so that every mode meets the
        // same load of the machine.
        std::vector<std::unique_ptr<daemon_record>> records;
        records.reserve(std::size(modes));
        for (const char* mode : modes) {
            const fs::path state = root / (std::string(mode) + "-" + std::to_string(size.hosts));
            records.push_back(std::make_unique<daemon_record>(state.string()));
            if (!records.back()->online()) fail("cannot open the record in " + state.string());
        }
        // One list per record: totals and within get one value per counted deployment, per_change
        // gets nine, so 60 deployments give 540 single times.
        std::vector<std::vector<double>> totals(records.size()), within(records.size()), per_change(records.size());
        for (int i = 0; i < warm_up + deployments; ++i) {
            for (std::size_t turn = 0; turn < records.size(); ++turn) {
                // Shifts the starting record by one each round: two records would go 0, 1 and then
                // 1, 0. With a single record m stays 0.
                const std::size_t m = (turn + static_cast<std::size_t>(i)) % records.size();
                // i + 1 also counts the warm-up rounds, so ids never repeat within a record. They
                // start again at 1 for the next size, which writes to its own folder.
                const std::vector<double> times = record_one(*records[m], i + 1, size.hosts);
                if (i < warm_up) continue;
                double total = 0;
                for (double time : times) total += time;
                totals[m].push_back(total);
                // The playbook ends long after the deployment.
                within[m].push_back(total - times.back());
                per_change[m].insert(per_change[m].end(), times.begin(), times.end());
            }
        }
        for (std::size_t m = 0; m < records.size(); ++m) {
            // The median of the first eight changes decides the goal. For 128 hosts, 13 ms of 2600
            // ms is 0.5 % and met, while exactly 1 % counts as missed.
            const double in_deployment = percentile(within[m], 0.5);
            const double share = 100 * in_deployment / size.deployment_ms;
            std::printf("%-9s %6d %9.2f ms %9.2f ms %9.3f ms %11.2f ms %7.2f %%   %s (of %.1f s)\n", modes[m],
                        size.hosts, percentile(totals[m], 0.5), percentile(totals[m], 0.9),
                        percentile(per_change[m], 0.5), in_deployment, share, share < 1 ? "met" : "MISSED",
                        size.deployment_ms / 1000);
        }
    }
    // The counts here and in the column titles are plain text, so adding or removing a timed call
    // in record_one means changing them too.
    std::printf("\n9 changes per deployment: begin, compile began and ended, pushes began and ended, inventory,\n"
                "playbook started, rename (the first 8, made while the deployment runs), playbook ended (once the\n"
                "experiment is over). Medians per deployment. The writer uses \"%.*s\".\n",
                static_cast<int>(RECORD_JOURNAL_MODE.size()), RECORD_JOURNAL_MODE.data());
    // By now each size's records have been destroyed at the end of its loop pass, so none is still
    // open when its folder goes.
    fs::remove_all(root);
    return 0;
}
