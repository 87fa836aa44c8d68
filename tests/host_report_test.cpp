// What the playbook's callback plugin reports of each host: read strictly,
// carried by the keeper, worded for people and for the notify command.
#include "supervise/host_report.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>

#include "base/owned_fd.hpp"
#include "base/quote.hpp"
#include "case_names.hpp"
#include "fixture.hpp"
#include "record/playbook_end_text.hpp"
#include "runs/keeper_protocol.hpp"
#include "runs/run_set.hpp"
#include "supervise/notify_command.hpp"

using namespace expdeployd;

namespace {

const std::string header = std::string(HOST_REPORT_HEADER) + "\n";

// Puts together one row of 9 tab-separated fields: the word host, the name, five counts, the task
// and the message. The counts come as one string with their own tabs, so a case can pass too many
// or broken ones. Nothing is escaped here: a caller that wants an escaped byte writes its %XX
// itself.
std::string host_line(const std::string& host, const std::string& counts, const std::string& task = "",
                      const std::string& message = "") {
    return "host\t" + host + "\t" + counts + "\t" + task + "\t" + message + "\n";
}

// The counts run ok, changed, failed, unreachable, skipped: here 3, 1, 0, 0 and 2. With no failure
// the task and the message stay empty, but their tabs are still written, as the row needs all 9
// fields.
const std::string fine = host_line("node2", "3\t1\t0\t0\t2");

TEST(HostReport, ReadsEachHostWithItsCountsAndItsFirstFailure) {
    std::string problem;
    // The message is unescaped exactly once: %20 becomes a blank, %0A a line feed and %25 a
    // percent sign, so "on %25s" ends as "on %s" and is not read as a further escape. Plain blanks
    // and colons, as in node3's message, need no escape.
    const auto hosts = parse_host_report(header + host_line("node1", "2\t1\t1\t0\t0", "flash", "no%20device%0Aon %25s") +
                                             host_line("node3", "0\t0\t0\t1\t0", "Prepare", "ssh: connect: refused") +
                                             fine + "end\n",
                                         problem);
    ASSERT_TRUE(hosts) << problem;
    ASSERT_EQ(hosts->size(), 3u);
    // The hosts keep the order of their rows and are not sorted by name: node1, node3, node2.
    EXPECT_EQ((*hosts)[0], (playbook_host{"node1", 2, 1, 1, 0, 0, "flash", "no device\non %s"}));
    EXPECT_EQ((*hosts)[1].unreachable, 1);
    EXPECT_EQ((*hosts)[2], (playbook_host{"node2", 3, 1, 0, 0, 2, "", ""}));
    // A header followed at once by the end line is a whole report of no hosts. It gives an empty
    // list, which callers can tell from the nullopt of a refused report.
    const auto none = parse_host_report(header + "end\n", problem);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// A whole report as bytes, and the exact problem the parser has to name for it.
struct malformed_case {
    std::string bytes;
    std::string problem;
};

class MalformedHostReport : public ::testing::TestWithParam<malformed_case> {};

TEST_P(MalformedHostReport, IsRefusedWithWhereAndWhy) {
    std::string problem;
    EXPECT_FALSE(parse_host_report(GetParam().bytes, problem));
    EXPECT_EQ(problem, GetParam().problem);
}

// These names stand in the same order as the cases given to the suite below; a case added there
// needs its name at the same place here.
const char* const malformed_names[] = {
    "no_header", "no_end", "cut_mid_line", "line_after_end", "too_few_fields", "too_many_fields", "not_a_host_line",
    "negative_count", "count_too_large", "count_ten_digits", "count_with_sign", "count_not_a_number", "empty_count",
    "empty_host", "host_with_blank", "host_escaped_control", "host_too_long", "raw_escape_byte", "raw_carriage_return",
    "bad_escape", "escape_cut_short", "message_too_long", "task_too_long", "same_host_twice", "too_many_hosts",
};

std::string many_hosts(std::size_t count) {
    std::string text = header;
    for (std::size_t i = 0; i < count; ++i) text += host_line("n" + std::to_string(i), "1\t0\t0\t0\t0");
    return text + "end\n";
}

// Each case breaks one rule and leaves the rest of its report whole where it can, so that the
// expected problem is the one found. The "hast" row still has its 9 fields, and the lengths 256,
// 1025 and 4097 are each one over their limit. A count may have at most nine digits: 0000000001 is
// refused although its value is 1. Raw control bytes are refused in a task or message, where the
// escaped form is accepted; in a host name the escaped form is refused too.
INSTANTIATE_TEST_SUITE_P(
    HostReport, MalformedHostReport,
    ::testing::Values(
        malformed_case{fine + "end\n", "line 1: not the report's header"},
        malformed_case{header + fine, "it has no end line"},
        malformed_case{header + "host\tnode1\t1", "line 2: not ended by a line end"},
        malformed_case{header + "end\n" + fine, "line 3: after the end"},
        malformed_case{header + "host\tnode1\t1\t0\t0\t0\t0\t\n" + "end\n", "line 2: not a host line of 9 fields"},
        malformed_case{header + host_line("node1", "1\t0\t0\t0\t0\t0") + "end\n", "line 2: not a host line of 9 fields"},
        malformed_case{header + "hast\tnode1\t1\t0\t0\t0\t0\t\t\nend\n", "line 2: not a host line of 9 fields"},
        malformed_case{header + host_line("node1", "-1\t0\t0\t0\t0") + "end\n",
                       "line 2: the count of ok is no number from 0 to 999999999"},
        malformed_case{header + host_line("node1", "1\t1000000000\t0\t0\t0") + "end\n",
                       "line 2: the count of changed is no number from 0 to 999999999"},
        malformed_case{header + host_line("node1", "1\t0\t0000000001\t0\t0") + "end\n",
                       "line 2: the count of failed is no number from 0 to 999999999"},
        malformed_case{header + host_line("node1", "1\t0\t0\t+1\t0") + "end\n",
                       "line 2: the count of unreachable is no number from 0 to 999999999"},
        malformed_case{header + host_line("node1", "1\t0\t0\t0\t1e3") + "end\n",
                       "line 2: the count of skipped is no number from 0 to 999999999"},
        malformed_case{header + host_line("node1", "\t0\t0\t0\t0") + "end\n",
                       "line 2: the count of ok is no number from 0 to 999999999"},
        malformed_case{header + host_line("", "1\t0\t0\t0\t0") + "end\n",
                       "line 2: the host is no host name of at most 255 bytes"},
        malformed_case{header + host_line("node 1", "1\t0\t0\t0\t0") + "end\n",
                       "line 2: the host is no host name of at most 255 bytes"},
        malformed_case{header + host_line("node%1B1", "1\t0\t0\t0\t0") + "end\n",
                       "line 2: the host is no host name of at most 255 bytes"},
        malformed_case{header + host_line(std::string(256, 'n'), "1\t0\t0\t0\t0") + "end\n",
                       "line 2: the host is no host name of at most 255 bytes"},
        malformed_case{header + host_line("node1", "1\t0\t1\t0\t0", "flash", "\x1b[2J") + "end\n",
                       "line 2: the message is badly escaped or over 4096 bytes"},
        malformed_case{header + host_line("node1", "1\t0\t1\t0\t0", "fla\rsh", "") + "end\n",
                       "line 2: the failed task is badly escaped or over 1024 bytes"},
        malformed_case{header + host_line("node1", "1\t0\t1\t0\t0", "flash", "100%") + "end\n",
                       "line 2: the message is badly escaped or over 4096 bytes"},
        malformed_case{header + host_line("node1", "1\t0\t1\t0\t0", "flash", "%4") + "end\n",
                       "line 2: the message is badly escaped or over 4096 bytes"},
        malformed_case{header + host_line("node1", "1\t0\t1\t0\t0", "flash", std::string(4097, 'm')) + "end\n",
                       "line 2: the message is badly escaped or over 4096 bytes"},
        malformed_case{header + host_line("node1", "1\t0\t1\t0\t0", std::string(1025, 't'), "") + "end\n",
                       "line 2: the failed task is badly escaped or over 1024 bytes"},
        malformed_case{header + fine + fine + "end\n", "line 3: a second line for the same host"},
        malformed_case{many_hosts(HOST_REPORT_MAX_HOSTS + 1), "line 1026: more than 1024 hosts"}),
    testing_support::case_names(malformed_names));

// Parsing decodes control bytes and keeps them as data; hosts_text passes them on unchanged. They
// become harmless to a terminal only through escape_unprintable, so whatever prints such text has
// to apply it.
TEST(HostReport, HoldsHostileBytesOnlyAsTheyAreShownEscaped) {
    std::string problem;
    const auto hosts = parse_host_report(
        header + host_line("node1", "0\t0\t1\t0\t0", "flash%1B]0;owned%07", "%1B[2J%00%FFbad") + "end\n", problem);
    ASSERT_TRUE(hosts) << problem;
    EXPECT_EQ((*hosts)[0].failed_task, "flash\x1b]0;owned\x07");
    // The length 9 is given because the message holds a zero byte, which would otherwise end the
    // string after four bytes. The literal is split after \xff because b, a and d are hex digits
    // and would be read as part of that escape.
    EXPECT_EQ((*hosts)[0].message, std::string("\x1b[2J\0\xff" "bad", 9));
    EXPECT_EQ(escape_unprintable(hosts_text(*hosts)), "node1 failed at task 'flash\\x1B]0;owned\\x07': \\x1B[2J\\x00\\xFFbad");
}

// An absent report means that the run left no end report at all; plugin_off says that the playbook
// was run without the callback plugin. The hosts field is how many rows must be kept, and an empty
// note means there is nothing to explain.
struct results_case {
    std::optional<run_end_report> report;
    bool plugin_off;
    std::size_t hosts;
    std::string note;
};

// No bytes and empty bytes are different cases: nullopt says that the end report carries no host
// report, while "" says that one was carried but nothing had been written to it. The expected
// notes depend on that difference.
run_end_report with_report(std::optional<std::string> bytes, bool cut = false) {
    run_end_report report;
    report.host_report = std::move(bytes);
    report.host_report_cut = cut;
    return report;
}

class HostResults : public ::testing::TestWithParam<results_case> {};

TEST_P(HostResults, AreTheReportsHostsOrANoteSayingWhyThereAreNone) {
    // The booked hosts are node1 and node2 in every case; rows for other hosts are dropped and
    // named in the note.
    const host_results results = host_results_of(GetParam().report, GetParam().plugin_off, {"node1", "node2"});
    EXPECT_EQ(results.hosts.size(), GetParam().hosts);
    EXPECT_EQ(results.note, GetParam().note);
}

// In the order of the cases below, one name for each.
const char* const results_names[] = {"no_end_report", "without_the_plugin", "never_started", "plugin_said_nothing",
                                     "ended_before_the_stats", "oversized", "malformed", "whole",
                                     "hosts_not_booked_dropped"};

// The oversized case carries a report that would parse, to show that the cut flag alone is enough
// to drop it. A lone header is told as a playbook that ended early, not as a malformed report. In
// the last case NODE1 is kept because host names are compared without regard to letter case, while
// node9 and localhost are dropped although their rows are well formed, so 1 of 3 rows remains.
INSTANTIATE_TEST_SUITE_P(
    HostReport, HostResults,
    ::testing::Values(
        results_case{std::nullopt, false, 0, ""},
        results_case{with_report(std::nullopt), true, 0,
                     "no per-host results: the playbook ran without the callback plugin (--callback-plugins none)"},
        results_case{with_report(std::nullopt), false, 0, ""},
        results_case{with_report(""), false, 0,
                     "no per-host results: the callback plugin reported nothing; the playbook's callbacks may be "
                     "replaced (ANSIBLE_CALLBACKS_ENABLED, ANSIBLE_CALLBACK_PLUGINS)"},
        results_case{with_report(header), false, 0,
                     "no per-host results: the playbook ended before its callback plugin reported them"},
        results_case{with_report(header + fine + "end\n", true), false, 0,
                     "no per-host results: the callback plugin wrote more than 262144 bytes; its report is dropped"},
        results_case{with_report(header + "host\tx\n"), false, 0,
                     "no per-host results: the callback plugin's report is malformed (line 2: not a host line of 9 "
                     "fields); it is dropped"},
        results_case{with_report(header + fine + "end\n"), false, 1, ""},
        results_case{with_report(header + host_line("NODE1", "1\t0\t0\t0\t0") + host_line("node9", "0\t0\t1\t0\t0") +
                                 host_line("localhost", "1\t0\t0\t0\t0") + "end\n"),
                     false, 1,
                     "per-host results: the callback plugin's rows of hosts the experiment does not book are dropped: "
                     "node9 localhost"}),
    testing_support::case_names(results_names));

// An empty text is expected when no host failed or was unreachable.
struct wording_case {
    std::vector<playbook_host> hosts;
    std::string text;
};

class HostsWording : public ::testing::TestWithParam<wording_case> {};

TEST_P(HostsWording, NamesTheUnreachableFirstThenTheFailedWithTheirTask) {
    EXPECT_EQ(hosts_text(GetParam().hosts), GetParam().text);
}

// In the order of the cases below, one name for each.
const char* const wording_names[] = {"all_fine", "none", "unreachable_and_failed", "failed_without_task",
                                     "long_message_cut_at_a_character"};

// Node3 comes before node1 in the text although its row is later, and node2, which went well, is
// left out. A failed host without a task gets neither the task nor a colon. In the last case the
// two-byte character begins at the last byte that may be shown, so it is dropped whole and the
// ellipsis follows the HOST_MESSAGE_SHOWN - 1 letters; cutting by bytes alone would leave half a
// character.
INSTANTIATE_TEST_SUITE_P(
    HostReport, HostsWording,
    ::testing::Values(
        wording_case{{{"node1", 3, 1, 0, 0, 0, "", ""}, {"node2", 3, 0, 0, 0, 1, "", ""}}, ""},
        wording_case{{}, ""},
        wording_case{{{"node1", 2, 1, 1, 0, 0, "flash", "no device"},
                      {"node2", 3, 0, 0, 0, 0, "", ""},
                      {"node3", 0, 0, 0, 1, 0, "Prepare", "ssh: refused"}},
                     "node3 unreachable; node1 failed at task 'flash': no device"},
        wording_case{{{"node1", 0, 0, 1, 0, 0, "", ""}}, "node1 failed"},
        wording_case{{{"n", 0, 0, 1, 0, 0, "t", std::string(HOST_MESSAGE_SHOWN - 1, 'm') + "\xc3\xa9" + "rest"}},
                     "n failed at task 't': " + std::string(HOST_MESSAGE_SHOWN - 1, 'm') + "\u2026"}),
    testing_support::case_names(wording_names));

TEST(HostReport, LogLineGivesEveryCountAndTheFirstFailure) {
    // The helper above has the same name and hides the tested function from ordinary lookup. The
    // call still reaches it because its argument is a playbook_host, whose namespace is searched
    // as well, so the type has to be written out here.
    EXPECT_EQ(host_line(playbook_host{"node1", 2, 1, 1, 0, 3, "flash", "no device"}),
              "node1: ok 2, changed 1, failed 1, unreachable 0, skipped 3; first failed task 'flash': no device");
    EXPECT_EQ(host_line(playbook_host{"node2", 4, 0, 0, 0, 0, "", ""}),
              "node2: ok 4, changed 0, failed 0, unreachable 0, skipped 0");
}

TEST(HostReport, EndReportCarriesTheBytesWhateverTheyAre) {
    run_end_report end;
    // A wait status holds the exit code in its second byte, so this is a command that exited with
    // 2.
    end.wait_status = 2 << 8;
    end.ended_ns = 5;
    // Six bytes with a line feed, a zero byte, a byte that is not valid UTF-8 and a tab. Written
    // raw, the line feed alone would break a format of one entry per line. The length is given
    // because of the zero byte.
    end.host_report = std::string("a\nb\0\xff\t", 6);
    end.host_report_cut = true;
    const auto back = parse_end_report(format_end_report(end));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->host_report, end.host_report);
    EXPECT_TRUE(back->host_report_cut);
    // A report that was never there must come back absent, not as an empty string.
    const auto without = parse_end_report(format_end_report(run_end_report{}));
    ASSERT_TRUE(without);
    EXPECT_FALSE(without->host_report);
    // Neither value stands for whole bytes: g is no hex digit, and 414 has an odd number of
    // digits. The two lines before it are well formed, so the host report is what gets the text
    // refused.
    EXPECT_FALSE(parse_end_report("wait_status 0\nended_ns 1\nhost_report 4g\n"));
    EXPECT_FALSE(parse_end_report("wait_status 0\nended_ns 1\nhost_report 414\n"));
}

// The keeper hands its command the pipe and keeps no more than the limit of
// what comes down it, draining the rest so that the writer never blocks.
TEST(HostReport, KeeperReadsTheCommandsDescriptorUpToTheLimit) {
    testing_support::scratch_dir dir;
    // Declared before the run set, which is given only the bare descriptor number: locals are
    // destroyed in reverse order, so the directory stays open for as long as the run set exists.
    // The loop stands before the run set for the same reason.
    const owned_fd ends(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    event_loop loop;
    run_set runs(loop, keeper_place{KEEPER_BIN, ends.get()});
    // The command finds the pipe as its descriptor 3. Two separate writes have to arrive as one
    // report.
    const std::string small = "printf 'expdeployd host report 1\\n' >&3; printf 'end\\n' >&3";
    // 300000 bytes are more than the keeper keeps; head can finish only if the rest is read too.
    const std::string large = "head -c 300000 /dev/zero >&3";
    const std::string none = "true";
    std::vector<std::optional<run_end_report>> reports;
    int count = 0;
    // The loop goes over addresses so that the script without a report can be recognised by its
    // pointer below.
    for (const std::string* script : {&small, &large, &none}) {
        command cmd{{"sh", "-c", *script}, std::nullopt, "report"};
        cmd.host_report = script != &none;
        int error = 0;
        bool ended = false;
        // Each run gets an end name of its own, end1 to end3, so none can pick up the report of
        // another. A return of 0 means that the run did not start, and error then says why.
        ASSERT_NE(runs.start_kept(cmd, "end" + std::to_string(++count), std::nullopt, std::chrono::seconds(1),
                                  [&](run_id, const run_finish& finish) {
                                      // The report is copied, since finish is only a reference
                                      // handed to the callback.
                                      reports.push_back(finish.report);
                                      ended = true;
                                  },
                                  error),
                  0)
            << error;
        // The callback writes to locals of this pass, so the pass must not end before it has run.
        loop.run_until([&] { return ended; });
    }
    ASSERT_EQ(reports.size(), 3u);
    // Checked before the reports are dereferenced below.
    ASSERT_TRUE(reports[0] && reports[1] && reports[2]);
    EXPECT_EQ(reports[0]->host_report, header + "end\n");
    EXPECT_FALSE(reports[0]->host_report_cut);
    ASSERT_TRUE(reports[1]->host_report);
    EXPECT_EQ(reports[1]->host_report->size(), HOST_REPORT_LIMIT);
    EXPECT_TRUE(reports[1]->host_report_cut);
    // Without the host_report flag the result is absent, not empty; host_results_of gives the two
    // different notes.
    EXPECT_FALSE(reports[2]->host_report);
}

TEST(HostReport, NotifyCommandHearsTheHostsThatWentWrong) {
    notify_subject subject{7, "blink", "blink", "ana", {"node1", "node2", "node3"}, 0, 0, "ended 2", "/log"};
    // The failed hosts are passed on in the order given here, joined by blanks, and not in the
    // order they were booked.
    subject.failed_hosts = {"node3", "node1"};
    const std::vector<std::string> env = notify_environment(notify_event::ended, subject);
    EXPECT_NE(std::find(env.begin(), env.end(), "EXP_FAILED_HOSTS=node3 node1"), env.end());
    // The variable is set for an event without failed hosts as well, with an empty value, so a
    // notify command can rely on its being there.
    const std::vector<std::string> started = notify_environment(notify_event::started, notify_subject{});
    EXPECT_NE(std::find(started.begin(), started.end(), "EXP_FAILED_HOSTS="), started.end());
}

}  // namespace
