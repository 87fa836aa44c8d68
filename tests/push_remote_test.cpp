// The push's remote command, run by real shells in a scratch home the way a
// node's shell runs it: the node directory appears with its whole file or
// not at all.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "deploy/commands.hpp"
#include "fixture.hpp"
#include "runs/fan_out.hpp"

using namespace expdeployd;

namespace {

namespace fs = std::filesystem;

struct remote_run {
    pid_t pid;
    int input;  // write end of the shell's standard input
};

remote_run start_remote(const std::string& shell, const fs::path& home, std::int32_t id) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const std::string script = remote_push_command(id);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        dup2(fds[0], STDIN_FILENO);
        close(fds[0]);
        close(fds[1]);
        freopen("/dev/null", "w", stderr);
        if (chdir(home.c_str()) != 0) _exit(126);
        execlp(shell.c_str(), shell.c_str(), "-c", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[0]);
    return {pid, fds[1]};
}

int await(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs the remote command with input on its standard input; answers its status.
int push(const std::string& shell, const fs::path& home, std::int32_t id, std::string_view input) {
    const remote_run run = start_remote(shell, home, id);
    write_all(run.input, input);
    close(run.input);
    return await(run.pid);
}

std::vector<std::string> entries(const fs::path& home) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(home)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> shells() {
    std::vector<std::string> found;
    for (const char* shell : {"sh", "bash", "dash"})
        if (std::system(("command -v " + std::string(shell) + " >/dev/null").c_str()) == 0)
            found.emplace_back(shell);
    return found;
}

// Lines with what a shell or sed could take apart: blanks at either end,
// backslashes, quotes, expansions, a carriage return and bytes that are not
// UTF-8.
const std::string lines = "  led \\n \\\\ 'q' \"$(id)\" `id` $HOME *\r\nbutton\xff\xfe\n";

class RemotePush : public testing::TestWithParam<std::string> {
protected:
    // A shell that refuses leaves without reading its input, as the daemon's ssh may.
    void SetUp() override { old_sigpipe_ = std::signal(SIGPIPE, SIG_IGN); }
    void TearDown() override { std::signal(SIGPIPE, old_sigpipe_); }
    void (*old_sigpipe_)(int) = SIG_DFL;

    testing_support::scratch_dir home_;
    const fs::path file_ = home_.path() / "exp_12/config_experimentation.txt";
};

TEST_P(RemotePush, WholeTextLandsInANewDirectoryAndNothingElseStays) {
    ASSERT_EQ(push(GetParam(), home_.path(), 12, lines + std::string(PUSH_END_MARK) + "\n"), 0);
    EXPECT_EQ(testing_support::read_whole(file_), lines);
    EXPECT_EQ(entries(home_.path()), (std::vector<std::string>{"exp_12"}));
    EXPECT_EQ(entries(home_.path() / "exp_12"), (std::vector<std::string>{"config_experimentation.txt"}));
}

TEST_P(RemotePush, InputCutShortWritesNothingAndALaterPushStillWrites) {
    const std::string whole = lines + std::string(PUSH_END_MARK) + "\n";
    for (const std::size_t cut : {std::size_t{0}, std::size_t{5}, lines.size(), whole.size() - 3}) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
        EXPECT_NE(push(GetParam(), home_.path(), 12, whole.substr(0, cut)), 0);
        EXPECT_EQ(entries(home_.path()), std::vector<std::string>{});
    }
    ASSERT_EQ(push(GetParam(), home_.path(), 12, whole), 0);
    EXPECT_EQ(testing_support::read_whole(file_), lines);
}

TEST_P(RemotePush, ExistingDirectoryKeepsItsFile) {
    fs::create_directory(home_.path() / "exp_12");
    testing_support::write_file(file_, "first\n");
    EXPECT_EQ(push(GetParam(), home_.path(), 12, "second\n@end\n"), 1);
    EXPECT_EQ(testing_support::read_whole(file_), "first\n");
    EXPECT_EQ(entries(home_.path()), (std::vector<std::string>{"exp_12"}));

    // Even an empty one, or a file of that name: the node's own state wins.
    fs::remove_all(home_.path() / "exp_12");
    fs::create_directory(home_.path() / "exp_12");
    EXPECT_EQ(push(GetParam(), home_.path(), 12, "second\n@end\n"), 1);
    EXPECT_TRUE(fs::is_empty(home_.path() / "exp_12"));
    testing_support::write_file(home_.path() / "exp_13", "note");
    EXPECT_EQ(push(GetParam(), home_.path(), 13, "second\n@end\n"), 1);
    EXPECT_EQ(testing_support::read_whole(home_.path() / "exp_13"), "note");
}

TEST_P(RemotePush, KilledPushLeavesNoNodeDirectoryAndItsLeftoverDoesNotBlock) {
    // Reaps the killed shell's cat, which would otherwise pass to init.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const remote_run run = start_remote(GetParam(), home_.path(), 12);
    const fs::path part = home_.path() / (".exp_12.part." + std::to_string(run.pid));
    write_all(run.input, "led\nbut");
    for (int i = 0; i < 500 && !fs::exists(part / "in"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(part / "in"));
    kill(-run.pid, SIGKILL);
    close(run.input);
    await(run.pid);
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_FALSE(fs::exists(home_.path() / "exp_12"));
    ASSERT_TRUE(fs::exists(part)) << "the killed shell could not clean up";

    // A partial directory of a shell that still runs is another push at work.
    const fs::path running = home_.path() / (".exp_12.part." + std::to_string(getpid()));
    fs::create_directory(running);
    ASSERT_EQ(push(GetParam(), home_.path(), 12, lines + "@end\n"), 0);
    EXPECT_EQ(testing_support::read_whole(file_), lines);
    EXPECT_EQ(entries(home_.path()), (std::vector<std::string>{".exp_12.part." + std::to_string(getpid()), "exp_12"}));
}

INSTANTIATE_TEST_SUITE_P(Shells, RemotePush, testing::ValuesIn(shells()),
                         [](const auto& info) { return info.param; });

}  // namespace
