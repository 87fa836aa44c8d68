#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/constants.hpp"
#include "deploy/exp_log.hpp"
#include "deploy/host.hpp"
#include "deploy/schedule.hpp"
#include "expq/listing.hpp"
#include "expq/queue.hpp"
#include "fixture.hpp"

using namespace expdeployd;

namespace {

const std::time_t now = start_time("2030-01-01T12:00");

std::string description(int id, const std::string& date, const std::string& time, const std::string& nodes) {
    return "exp_id: " + std::to_string(id) + "\nname: e" + std::to_string(id) + "\ndate: " + date + "\ntime: " + time +
           "\narch: x86\ndir: d\nnodes: [" + nodes + "]\n";
}

std::string deployed(const std::string& entry, const std::string& after) {
    return "PLAY [exp_1]\n" + log_line("deployment of " + entry + " at 2030-01-01T10:00:05Z") +
           log_step("push to n1", "ended 255") + log_playbook_started(4242) + "TASK [run]\n" + after;
}

bool alive_4242(pid_t pid) { return pid == 4242; }
bool none_alive(pid_t) { return false; }

queue_entry entry(const std::string& name, const std::string& text, const std::optional<std::string>& log = {},
                  bool (*alive)(pid_t) = none_alive) {
    return make_entry(name, text, now, log, alive);
}

TEST(Queue, EveryStateAsTheDaemonSeesIt) {
    const std::string past = description(1, "2030-01-01T10:00", "04:00", "a@n1");
    const std::string ended_0 = log_footer(0, 0, 60);
    const std::string ended_2 = log_footer(2 << 8, 0, 60);
    struct row {
        std::string file, text;
        std::optional<std::string> log;
        bool (*alive)(pid_t);
        queue_state state;
        std::string run;
    } rows[] = {
        {"later", description(1, "2030-01-02T00:00", "01:00", "a@n1"), {}, none_alive, queue_state::waiting, ""},
        {"now", description(1, "2030-01-01T12:00", "01:00", "a@n1"), {}, none_alive, queue_state::due, ""},
        {"broken", "exp_id: 1\nname: x\n", {}, none_alive, queue_state::refused, ""},
        {"p.started", past, deployed("p", ended_0), none_alive, queue_state::started, "ended 0"},
        {"p.started", past, deployed("p", ended_2), none_alive, queue_state::started, "ended 2"},
        {"p.started", past, deployed("p", ""), alive_4242, queue_state::started, "running"},
        {"p.started", past, deployed("p", ""), none_alive, queue_state::started, "no end recorded"},
        // The log holds another description's deployment of the same id only.
        {"p.started", past, deployed("q", ended_0), none_alive, queue_state::started, "no log"},
        {"p.started", past, std::nullopt, none_alive, queue_state::started, "no log"},
    };
    for (const row& r : rows) {
        const queue_entry item = entry(r.file, r.text, r.log, r.alive);
        EXPECT_EQ(item.state, r.state) << r.file << " " << r.run;
        EXPECT_EQ(item.run, r.run) << r.file;
    }
    const queue_entry refused = entry("broken", "exp_id: 1\nname: x\n");
    EXPECT_EQ(refused.reasons, std::vector<std::string>{"missing date, time, dir, arch"});
    const queue_entry started = entry("p.started", past, deployed("p", ended_2));
    ASSERT_TRUE(started.deployment);
    EXPECT_EQ(started.deployment->pushes.at(0).second, "ended 255");
    EXPECT_EQ(started.hosts, std::vector<std::string>{"n1"});
    EXPECT_EQ(started.duration_s, 4 * 3600);
}

TEST(Queue, ClashesOnASharedHostInOverlappingWindowsAndOnAReusedId) {
    const std::string ended = deployed("old", log_footer(0, 0, 60));
    const std::string running = deployed("old", "");
    struct row {
        const char* what;
        queue_entry a, b;
        bool clash;
    } rows[] = {
        {"overlap on a shared host", entry("a", description(1, "2030-01-02T10:00", "02:00", "x@n1, y@n2")),
         entry("b", description(2, "2030-01-02T11:59", "01:00", "z@n2")), true},
        {"touching windows", entry("a", description(1, "2030-01-02T10:00", "02:00", "x@n1")),
         entry("b", description(2, "2030-01-02T12:00", "01:00", "z@n1")), false},
        {"overlap on other hosts", entry("a", description(1, "2030-01-02T10:00", "02:00", "x@n1")),
         entry("b", description(2, "2030-01-02T10:00", "02:00", "x@n2")), false},
        {"a refused one", entry("a", description(1, "2030-01-02T10:00", "02:00", "x@n1")),
         entry("b", "exp_id: 2\ndate: 2030-01-02T10:00\ntime: 02:00\nnodes: [x@n1]\n"), false},
        {"the same id at other times", entry("a", description(7, "2030-01-02T10:00", "01:00", "x@n1")),
         entry("b", description(7, "2030-02-02T10:00", "01:00", "x@n2")), true},
        {"an id an ended one used", entry("a", description(7, "2030-01-02T10:00", "01:00", "x@n1")),
         entry("old.started", description(7, "2030-01-01T10:00", "01:00", "x@n2"), ended), true},
        {"two ended ones of one id", entry("old.started", description(7, "2030-01-01T10:00", "01:00", "x@n2"), ended),
         entry("b.started", description(7, "2029-01-01T10:00", "01:00", "x@n2"), ended), false},
        {"the host of a running one", entry("a", description(1, "2030-01-01T12:00", "01:00", "x@n1")),
         entry("old.started", description(2, "2030-01-01T10:00", "04:00", "x@n1"), running, alive_4242), true},
        {"the host of an ended one", entry("a", description(1, "2030-01-01T12:00", "01:00", "x@n1")),
         entry("old.started", description(2, "2030-01-01T10:00", "04:00", "x@n1"), ended), false},
    };
    for (row& r : rows) {
        std::vector<queue_entry> entries = {r.a, r.b};
        mark_clashes(entries);
        EXPECT_EQ(entries[0].clashes.size(), r.clash ? 1u : 0u) << r.what;
        EXPECT_EQ(entries[1].clashes.size(), r.clash ? 1u : 0u) << r.what;
    }
}

TEST(Queue, HostsAreComparedUnderOneSpelling) {
    const std::pair<const char*, const char*> spellings[] = {
        {"node1", "NODE1"}, {"node2", "node2."}, {"2001:db8::1", "2001:db8:0:0::1"}, {"10.0.0.1", "10.1"}};
    for (const auto& [one, other] : spellings) {
        std::vector<queue_entry> entries = {
            entry("a", description(1, "2030-01-02T10:00", "02:00", std::string("x@") + one)),
            entry("b", description(2, "2030-01-02T11:00", "01:00", std::string("y@") + other))};
        mark_clashes(entries);
        ASSERT_EQ(entries[0].clashes.size(), 1u) << one << " " << other;
        EXPECT_EQ(entries[0].clash_notes[0], "both on " + normalise_host(one) + " at the same time");
        EXPECT_EQ(entries[1].clashes, std::vector<std::string>{"a"});
    }
}

// What expcheck compares a description with: the entries of the queue it clashes with, by index.
TEST(Queue, ClashesOfOneFileWithTheQueue) {
    const std::vector<queue_entry> queue = {
        entry("early", description(1, "2030-01-02T08:00", "02:00", "x@n1")),
        entry("broken", "exp_id: 9\nnodes: [x@N1]\n"),
        entry("same-id", description(9, "2031-01-02T10:00", "01:00", "x@n7")),
        entry("on-n1", description(2, "2030-01-02T10:30", "01:00", "x@N1.")),
    };
    const queue_entry file = entry("mine", description(9, "2030-01-02T10:00", "01:00", "y@n1"));
    const auto found = clashes_with(file, queue);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], (std::pair<std::size_t, std::string>{2, "the same id 9 (inventory and node folders collide)"}));
    EXPECT_EQ(found[1], (std::pair<std::size_t, std::string>{3, "both on n1 at the same time"}));
    EXPECT_TRUE(clashes_with(entry("bad", "nodes: [x@n1]\n"), queue).empty()) << "a refused one books nothing";
}

