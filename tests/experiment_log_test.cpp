// Writing an experiment's log: where it is opened and what is refused.
#include "deploy/experiment_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/fd_io.hpp"
#include "deploy/outcome.hpp"
#include "fixture.hpp"
#include "record/support.hpp"
#include "runs/command.hpp"
#include "runs/log_sink.hpp"

using namespace expdeployd;
using testing_support::read_whole;
using testing_support::scratch_dir;

namespace {

namespace fs = std::filesystem;

TEST(ExperimentLog, OpensInAFolderItCreatesAndAppendsButNeverThroughALink) {
    scratch_dir dir;
    deploy_settings settings;
    settings.log_dir = (dir.path() / "logs").string();
    std::string error;
    for (const char* text : {"one\n", "two\n"}) {
        const owned_fd fd = open_log(settings, 5, error);
        ASSERT_TRUE(fd.valid()) << error;
        ASSERT_TRUE(write_all(fd.get(), text));
    }
    EXPECT_EQ(read_whole(dir.path() / "logs" / "exp_5.log"), "one\ntwo\n");
    struct stat st {};
    ASSERT_EQ(stat((dir.path() / "logs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat((dir.path() / "logs" / "exp_5.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~[] { const mode_t m = umask(0); umask(m); return m; }());

    fs::create_symlink(dir.path() / "elsewhere", dir.path() / "logs" / "exp_6.log");
    EXPECT_FALSE(open_log(settings, 6, error).valid());
    EXPECT_EQ(error, "cannot open its log " + settings.log_dir + "/exp_6.log: Too many levels of symbolic links");
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

// The log folder swapped for a link to a folder of root's, or made writable
// by others, is refused: nothing is created there. A folder written with a
// trailing slash, as settings often are, is no way round the link's refusal.
TEST(ExperimentLog, ALogFolderThatOthersControlIsRefused) {
    scratch_dir dir;
    fs::create_directory(dir.path() / "target");
    fs::create_directory_symlink(dir.path() / "target", dir.path() / "linked");
    fs::create_directory(dir.path() / "open");
    fs::permissions(dir.path() / "open", fs::perms(0777));
    const std::pair<const char*, const char*> cases[] = {
        {"linked", "is a symbolic link; refused"},
        {"linked/", "is a symbolic link; refused"},
        {"linked//", "is a symbolic link; refused"},
        {"open", ": others can write in it; refused"},
    };
    for (const auto& [folder, fault] : cases) {
        deploy_settings settings;
        settings.log_dir = (dir.path() / folder).string();
        std::string error;
        EXPECT_FALSE(open_log(settings, 1, error).valid()) << folder;
        EXPECT_NE(error.find(fault), std::string::npos) << error;
    }
    EXPECT_TRUE(fs::is_empty(dir.path() / "target"));
    EXPECT_TRUE(fs::is_empty(dir.path() / "open"));
}

// A FIFO at the log's path can neither hold the daemon in its open nor take output.
TEST(ExperimentLog, AFifoAtTheLogsPathIsRefusedAtOnce) {
    scratch_dir dir;
    deploy_settings settings;
    settings.log_dir = dir.path().string();
    ASSERT_EQ(mkfifo((dir.path() / "exp_2.log").c_str(), 0644), 0);
    std::string error;
    EXPECT_FALSE(open_log(settings, 2, error).valid());
    EXPECT_EQ(error, "its log " + settings.log_dir + "/exp_2.log is not a regular file");
}

TEST(ExperimentLog, ChildWritesItsOutputAndErrorsIntoTheLog) {
    scratch_dir dir;
    deploy_settings settings;
    settings.log_dir = dir.path().string();
    std::string error;
    const owned_fd fd = open_log(settings, 1, error);
    ASSERT_TRUE(fd.valid()) << error;
    log_sink sink(fd.get(), "the log", 1 << 20, nullptr);
    command cmd{{"sh", "-c", "echo out; echo err >&2; exit 3"}, std::nullopt, "talker", &sink};
    event_loop loop;
    run_set commands(loop);
    const command_end end = run_one(commands, cmd, std::chrono::seconds(10));
    EXPECT_EQ(end_text(cmd, end, std::chrono::seconds(10)), "ended 3");
    EXPECT_EQ(read_whole(dir.path() / "exp_1.log"), "out\nerr\n");
}

// The writers of one log in turn, each going on from what the one before
// found: a log that cannot be opened is reported by the first to meet the
// fault, not by those after it while it lasts, and again once it has been
// opened in between.
TEST(ExperimentLog, ALogThatCannotBeOpenedIsReportedOncePerFaultAndTheWritersGoOn) {
    scratch_dir dir;
    deploy_settings settings;
    settings.log_dir = (dir.path() / "logs").string();
    testing_support::write_file(settings.log_dir, "");
    const std::string fault = "the log folder: cannot open " + settings.log_dir + ": Not a directory";
    log_faults faults;
    testing::internal::CaptureStderr();
    {
        experiment_log log(settings, 3, "experiment 3 (blink)", faults, "its programs write to the daemon's output");
        EXPECT_EQ(log.output(), nullptr);
        EXPECT_EQ(log.faults().open_error, fault);
        log.note("==> expdeployd: dropped\n");
    }
    experiment_log::append(settings, 3, "experiment 3 (blink)", faults, "==> expdeployd: a footer\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "expdeployd: experiment 3 (blink): " + fault + "; its programs write to the daemon's output\n");
    EXPECT_EQ(faults.open_error, fault);

    fs::remove(settings.log_dir);
    experiment_log::append(settings, 3, "experiment 3 (blink)", faults, "==> expdeployd: noted\n");
    EXPECT_EQ(faults.open_error, "");
    EXPECT_EQ(read_whole(dir.path() / "logs" / "exp_3.log"), "==> expdeployd: noted\n");

    fs::remove_all(settings.log_dir);
    testing_support::write_file(settings.log_dir, "");
    testing::internal::CaptureStderr();
    experiment_log::append(settings, 3, "experiment 3 (blink)", faults, "==> expdeployd: a note\nand more\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "expdeployd: experiment 3 (blink): " + fault + "; not noted there: ==> expdeployd: a note\n");
}

// A write that fails is reported once for the log, by the writer that met
// it; the writers after it write nothing more and say nothing more.
TEST(ExperimentLog, AFailedWriteIsReportedOncePerLogAndLaterWritersWriteNothing) {
    scratch_dir dir;
    deploy_settings settings;
    settings.log_dir = (dir.path() / "logs").string();
    log_faults faults;
    experiment_log::append(settings, 4, "experiment 4 (full)", faults, "==> expdeployd: first\n");
    const std::string path = settings.log_dir + "/exp_4.log";
    record_testing::stderr_capture captured;
    {
        const record_testing::file_size_limit limit(fs::file_size(path));
        experiment_log log(settings, 4, "experiment 4 (full)", faults, "its programs write to the daemon's output");
        ASSERT_NE(log.output(), nullptr);
        log.note("==> expdeployd: second\n");
        log.note("==> expdeployd: third\n");
        EXPECT_TRUE(log.faults().write_failed);
        experiment_log::append(settings, 4, "experiment 4 (full)", faults, "==> expdeployd: fourth\n");
    }
    experiment_log::append(settings, 4, "experiment 4 (full)", faults, "==> expdeployd: fifth\n");
    EXPECT_EQ(captured.text(), "expdeployd: experiment 4 (full): cannot write its log " + path +
                                   ": File too large; its programs' output is dropped from here on\n");
    EXPECT_TRUE(faults.write_failed);
    EXPECT_EQ(read_whole(path), "==> expdeployd: first\n");
}

}  // namespace
