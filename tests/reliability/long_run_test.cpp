// Long runs and big folders: many scans without growth, many children ending
// during one pause, and folders full of descriptions of every kind.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <random>

#include "daemon/pause.hpp"
#include "daemon/scan.hpp"
#include "runs/fan_out.hpp"
#include "support.hpp"

namespace {

using namespace reliability;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;
using testing_support::fake_bed;

class LongRun : public testing::Test {
protected:
    void SetUp() override { old_sigpipe_ = std::signal(SIGPIPE, SIG_IGN); }
    void TearDown() override { std::signal(SIGPIPE, old_sigpipe_); }

    fs::path drop_path(const std::string& name) const { return bed_.root() / "toflash" / name; }

    // A folder of descriptions that are never deployed: some wait for their
    // start, some are refused for each kind of reason, one is not text at all.
    void drop_waiting_and_refused() {
        for (int i = 0; i < 20; ++i) bed_.drop("future" + std::to_string(i), description(100 + i, FUTURE, "nodes: [a@h1, b@h2]\n"));
        bed_.drop("no_keys", "just a note\n");
        bed_.drop("missing_date", "exp_id: 1\nname: n\ntime: 00:10\narch: x86\ndir: d\n");
        bed_.drop("bad_time", description(201, PAST).replace(description(201, PAST).find("00:10"), 5, "12"));
        bed_.drop("huge_id", "exp_id: 99999999999\n" + description(202, PAST).substr(description(202, PAST).find('\n') + 1));
        bed_.drop("blank_host", description(203, PAST, "nodes: [a@h 1]\n"));
        bed_.drop("zero_byte", description(204, PAST, std::string("file: a\0b\n", 10)));
        bed_.drop("bad_utf8_dir", description(205, PAST, "dir: \xff\xfe\n"));
        bed_.drop("up_dir", description(206, PAST, "dir: ../etc\n"));
        bed_.drop("arm_no_file", description(207, PAST, "arch: arm\n"));
        std::string nine;
        for (int i = 0; i < 9; ++i) nine += "nodes: [l" + std::to_string(i) + "@h]\n";
        bed_.drop("nine_lines", description(208, PAST, nine));
        std::mt19937 random(7);
        std::string junk(8192, '\0');
        for (char& c : junk) c = static_cast<char>(random());
        bed_.drop("binary", junk);
    }