TEST(Queue, SortedByStartTimeWithoutOneLast) {
    std::vector<queue_entry> entries = {entry("c", "name: x\n"),
                                        entry("b", description(1, "2030-03-01T10:00", "01:00", "x@n1")),
                                        entry("a", description(2, "2030-02-01T10:00", "01:00", "x@n2"))};
    mark_clashes(entries);
    EXPECT_EQ(entries[0].entry, "a");
    EXPECT_EQ(entries[1].entry, "b");
    EXPECT_EQ(entries[2].entry, "c");
    EXPECT_EQ(span_text(90), "1 min");
    EXPECT_EQ(span_text(2 * 86400 + 3600 + 300), "2 d 1 h 5 min");
}

// The program itself over a drop folder and a log folder.
class Expq : public ::testing::Test {
protected:
    testing_support::scratch_dir dir_;

    // A description that has been there a while: it has settled.
    void drop(const std::string& name, const std::string& text) {
        drop_fresh(name, text);
        set_mtime(name, std::time(nullptr) - 60);
    }

    void drop_fresh(const std::string& name, const std::string& text) {
        testing_support::write_file(dir_.path() / "toflash" / name, text);
    }

    void set_mtime(const std::string& name, std::time_t when) {
        const timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (dir_.path() / "toflash" / name).c_str(), times, 0), 0) << name;
    }

    int run(const std::string& args, std::string& out) {
        const std::string command = std::string(EXPQ_PATH) + " --drop-dir " + (dir_.path() / "toflash").string() +
                                    " --log-dir " + (dir_.path() / "logs").string() + " " + args;
        std::FILE* pipe = popen(command.c_str(), "r");
        char buffer[4096];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
        return WEXITSTATUS(pclose(pipe));
    }

    void SetUp() override {
        std::filesystem::create_directory(dir_.path() / "toflash");
        std::filesystem::create_directory(dir_.path() / "logs");
    }
};

