#include "deploy/exp_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "deploy/deploy.hpp"
#include "deploy/exec.hpp"
#include "fixture.hpp"

using namespace expdeployd;
using testing_support::fake_bed;
using testing_support::read_whole;
using testing_support::scratch_dir;

namespace {

namespace fs = std::filesystem;

const std::string two_nodes =
    "exp_id: 7\nname: two nodes\ndate: 2000-01-01T00:00\ntime: 0:1\narch: x86\ndir: d\n"
    "nodes: [a@node1, b@node2]\n";

int exit_status(int code) { return code << 8; }

// The daemon's lines among the programs' output, a second deployment of the
// same id after the first, and a programs' line that only looks like the
// daemon's in its middle.
TEST(ExpLog, ReadsBackEveryDeploymentAmongTheProgramsOutput) {
    const deployable exp = testing_support::deployable_of(two_nodes);
    const std::string text = log_header(86400, "two", exp) + "PLAY [exp_7]\n" + log_step("compile", "not needed") +
                             log_step("push to node1", "ended 0") + "ssh: no route ==> expdeployd: playbook ended 0 at x, after 1 s\n" +
                             log_step("push to node2", "stopped at its time limit of 60 s") +
                             log_playbook_started(4242) + "TASK [run]\n" +
                             log_footer(exit_status(2), 86400 + 3605, 3605) + log_header(2 * 86400, "two.again", exp) +
                             log_step("push to node1", "ended 255") + log_playbook_started(4300);
    const std::vector<logged_deployment> read = read_log(text);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].started, "1970-01-02T00:00:00Z");
    EXPECT_EQ(read[0].entry, "two");
    EXPECT_EQ(read[0].compile, "not needed");
    const std::vector<std::pair<std::string, std::string>> pushes = {
        {"node1", "ended 0"}, {"node2", "stopped at its time limit of 60 s"}};
    EXPECT_EQ(read[0].pushes, pushes);
    EXPECT_EQ(read[0].playbook_pid, 4242);
    EXPECT_EQ(read[0].ended, "ended 2");
    EXPECT_EQ(read[0].ran_seconds, 3605);
    EXPECT_EQ(read[1].entry, "two.again");
    EXPECT_EQ(read[1].playbook_pid, 4300);
    EXPECT_FALSE(read[1].ended);
    EXPECT_FALSE(read[1].compile);
}

TEST(ExpLog, LinesAreOneLineEachWhateverTheNameHolds) {
    const deployable exp = testing_support::deployable_of(
        "exp_id: 3\nname: a\rb\xe2\x80\xa8" "c\ndate: 2000-01-01T00:00\ntime: 0:1\narch: x86\ndir: d\n");
    EXPECT_EQ(log_header(0, "x\ny", exp),
              "==> expdeployd: deployment of x\\x0Ay at 1970-01-01T00:00:00Z\n"
              "==> expdeployd: experiment 3 (a\\x0Db\\xE2\\x80\\xA8c)\n"
              "==> expdeployd: nodes: none\n");
    EXPECT_EQ(wait_status_text(exit_status(0)), "ended 0");
    EXPECT_EQ(wait_status_text(SIGKILL), "ended by signal 9");
}

TEST(ExpLog, OpensInAFolderItCreatesAndAppendsButNeverThroughALink) {
    scratch_dir dir;
    deploy_settings settings;
    settings.log_dir = (dir.path() / "logs").string();
    std::string error;
    for (const char* text : {"one\n", "two\n"}) {
        const int fd = open_log(settings, 5, error);
        ASSERT_GE(fd, 0) << error;
        ASSERT_TRUE(write_all(fd, text));
        close(fd);
    }
    EXPECT_EQ(read_whole(dir.path() / "logs" / "exp_5.log"), "one\ntwo\n");
    struct stat st {};
    ASSERT_EQ(stat((dir.path() / "logs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat((dir.path() / "logs" / "exp_5.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~[] { const mode_t m = umask(0); umask(m); return m; }());

    fs::create_symlink(dir.path() / "elsewhere", dir.path() / "logs" / "exp_6.log");
    EXPECT_EQ(open_log(settings, 6, error), -1);
    EXPECT_EQ(error, "cannot open its log " + settings.log_dir + "/exp_6.log: Too many levels of symbolic links");
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

TEST(ExpLog, ChildWritesItsOutputAndErrorsIntoTheLog) {
    scratch_dir dir;
    deploy_settings settings;
    settings.log_dir = dir.path().string();
    std::string error;
    const int fd = open_log(settings, 1, error);
    ASSERT_GE(fd, 0) << error;
    command cmd{{"sh", "-c", "echo out; echo err >&2; exit 3"}, std::nullopt, "talker"};
    cmd.output_fd = fd;
    cmd.output_name = "the log";
    runner commands;
    std::string status;
    testing::internal::CaptureStderr();
    commands.run(cmd, std::chrono::seconds(10), -1, &status);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "expdeployd: talker ended with status 3 (log: the log)\n");
    close(fd);
    EXPECT_EQ(status, "ended 3");
    EXPECT_EQ(read_whole(dir.path() / "exp_1.log"), "out\nerr\n");
}

TEST(ExpLog, DeploymentNotesEachStepAndHowThePlaybookEnded) {
    fake_bed bed;
    setenv("FAKE_SSH_STATUS", "255", 1);
    setenv("FAKE_PLAYBOOK_STATUS", "2", 1);
    runner commands;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_EQ(process_exp(testing_support::deployable_of(two_nodes), commands, bed.settings(), nullptr, "two"),
              DEPLOYED);
    const std::string before_end = read_whole(bed.root() / "logs" / "exp_7.log");
    testing_support::await_background(commands);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();

    EXPECT_EQ(read_log(before_end).at(0).ended, std::nullopt);
    const std::vector<logged_deployment> read = read_log(read_whole(bed.root() / "logs" / "exp_7.log"));
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].entry, "two");
    EXPECT_EQ(read[0].compile, "not needed, the arch is not arm");
    const std::vector<std::pair<std::string, std::string>> pushes = {{"node1", "ended 255"}, {"node2", "ended 255"}};
    EXPECT_EQ(read[0].pushes, pushes);
    EXPECT_TRUE(read[0].playbook_pid.has_value());
    EXPECT_EQ(read[0].ended, "ended 2");
}

TEST(ExpLog, ALogThatCannotBeOpenedIsReportedAndTheDeploymentGoesOn) {
    fake_bed bed;
    deploy_settings settings = bed.settings();
    settings.log_dir = (bed.root() / "file").string();
    testing_support::write_file(settings.log_dir, "");
    runner commands;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(process_exp(testing_support::deployable_of(two_nodes), commands, settings), DEPLOYED);
    testing_support::await_background(commands);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "expdeployd: experiment 7 (two nodes): cannot open its log " + settings.log_dir +
                  "/exp_7.log: Not a directory; its programs write to the daemon's output\n");
    EXPECT_EQ(bed.calls().back().program, "ansible-playbook");
}

}  // namespace