    fake_bed bed_;
    expdeployd::daemon_state memory_{bed_.settings()};

private:
    void (*old_sigpipe_)(int) = SIG_DFL;
};

constexpr int refused_descriptions = 11;

TEST_F(LongRun, ThousandScansKeepMemoryDescriptorsAndChildrenFlat) {
    drop_waiting_and_refused();
    const auto settings = bed_.settings();
    CaptureStderr();
    CaptureStdout();
    // Every scan deploys one description again, under an id of its own as
    // the last one's playbook may still run; every tenth also pushes to two nodes.
    const auto scan_once = [&](int i) {
        const bool with_nodes = i % 10 == 0;
        bed_.drop("due", description(30000 + i, PAST, with_nodes ? "nodes: [a@h1, b@h2]\n" : ""));
        expdeployd::check_files(memory_, settings);
    };
    constexpr int warm_up = 50, scans = 1000;
    for (int i = 0; i < warm_up; ++i) scan_once(i);
    // Each playbook still running holds its keeper's pidfd: counted once they are all collected.
    testing_support::await_background(memory_);
    // The record's page cache fills as the record grows, up to its bound:
    // counted apart from the rest of the daemon's memory.
    const long rss_start = anonymous_rss_kib() - static_cast<long>(sqlite3_memory_used() / 1024);
    const int fds_start = open_fd_count();
    for (int i = 0; i < scans; ++i) scan_once(i);
    testing_support::await_background(memory_);
    const long record_kib = static_cast<long>(sqlite3_memory_used() / 1024);
    const long rss_end = anonymous_rss_kib() - record_kib;
    const int fds_end = open_fd_count();
    ASSERT_TRUE(wait_for(children_ended, 20));
    expdeployd::check_files(memory_, settings);
    const std::string out = GetCapturedStdout();
    const std::string errors = testing_support::errors_only(GetCapturedStderr());

    std::printf("scans: %d after %d to warm up; resident anonymous memory besides the record's %ld KiB at start, "
                "%ld KiB at end; the record's %ld KiB\n",
                scans, warm_up, rss_start, rss_end, record_kib);
    RecordProperty("scans", scans);
    RecordProperty("rss_start_kib", std::to_string(rss_start));
    RecordProperty("rss_end_kib", std::to_string(rss_end));
    EXPECT_EQ(fds_end, fds_start);
    EXPECT_TRUE(children().empty()) << children().size() << " children left";
#ifndef EXPDEPLOYD_UNDER_ASAN
    EXPECT_LT(rss_end - rss_start, 512) << "resident memory grew";
    // SQLite's default page cache is bounded at 2,000 KiB per connection.
    EXPECT_LT(record_kib, 3 * 1024) << "the record's memory outgrew its cache";
#endif
    // Each refused description was reported once, the waiting ones never deployed.
    EXPECT_EQ(count_of(errors, ": refused, not deployed: "), static_cast<std::size_t>(refused_descriptions));
    EXPECT_EQ(memory_.memory.refused.size(), static_cast<std::size_t>(refused_descriptions));
    EXPECT_TRUE(memory_.memory.deployed.empty());
    EXPECT_EQ(count_of(out, "Starting deployment"), static_cast<std::size_t>(warm_up + scans));
    EXPECT_EQ(count_of(out, "Starting deployment of \"[1"), 0u);
    const auto calls = bed_.calls();
    EXPECT_EQ(count_calls(calls, "ansible-playbook"), warm_up + scans);
    EXPECT_EQ(count_calls(calls, "ssh"), 2 * (warm_up + scans) / 10);
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(fs::exists(drop_path("future" + std::to_string(i))));
}

int signals_seen = 0;
void count_signal(int) { ++signals_seen; }

// With a handler installed, each child's end interrupts the sleep (without
// one, SIGCHLD would not even wake it): the pause must resume every time.
TEST_F(LongRun, PauseKeepsItsLengthWhileManyPlaybooksEnd) {
    setenv("PATH", (std::string(RELIABILITY_FAKES_DIR) + ":" + std::getenv("PATH")).c_str(), 1);
    setenv("FAKE_PLAYBOOK_SLEEP", "1", 1);
    constexpr int playbooks = 40;
    for (int i = 0; i < playbooks; ++i) bed_.drop("burst" + std::to_string(i), description(400 + i, PAST));
    struct sigaction action {}, old_chld{}, old_usr1{};
    action.sa_handler = count_signal;  // no SA_RESTART
    sigaction(SIGCHLD, &action, &old_chld);
    sigaction(SIGUSR1, &action, &old_usr1);

    CaptureStdout();
    expdeployd::check_files(memory_, bed_.settings());
    // More ends, and other signals, spread over the pause.
    for (int i = 1; i <= 8; ++i) {
        int error = 0;
        memory_.runs.start_kept({{"sh", "-c", "sleep " + std::to_string(0.2 * i) + "; kill -USR1 " + std::to_string(getpid())},
                            std::nullopt, "signal sender"},
                           "", std::nullopt, std::chrono::seconds(1), nullptr, error);
    }
    signals_seen = 0;
    const auto start = std::chrono::steady_clock::now();
    expdeployd::scan_pause(expdeployd::system_sleeps(memory_.loop)).wait(2);
    const double paused = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int seen = signals_seen;
    GetCapturedStdout();

    ASSERT_TRUE(wait_for(children_ended, 10));
    expdeployd::check_files(memory_, bed_.settings());
    sigaction(SIGCHLD, &old_chld, nullptr);
    sigaction(SIGUSR1, &old_usr1, nullptr);

    EXPECT_GE(paused, 2.0);
    // Starting the whole interval again after each signal would last until
    // about 2 s after the last one (at about 1.6 s).
    EXPECT_LT(paused, 3.5);
    EXPECT_GE(seen, 8) << "the pause was not interrupted as the test means";
    EXPECT_TRUE(children().empty());
    EXPECT_EQ(count_calls(bed_.calls(), "ansible-playbook"), playbooks);
    for (int i = 0; i < playbooks; ++i) EXPECT_TRUE(fs::exists(drop_path("burst" + std::to_string(i) + ".started")));
}

TEST_F(LongRun, BigFolderDeploysExactlyTheDueDescriptions) {
    for (int i = 0; i < 1000; ++i) bed_.drop("waiting" + std::to_string(i), description(1000 + i, FUTURE, "nodes: [a@w]\n"));
    bed_.drop("due", description(1, PAST, "nodes: [x@n1]\n"));
    std::mt19937 random(11);
    std::string junk(1 << 16, '\0');
    for (char& c : junk) c = static_cast<char>(random());
    bed_.drop("binary", junk);
    // A due description behind 1 MiB of lines that fit no rule.
    std::string filler;
    while (filler.size() < (1u << 20)) filler += "this line has no key, only words and digits 0123456789\n";
    bed_.drop("one_mib", filler + description(2, PAST));
    // One line of 2 MiB: only its first 1023 bytes make a line with a key.
    bed_.drop("enormous_line", "name: " + std::string(2u << 20, 'x') + "\nexp_id: 3\ndate: " + PAST +
                                   "\ntime: 00:10\narch: x86\ndir: d3\n");
    std::string wide;
    for (int h = 0; h < 128; ++h) {
        wide += "nodes: [";
        for (int l = 0; l < 8; ++l) wide += (l ? ", c" : "c") + std::to_string(l) + "@host" + std::to_string(h);
        wide += "]\n";
    }
    bed_.drop("wide", description(4, PAST, wide));

    CaptureStdout();
    CaptureStderr();
    expdeployd::check_files(memory_, bed_.settings());
    expdeployd::check_files(memory_, bed_.settings());
    const std::string out = GetCapturedStdout();
    const std::string errors = testing_support::errors_only(GetCapturedStderr());

    // In listing order, which the file system chooses.
    std::vector<std::string> started;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) started.push_back(line);
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, (std::vector<std::string>{"Starting deployment of \"[1] exp 1\" ...",
                                                 "Starting deployment of \"[2] exp 2\" ...",
                                                 "Starting deployment of \"[3] " + std::string(1017, 'x') + "\" ...",
                                                 "Starting deployment of \"[4] exp 4\" ..."}));
    EXPECT_EQ(errors, "expdeployd: ./toflash/binary: refused, not deployed: missing exp_id, date, time, name, "
                      "dir, arch\n");
    for (const char* name : {"due", "one_mib", "enormous_line", "wide"})
        EXPECT_TRUE(fs::exists(drop_path(std::string(name) + ".started"))) << name;
    EXPECT_TRUE(fs::exists(drop_path("binary")));
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(fs::exists(drop_path("waiting" + std::to_string(i))));

    const auto calls = bed_.calls();
    EXPECT_EQ(count_calls(calls, "ssh"), 129);
    int wide_pushes = 0;
    for (const auto& call : calls) {
        if (call.program != "ssh" || call.argv[call.argv.size() - 2].rfind("pi@host", 0) != 0) continue;
        const std::string host = call.argv[call.argv.size() - 2].substr(3);
        EXPECT_EQ(call.input, "c0\nc1\nc2\nc3\nc4\nc5\nc6\nc7\n@end\n") << host;
        ++wide_pushes;
    }
    EXPECT_EQ(wide_pushes, 128);
    std::string inventory = "[exp_4]\n";
    for (int h = 0; h < 128; ++h) inventory += "host" + std::to_string(h) + " ansible_user=pi\n";
    EXPECT_EQ(testing_support::read_whole(bed_.root() / "ansible" / "exp_4.hosts"), inventory);
    ASSERT_TRUE(wait_for([&] { return count_calls(bed_.calls(), "ansible-playbook") == 4; }, 10));
}

}  // namespace
