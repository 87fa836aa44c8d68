// The metrics text, read back as the format's readers read it, and the
// file it is written to whole.
#include "base/whole_file.hpp"
#include "deploy/metrics.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "daemon/metrics_file.hpp"
#include "exposition.hpp"
#include "fixture.hpp"
#include "metrics_samples.hpp"

using namespace expdeployd;
using testing_support::read_whole;
using testing_support::scratch_dir;

namespace {

namespace fs = std::filesystem;

// Every sample of the text is one of expected, with its value, and every
// expected one is there; every metric has one HELP and one TYPE line.
void expect_holds(const std::string& text, const std::vector<metrics_samples::expected>& expected) {
    const exposition::text parsed = exposition::parse(text);
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(parsed.faults.empty()) << parsed.faults.front();
    // Equal counts, together with the lookup of each expected row below, rule out samples that
    // nobody expects.
    EXPECT_EQ(parsed.samples.size(), expected.size()) << text;
    for (const metrics_samples::expected& e : expected) {
        EXPECT_EQ(parsed.value(e.name, e.labels), e.value) << e.name << "\n" << text;
        const auto f = parsed.families.find(e.name);
        // Leaves this helper before f is dereferenced; the calling test itself goes on.
        ASSERT_NE(f, parsed.families.end()) << e.name;
        EXPECT_EQ(f->second.type, e.type) << e.name;
        EXPECT_EQ(f->second.help_lines, 1) << e.name;
        EXPECT_EQ(f->second.type_lines, 1) << e.name;
        EXPECT_FALSE(f->second.help.empty()) << e.name;
    }
    for (const auto& [name, f] : parsed.families) {
        EXPECT_EQ(name.rfind("expdeployd_", 0), 0u) << name;
        // Holds in both directions: a counter must end in _total, and a metric of another type
        // must not.
        EXPECT_EQ(f.type == "counter", name.ends_with("_total")) << name << " is a " << f.type;
    }
}

TEST(Metrics, EveryMetricReadsBackWithItsHelpTypeAndValue) {
    const daemon_metrics m = metrics_samples::sample_metrics();
    expect_holds(metrics_text(m), metrics_samples::expected_samples(m, "2026-12-24T00:00:00Z"));
}

// As the daemon starts: every counter there for every result, at 0.
TEST(Metrics, CountersStartAtZeroForEveryResult) {
    daemon_metrics m;
    m.version = "0.1.0";
    // Zero seconds since the epoch has to come out as 1970-01-01T00:00:00Z, the start_time
    // expected below.
    m.started = 0;
    expect_holds(metrics_text(m), metrics_samples::expected_samples(m, "1970-01-01T00:00:00Z"));
}

TEST(Metrics, LabelValuesAreEscapedAndReadBackWhole) {
    // The left side is the value, the right side the characters written for it. Backslash, double
    // quote and line feed each become two characters, while the tab and the é stay as they are. In
    // the "all" row the three special characters thus become six.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"plain 0.1.0", "plain 0.1.0"},
        {"quote\"d", "quote\\\"d"},
        {"back\\slash", "back\\\\slash"},
        {"line\nbreak", "line\\nbreak"},
        {"all \\\"\n", "all \\\\\\\"\\n"},
        {"tab\tand é", "tab\tand é"},
    };
    for (const auto& [value, written] : rows) {
        EXPECT_EQ(label_value(value), written) << value;
        daemon_metrics m;
        m.version = value;
        const exposition::text parsed = exposition::parse(metrics_text(m));
        EXPECT_TRUE(parsed.faults.empty()) << value;
        // The lookup uses the unescaped value, so writing and parsing must undo each other;
        // started is left at its default, hence the 1970 start time.
        EXPECT_EQ(parsed.value("expdeployd_info", {{"version", value}, {"start_time", "1970-01-01T00:00:00Z"}}), 1)
            << value;
    }
}