TEST_F(Expq, JsonListsEveryDescriptionAndTheExitStatusTellsOfClashes) {
    drop("soon", description(3, "2099-01-01T10:00", "01:30", "x@n1, y@n2"));
    drop("first.started", description(4, "2000-01-01T10:00", "00:10", "x@n1"));
    drop("first~", "an editor's backup\n");
    testing_support::write_file(dir_.path() / "logs" / "exp_4.log", deployed("first", log_footer(3 << 8, 0, 5)));
    std::string out;
    EXPECT_EQ(run("--json", out), 0);
    const nlohmann::json listed = nlohmann::json::parse(out);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["entry"], "first.started");
    EXPECT_EQ(listed[0]["state"], "started");
    EXPECT_EQ(listed[0]["run"], "ended 3");
    EXPECT_EQ(listed[1]["entry"], "soon");
    EXPECT_EQ(listed[1]["state"], "waiting");
    EXPECT_EQ(listed[1]["exp_id"], 3);
    EXPECT_EQ(listed[1]["duration_s"], 5400);
    EXPECT_EQ(listed[1]["hosts"], nlohmann::json({"n1", "n2"}));
    EXPECT_EQ(listed[1]["clashes"], nlohmann::json::array());
    EXPECT_TRUE(listed[1]["start"].get<std::string>().starts_with("2099-01-01T10:00:00"));

    drop("again", description(3, "2099-06-01T10:00", "01:30", "x@n3"));
    drop("odd", "name: \xff\n");
    out.clear();
    EXPECT_EQ(run("--json", out), 1);
    const nlohmann::json clashing = nlohmann::json::parse(out);
    ASSERT_EQ(clashing.size(), 4u);
    EXPECT_EQ(clashing[1]["clashes"], nlohmann::json({"again"}));
    EXPECT_EQ(clashing[3]["state"], "refused");
    EXPECT_EQ(clashing[3]["start"], nullptr);

    out.clear();
    EXPECT_EQ(run("", out), 1);
    EXPECT_NE(out.find("  clashes with again: the same id 3"), std::string::npos) << out;
    EXPECT_NE(out.find("started 2030-01-01T10:00:05Z, pushes: n1 ended 255; ended 3: first.started, id 4"),
              std::string::npos) << out;
}

