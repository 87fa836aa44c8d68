// Where the daemon finds cgroup v2 and its own cgroup there, and how it
// reads a cgroup's state: from the kernel's texts, fed from memory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/event_loop.hpp"
#include "base/process_tree.hpp"
#include "fixture.hpp"
#include "runs/keeper_protocol.hpp"
#include "runs/run_cgroup.hpp"
#include "runs/run_set.hpp"

using namespace expdeployd;

namespace {

TEST(RunCgroup, TheCgroup2MountIsFoundInMountinfo) {
    const std::string v1 = "37 36 0:33 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n";
    const struct {
        std::string mountinfo;
        std::optional<std::string> found;
    } cases[] = {
        // Hybrid: v1 controllers beside a unified hierarchy.
        {v1 + "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n", "/sys/fs/cgroup/unified"},
        // A plain systemd machine, with optional fields before the separator, no final newline.
        {"30 24 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate",
         "/sys/fs/cgroup"},
        {"46 36 0:42 / /mnt/with\\040space rw - cgroup2 none rw\n", "/mnt/with space"},
        // Mounted from a cgroup below the root: its paths are not /proc/self/cgroup's.
        {"46 36 0:42 /machine.slice /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", std::nullopt},
        // A file system whose source or mount point is called cgroup2 is not one.
        {"50 36 0:50 / /srv/cgroup2 rw - ext4 cgroup2 rw\n", std::nullopt},
        {v1, std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cgroup2_mount_point(c.mountinfo), c.found) << c.mountinfo;
}

TEST(RunCgroup, TheOwnCgroupIsTheZeroLineOfProcCgroup) {
    const struct {
        std::string text;
        std::optional<std::string> found;
    } cases[] = {
        {"9:name=systemd:/\n4:memory:/a/b\n0::/\n", "/"},
        {"0::/system.slice/expdeployd.service\n", "/system.slice/expdeployd.service"},
        {"1:name=systemd:/x\n", std::nullopt},
        {"0::\n", std::nullopt},
        {"10::/not-the-zero-line\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(unified_cgroup_of(c.text), c.found) << c.text;
}

TEST(RunCgroup, PopulatedIsReadFromCgroupEvents) {
    const struct {
        std::string text;
        std::optional<bool> populated;
    } cases[] = {
        {"populated 1\nfrozen 0\n", true},
        {"populated 0\nfrozen 0\n", false},
        {"frozen 1\npopulated 0", false},
        {"populated 2\n", std::nullopt},
        {"frozen 0\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(populated_in(c.text), c.populated) << c.text;
}

TEST(RunCgroup, TheKeeperIsToldOfItsCgroupOnItsCommandLine) {
    keeper_request request;
    request.what = "w";
    request.argv = {"true"};
    for (const bool cgroup : {false, true}) {
        request.cgroup = cgroup;
        const std::vector<std::string> argv = keeper_argv("keeper", request);
        std::string error;
        const std::optional<keeper_request> parsed = parse_keeper_args({argv.begin() + 1, argv.end()}, error);
        ASSERT_TRUE(parsed) << error;
        EXPECT_EQ(parsed->cgroup, cgroup);
    }
    std::string error;
    EXPECT_FALSE(parse_keeper_args({"--cgroup", "yes", "--", "true"}, error));
    EXPECT_EQ(error, "bad option --cgroup");
}

TEST(RunCgroup, ARunsCgroupNameTellsTheDaemonThatMadeIt) {
    EXPECT_EQ(run_cgroup_name(1767225600, 4321, 7), "run-1767225600.4321.7");
    const struct {
        std::string name;
        std::optional<pid_t> daemon;
    } cases[] = {
        {"run-1767225600.4321.7", 4321},
        {"run-1.2.3", 2},
        {"run-1.0.3", std::nullopt},
        {"run-1.-2.3", std::nullopt},
        {"run-1.2", std::nullopt},
        {"run-x.2.3", std::nullopt},
        {"run-1.2.3.4", std::nullopt},
        {"expdeployd-probe.12", std::nullopt},
        {"cgroup.procs", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(run_cgroup_daemon(c.name), c.daemon) << c.name;
}

// Only a login session scope of the deploy account, at the root of the
// hierarchy or below the daemon's own cgroup, is one a run may come to live in.
TEST(RunCgroup, ASessionScopeOfTheDeployAccountIsRecognisedByItsPath) {
    const std::string own = "/system.slice/expdeployd.service";
    const struct {
        std::string path;
        bool scope;
    } cases[] = {
        {"/user.slice/user-1000.slice/session-4.scope", true},
        {"/user.slice/user-1000.slice/session-c12.scope", true},
        {own + "/user.slice/user-1000.slice/session-4.scope", true},
        // Another account's, or its service manager's, or its slice itself.
        {"/user.slice/user-1001.slice/session-4.scope", false},
        {"/user.slice/user-10000.slice/session-4.scope", false},
        {"/user.slice/user-01000.slice/session-4.scope", false},
        {"/user.slice/user-1000.slice/user@1000.service/app.slice/x.scope", false},
        {"/user.slice/user-1000.slice", false},
        {"/user.slice/user-1000.slice/session-.scope", false},
        {"/user.slice/user-1000.slice/session-4.scope/sub", false},
        {"/user.slice/user-1000.slice/session-4.scope.x", false},
        {"/user.slice/user-1000.slice/session-4/x.scope", false},
        // A tree a user may make in a cgroup delegated to it, or one beside the daemon's.
        {"/user.slice/user-1001.slice/user@1001.service/user.slice/user-1000.slice/session-4.scope", false},
        {"/system.slice/expdeployd.serviceX/user.slice/user-1000.slice/session-4.scope", false},
        {"/system.slice/other.service/user.slice/user-1000.slice/session-4.scope", false},
        // The daemon's own cgroup, the run's, the root.
        {own, false},
        {own + "/run-1.2.3", false},
        {"/", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_session_scope_of(c.path, 1000, own), c.scope) << c.path;
    EXPECT_TRUE(is_session_scope_of("/user.slice/user-0.slice/session-1.scope", 0, "/"));
    EXPECT_FALSE(is_session_scope_of("/user.slice/user-0.slice/session-1.scope", 1000, "/"));
}

TEST(RunCgroup, ARunIsOverOnlyWithItsKeeperGoneAndEveryOneOfItsCgroupsEmpty) {
    const struct {
        bool keeper_gone;
        std::vector<bool> populated;  // its own cgroup first, then its scopes
        bool over;
    } cases[] = {
        {true, {false}, true},
        {true, {false, false, false}, true},
        {true, {}, true},  // kept by its keeper alone
        {true, {true}, false},
        {true, {false, true}, false},  // all of it in a session scope
        {true, {false, false, true}, false},
        {false, {false}, false},
        {false, {}, false},
        {false, {false, false}, false},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const bool one : c.populated) shown += one ? '1' : '0';
        EXPECT_EQ(run_over(c.keeper_gone, c.populated), c.over) << c.keeper_gone << " " << shown;
    }
}

TEST(RunCgroup, TheScopesOfARunAreWrittenForTheRecordAndReadBack) {
    const std::vector<cgroup_note> notes{{4711, "/sys/fs/cgroup/user.slice/user-1000.slice/session-4.scope"},
                                         {18446744073709551615u, "/a b/session-5.scope"}};
    const std::string text = cgroup_notes_text(notes);
    EXPECT_EQ(text,
              "4711 /sys/fs/cgroup/user.slice/user-1000.slice/session-4.scope\n"
              "18446744073709551615 /a b/session-5.scope\n");
    EXPECT_EQ(parse_cgroup_notes(text), notes);
    EXPECT_EQ(cgroup_notes_text({}), "");
    const struct {
        std::string text;
        std::vector<cgroup_note> notes;
    } cases[] = {
        {"", {}},
        {"12 /x", {{12, "/x"}}},
        // No id, an id of 0 or too large, a path that is not whole: left out.
        {"/x\n0 /y\n18446744073709551616 /z\n-1 /w\n3 x\n4 \n5 /v\n", {{5, "/v"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_cgroup_notes(c.text), c.notes) << c.text;
}

TEST(RunCgroup, TheDescendantsOfAKeeperAreFoundThroughTheirParents) {
    using table = std::vector<std::pair<pid_t, pid_t>>;
    const struct {
        table parents;
        std::vector<pid_t> found;
    } cases[] = {
        {{}, {}},
        {{{10, 1}, {11, 1}}, {}},
        {{{10, 5}, {11, 10}, {12, 11}, {13, 1}, {14, 12}}, {10, 11, 12, 14}},
        // A process whose parent ended has another parent: it is no descendant.
        {{{10, 5}, {12, 1}}, {10}},
        // A loop in a table read while processes change ends nowhere but once.
        {{{10, 5}, {11, 10}, {10, 11}}, {10, 11}},
        {{{5, 10}, {10, 5}}, {10}},
    };
    for (const auto& c : cases) {
        std::vector<pid_t> found = descendants_of(5, c.parents);
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, c.found);
    }
    // This process is among its parent's, and a child of its own among its.
    const pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(child, 0);
    const std::vector<std::pair<pid_t, pid_t>> now = list_processes();
    const std::vector<pid_t> mine = descendants_of(getpid(), now), parents = descendants_of(getppid(), now);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_NE(std::find(mine.begin(), mine.end(), child), mine.end());
    EXPECT_NE(std::find(parents.begin(), parents.end(), child), parents.end());
    EXPECT_NE(std::find(parents.begin(), parents.end(), getpid()), parents.end());
}

// Left by daemons that are gone: the empty ones go, one that still holds a
// process stays, and so do those of a daemon that runs.
TEST(RunCgroup, AtStartTheEmptyCgroupsOfDaemonsThatAreGoneAreRemoved) {
    std::string why;
    const std::optional<std::string> base = find_run_cgroup_base(why);
    if (!base) GTEST_SKIP() << "runs get no cgroups here: " << why;
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    const std::string empty_of_gone = *base + "/" + run_cgroup_name(1, gone, 1);
    const std::string busy_of_gone = *base + "/" + run_cgroup_name(1, gone, 2);
    const std::string of_running = *base + "/" + run_cgroup_name(1, getppid(), 1);
    for (const std::string& path : {empty_of_gone, busy_of_gone, of_running}) ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t sleeper = fork();
    if (sleeper == 0) {
        std::ofstream(busy_of_gone + "/cgroup.procs") << 0 << std::flush;
        close(ready[0]);
        close(ready[1]);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 0) << "the sleeper entered its cgroup";
    close(ready[0]);

    remove_left_run_cgroups(*base);
    EXPECT_FALSE(std::filesystem::exists(empty_of_gone));
    EXPECT_TRUE(std::filesystem::exists(busy_of_gone));
    EXPECT_TRUE(std::filesystem::exists(of_running));
    kill(sleeper, SIGKILL);
    waitpid(sleeper, nullptr, 0);
    remove_left_run_cgroups(*base);
    EXPECT_FALSE(std::filesystem::exists(busy_of_gone)) << "empty now";
    rmdir(of_running.c_str());
}

// The run's cgroup changes as its keeper enters it and as the run ends; each
// change is taken once, and the loop waits between them.
TEST(RunCgroup, ARunInItsCgroupIsWatchedWithoutSpinning) {
    std::string why;
    const std::optional<std::string> base = find_run_cgroup_base(why);
    if (!base) GTEST_SKIP() << "runs get no cgroups here: " << why;
    event_loop loop;
    run_set runs(loop, keeper_place{KEEPER_BIN, -1, *base});
    int error = 0;
    std::optional<run_finish> finish;
    const run_id id = runs.start_kept({{"sleep", "1"}, std::nullopt, "sleeper"}, "", std::nullopt, std::chrono::seconds(1),
                                 [&](run_id, const run_finish& f) { finish = f; }, error);
    ASSERT_NE(id, no_run) << error;
    const std::string cgroup = runs.cgroup_of(id);
    EXPECT_EQ(cgroup.rfind(*base + "/run-", 0), 0u) << cgroup;
    loop.run_until([&] { return finish.has_value(); });
    EXPECT_TRUE(finish->seen_ending);
    EXPECT_FALSE(std::filesystem::exists(cgroup)) << "removed once empty";
    // The start, the keeper's entry and its end take a round or two each; a spin takes thousands.
    EXPECT_LT(loop.rounds(), 20u);
}

}  // namespace