TEST(Metrics, EachEndCountsUnderItsResult) {
    result_counts commands;
    for (const char* word : {"ok", "ok", "failed", "timeout", "timeout", "timeout", "something else"})
        count_result(commands, word);
    EXPECT_EQ(commands.ok, 2u);
    // One for "failed" and one for "something else": a word that is not known counts as a failure
    // and is not dropped.
    EXPECT_EQ(commands.failed, 2u);
    EXPECT_EQ(commands.timeout, 3u);

    struct row {
        playbook_end_kind how;
        std::optional<int> status;
        // A pointer to member, so that each row can name the counter that must go up.
        std::uint64_t playbook_end_counts::*counted;
    };
    // The statuses are raw wait statuses: 2 << 8 is an exit with code 2, and a bare SIGKILL is
    // death by that signal. Only an ended playbook with status 0 is ok; an ended one with no
    // status is failed. For booked_end and cancelled the kind decides, so a booked end with status
    // 0 is still not ok.
    const row rows[] = {
        {playbook_end_kind::ended, 0, &playbook_end_counts::ok},
        {playbook_end_kind::ended, 2 << 8, &playbook_end_counts::failed},
        {playbook_end_kind::ended, SIGKILL, &playbook_end_counts::failed},
        {playbook_end_kind::ended, std::nullopt, &playbook_end_counts::failed},
        {playbook_end_kind::no_end_recorded, std::nullopt, &playbook_end_counts::failed},
        {playbook_end_kind::booked_end, SIGTERM, &playbook_end_counts::booked_end},
        {playbook_end_kind::booked_end, 0, &playbook_end_counts::booked_end},
        {playbook_end_kind::cancelled, SIGTERM, &playbook_end_counts::cancelled},
    };
    for (const row& r : rows) {
        playbook_end_counts counts;
        count_playbook_end(counts, r.how, r.status);
        playbook_end_counts expected;
        ++(expected.*r.counted);
        // All four counters are compared, so an end counted under a second result as well would
        // fail.
        EXPECT_TRUE(counts.ok == expected.ok && counts.failed == expected.failed &&
                    counts.booked_end == expected.booked_end && counts.cancelled == expected.cancelled)
            << playbook_end_word(r.how) << " " << r.status.value_or(-1);
    }
}

TEST(MetricsFile, IsReplacedWholeAndLeavesNoTemporaryBehind) {
    scratch_dir dir;
    const std::string path = (dir.path() / "expdeployd.prom").string();
    EXPECT_EQ(write_whole_file(path, "first\n"), std::nullopt);
    // The second write meets an existing file, the case in which old text could survive or the
    // name could be refused.
    EXPECT_EQ(write_whole_file(path, "second\n"), std::nullopt);
    EXPECT_EQ(read_whole(path), "second\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "the exporter reads it under an account of its own";
    // Lists the whole folder, so a temporary file left under any name would show.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{"expdeployd.prom"});
}

TEST(MetricsFile, ASymbolicLinkAtItsNameIsReplacedNotFollowed) {
    scratch_dir dir;
    const fs::path target = dir.path() / "elsewhere";
    testing_support::write_file(target, "not to be touched\n");
    const fs::path path = dir.path() / "expdeployd.prom";
    // Opening this name for writing in the ordinary way would follow the link and overwrite the
    // target, which is why the target's text is checked too.
    fs::create_symlink(target, path);
    EXPECT_EQ(write_whole_file(path.string(), "metrics\n"), std::nullopt);
    EXPECT_EQ(read_whole(target), "not to be touched\n");
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(read_whole(path), "metrics\n");
}

// The site's textfile folder may belong to the exporter's account, and others may write in it.
TEST(MetricsFile, AFolderOfAnotherOwnerIsWrittenIn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give the folder to another owner";
    scratch_dir dir;
    const fs::path folder = dir.path() / "textfile";
    fs::create_directory(folder);
    // Makes the owner differ from the writer, which runs as root; mode 01777 then lets everyone
    // write, with the sticky bit set as in /tmp.
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
    EXPECT_EQ(write_whole_file((folder / "expdeployd.prom").string(), "metrics\n"), std::nullopt);
    EXPECT_EQ(read_whole(folder / "expdeployd.prom"), "metrics\n");
}

TEST(MetricsFile, AFailureIsReportedOnceUntilAWriteWorksAgain) {
    scratch_dir dir;
    const fs::path folder = dir.path() / "textfile";
    const std::string path = (folder / "expdeployd.prom").string();
    // One object is used throughout, because whether a failure has already been reported has to be
    // remembered between writes.
    metrics_file file(path);
    daemon_metrics m;
    testing::internal::CaptureStderr();
    file.write(m);
    // Fails like the first, yet the captured text must hold the message once.
    file.write(m);
    const std::string missing = testing::internal::GetCapturedStderr();
    EXPECT_EQ(missing, "expdeployd: the metrics file: cannot write " + path +
                           ": No such file or directory; tried again after each scan\n");
    fs::create_directory(folder);
    testing::internal::CaptureStderr();
    file.write(m);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_whole(path), metrics_text(m));
    // The file has to go first: fs::remove takes away a folder only when it is empty.
    fs::remove(path);
    fs::remove(folder);
    testing::internal::CaptureStderr();
    file.write(m);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), missing) << "reported again after a write that worked";
}

TEST(MetricsFile, WithoutAPathNothingIsWritten) {
    scratch_dir dir;
    testing::internal::CaptureStderr();
    metrics_file("").write(daemon_metrics{});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