// expq agrees with the daemon on what it will not read yet, and on what it
// refuses without reading.
TEST_F(Expq, SettlingTooLargeAndSkippedEntries) {
    const std::string future = description(3, "2099-01-01T10:00", "01:00", "x@n1");
    drop("settled", future);
    drop_fresh("just-written", description(4, "2099-02-01T10:00", "01:00", "x@n2"));
    drop_fresh("dated-ahead", description(5, "2000-01-01T10:00", "01:00", "x@n3"));
    set_mtime("dated-ahead", std::time(nullptr) + 86400);
    drop_fresh("broken-and-fresh", "exp_id: 6\n");
    std::string large = description(7, "2000-01-01T10:00", "01:00", "x@n4");
    large += std::string(MAX_DESCRIPTION_BYTES + 1 - large.size(), '\n');
    drop("large", large);
    drop("large-but-fresh", large);
    set_mtime("large-but-fresh", std::time(nullptr));
    drop("exp12.save", future);
    drop(".exp12.kate-swp", future);
    drop("4913", "");
    ASSERT_EQ(mkfifo((dir_.path() / "toflash" / "fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir_.path() / "toflash" / "settled", dir_.path() / "toflash" / "link");
    std::filesystem::create_directory(dir_.path() / "toflash" / "folder");

    std::string out;
    EXPECT_EQ(run("--json", out), 1);
    const nlohmann::json listed = nlohmann::json::parse(out);
    std::map<std::string, nlohmann::json> by_entry;
    for (const nlohmann::json& item : listed) by_entry[item["entry"]] = item;
    ASSERT_EQ(by_entry.size(), 6u) << out;
    EXPECT_EQ(by_entry["settled"]["state"], "waiting");
    EXPECT_EQ(by_entry["just-written"]["state"], "settling");
    EXPECT_EQ(by_entry["just-written"]["exp_id"], 4);
    EXPECT_EQ(by_entry["dated-ahead"]["state"], "settling") << "not due: the daemon waits for it to settle";
    EXPECT_EQ(by_entry["broken-and-fresh"]["state"], "refused");
    EXPECT_EQ(by_entry["large"]["state"], "refused");
    EXPECT_EQ(by_entry["large"]["reasons"], nlohmann::json({"larger than 4 MiB"}));
    EXPECT_EQ(by_entry["large-but-fresh"]["state"], "settling");

    out.clear();
    run("", out);
    EXPECT_NE(out.find("settling, read once it has gone unchanged for the settle time: just-written, id 4"),
              std::string::npos) << out;
    EXPECT_NE(out.find("refused: large, no id\n  refused: larger than 4 MiB\n"), std::string::npos) << out;
}

// Settling ones book their hosts: a second description submitted at once clashes with them.
TEST_F(Expq, ASettlingOneClashes) {
    drop_fresh("first", description(3, "2099-01-01T10:00", "01:00", "x@n1"));
    drop_fresh("second", description(4, "2099-01-01T10:30", "01:00", "x@N1"));
    std::string out;
    EXPECT_EQ(run("", out), 1);
    EXPECT_NE(out.find("  clashes with second: both on n1 at the same time\n"), std::string::npos) << out;
}

pid_t spawn_sleep(bool own_session) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (own_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    char sleep[] = "sleep", seconds[] = "30";
    char* argv[] = {sleep, seconds, nullptr};
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, "sleep", nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    return error == 0 ? pid : -1;
}

// A playbook runs as a session leader; a live pid that is none was taken
// over by another process after the daemon that started it went.
TEST_F(Expq, RunningOnlyWhileTheLoggedPidLeadsItsSession) {
    const pid_t leader = spawn_sleep(true);
    const pid_t plain = spawn_sleep(false);
    ASSERT_GT(leader, 0);
    ASSERT_GT(plain, 0);
    const std::string opening = log_line("deployment of p at 2030-01-01T10:00:05Z");
    drop("p.started", description(5, "2000-01-01T10:00", "00:10", "x@n1"));
    drop("q.started", description(6, "2000-01-01T10:00", "00:10", "x@n2"));
    testing_support::write_file(dir_.path() / "logs" / "exp_5.log", opening + log_playbook_started(leader));
    testing_support::write_file(dir_.path() / "logs" / "exp_6.log",
                                log_line("deployment of q at 2030-01-01T10:00:05Z") + log_playbook_started(plain));
    std::string out;
    run("--json", out);
    for (pid_t pid : {leader, plain}) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    const nlohmann::json listed = nlohmann::json::parse(out);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["run"], "running");
    EXPECT_EQ(listed[1]["run"], "no end recorded");
}

TEST_F(Expq, UsageErrorsAndAMissingFolderExitWithTwo) {
    std::string out;
    EXPECT_EQ(run("--no-such-option 2>/dev/null", out), 2);
    EXPECT_EQ(run("stray 2>/dev/null", out), 2);
    std::filesystem::remove(dir_.path() / "toflash");
    EXPECT_EQ(run("2>/dev/null", out), 2);
    EXPECT_EQ(run("--help", out), 0);
    EXPECT_TRUE(out.starts_with("usage: expq")) << out;
}

}  // namespace
