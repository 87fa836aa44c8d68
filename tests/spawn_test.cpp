// The environment a child starts with: the one it is given, whole, or the
// daemon's own; through the keeper of a background run too.
#include "runs/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/owned_fd.hpp"
#include "fixture.hpp"
#include "runs/keeper_protocol.hpp"

using namespace expdeployd;
using testing_support::nul_separated;
using testing_support::read_whole;
using testing_support::scratch_dir;

namespace {

// Runs argv with its output into a new file there; the file's bytes.
std::string output_of(const scratch_dir& dir, const std::vector<std::string>& argv,
                      const std::vector<std::string>& environment, std::span<const int> pass = {}) {
    const std::string path = (dir.path() / "out").string();
    const owned_fd out(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    pid_t pid = 0;
    EXPECT_EQ(spawn_child(argv, -1, out.get(), child_group::own_group, pid, pass, nullptr, environment), 0);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return read_whole(path);
}

const std::vector<std::string> given = {"PATH=/usr/bin:/bin", "EXP_NAME=it's $(id)\nsecond line",
                                        "EXP_EMPTY=", "EXP_EQUALS=a=b"};

// A Ctrl-C at the daemon's terminal goes to its whole process group: a child
// being made at that moment, not yet in a group of its own, must not take it.
// In a group of its own here, so that the signals reach nothing else.
TEST(Spawn, ASignalToTheDaemonsGroupWhileAChildIsMadeNeverReachesTheChild) {
    const pid_t bed = fork();
    ASSERT_GE(bed, 0);
    if (bed == 0) {
        setpgid(0, 0);
        struct sigaction noted {};
        noted.sa_handler = [](int) {};
        sigaction(SIGINT, &noted, nullptr);
        const pid_t sender = fork();
        if (sender == 0) {
            for (;;) {
                kill(0, SIGINT);
                usleep(50);
            }
        }
        int reached = 0;
        for (int i = 0; i < 1500; ++i) {
            pid_t child = 0;
            if (spawn_child({"true"}, -1, -1, i % 2 == 0 ? child_group::own_group : child_group::own_session, child) != 0)
                continue;
            int status = 0;
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            if (WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) ++reached;
        }
        kill(sender, SIGKILL);
        waitpid(sender, nullptr, 0);
        _exit(reached == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(bed, &status, 0), bed);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a child was ended by its parent's group's SIGINT";
}

TEST(Spawn, AGivenEnvironmentIsTheChildsWholeEnvironment) {
    scratch_dir dir;
    setenv("EXPDEPLOYD_TEST_DAEMON_ONLY", "leaked", 1);
    EXPECT_EQ(nul_separated(output_of(dir, {"/bin/cat", "/proc/self/environ"}, given)), given);
    unsetenv("EXPDEPLOYD_TEST_DAEMON_ONLY");
}

TEST(Spawn, WithoutOneTheChildHasTheDaemonsEnvironment) {
    scratch_dir dir;
    setenv("EXPDEPLOYD_TEST_DAEMON_ONLY", "inherited", 1);
    const std::vector<std::string> seen = nul_separated(output_of(dir, {"/bin/cat", "/proc/self/environ"}, {}));
    unsetenv("EXPDEPLOYD_TEST_DAEMON_ONLY");
    EXPECT_NE(std::find(seen.begin(), seen.end(), "EXPDEPLOYD_TEST_DAEMON_ONLY=inherited"), seen.end());
}

TEST(Keeper, TheEnvironmentItIsGivenReachesTheCommandAndNotItsOwn) {
    keeper_request request;
    request.log = true;
    request.log_limit = 1 << 20;
    request.what = "environment";
    request.argv = {"/bin/cat", "/proc/self/environ"};
    request.env = given;
    std::string error;
    const std::vector<std::string> argv = keeper_argv(KEEPER_BIN, request);
    const std::optional<keeper_request> parsed = parse_keeper_args({argv.begin() + 1, argv.end()}, error);
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(parsed->env, given);

    scratch_dir dir;
    const std::string log = (dir.path() / "log").string();
    const owned_fd log_fd(open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    const int pass[] = {log_fd.get()};
    // The keeper runs with the daemon's environment; the command with the one it was given.
    setenv("EXPDEPLOYD_TEST_DAEMON_ONLY", "leaked", 1);
    output_of(dir, argv, {}, pass);
    unsetenv("EXPDEPLOYD_TEST_DAEMON_ONLY");
    std::string relayed = read_whole(log);
    ASSERT_FALSE(relayed.empty());
    // The keeper ends the last piece of output with a line break.
    EXPECT_EQ(relayed.back(), '\n');
    relayed.pop_back();
    EXPECT_EQ(nul_separated(relayed), given);
}

TEST(Keeper, AVariableWithoutANameIsNoRequest) {
    for (const char* variable : {"NOVALUE", "=value"}) {
        std::string error;
        EXPECT_FALSE(parse_keeper_args({"--env", variable, "--what", "w", "--", "true"}, error)) << variable;
        EXPECT_EQ(error, "bad option --env") << variable;
    }
}

}  // namespace
