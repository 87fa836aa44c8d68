/*
 * Checks the description checker against a table of fixture files and against small edits of one
 * valid description, comparing its wording, the line it blames and its verdict with what the
 * daemon's own reader makes of the same bytes. One group of tests calls the checking and report
 * functions in-process; the other runs the program through run_expcheck and looks at its exit
 * status, both output streams and the drop folder. Dates are shown in local time, so the
 * environment that sets the zone has to be registered before the tests run, and table rows are
 * checked against a fixed clock. Tests that write do so in scratch folders of their own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "expcheck/check.hpp"
#include "experiment/reader.hpp"
#include "experiment/refusal.hpp"
#include "experiment/schedule.hpp"
#include "fixture.hpp"
#include "program.hpp"
#include "record/record.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_whole;
using testing_support::run_expcheck;
using testing_support::run_result;
using testing_support::scratch_dir;
using testing_support::write_file;

// FIXTURES_DIR is a macro that has to expand to a string by the time this is compiled. The
// fixtures are only read; a test that needs a changed description edits a copy in memory.
const fs::path fixtures = FIXTURES_DIR;

// Every test here reads dates in a zone with summer time.
class paris_time : public ::testing::Environment {
public:
    // googletest calls this once the run has begun and before the first test. Static
    // initialisation is over by then, so a date worked out in a namespace-scope initialiser would
    // not be in this zone.
    void SetUp() override {
        // The expected texts depend on this zone: CET in winter, one hour more in summer, and PMT
        // and LMT for the very old dates that an unreadable value falls back to. The 1 makes it
        // replace a TZ already set in the caller's environment.
        setenv("TZ", "Europe/Paris", 1);
        // Without this the C library may keep the zone it worked out earlier, since localtime_r,
        // for one, need not look at TZ again.
        tzset();
    }
};
// The variable is there so that the registration runs during static initialisation, before the
// tests start. googletest takes ownership of the object and deletes it, so nothing here may do so.
const auto* const paris = ::testing::AddGlobalTestEnvironment(new paris_time);

// Every case is checked as on 27 February 2030 at noon, Paris time.
std::time_t table_now() { return expdeployd::start_time("2030-02-27T12:00"); }

// Sets the clock and leaves the other options at their defaults. It is a function and not a
// constant because the conversion to time_t must wait until the zone is set.
expcheck::check_options at_table_now() {
    expcheck::check_options options;
    // Two days, two hours and thirty minutes before 2030-03-01 14:30, so the fixtures dated in
    // March and July 2030 lie ahead and the one dated 2020 lies behind.
    options.now = table_now();
    return options;
}

// Gives the diagnostics as the program would print them, without line breaks, in the order the
// checker returned them. Comparing the whole vector therefore also catches a changed order, an
// extra message and a missing one. Callers that pass no options do not get the table's clock.
std::vector<std::string> diagnostics_of(const std::string& file_name, const std::string& bytes,
                                        const expcheck::check_options& options = {}) {
    const expcheck::check_result result = expcheck::check_description(file_name, bytes, options);
    std::vector<std::string> lines;
    for (const expcheck::diagnostic& diag : result.diagnostics)
        lines.push_back(expcheck::format_diagnostic(file_name, diag));
    return lines;
}

// A fixture, what expcheck says of it, and its exit status alone, under
// --submit and under --past (run by the clock: every start lies in 2030 but
// the one meant to have passed).
struct trap_case {
    // A name inside the fixtures folder. It also serves as the name the checker judges, as the
    // prefix of the expected messages and, with its punctuation replaced, as the name of the test.
    const char* fixture;
    // Whole formatted messages in the order they must come. A message without a number after the
    // file name concerns the file as a whole; an empty list means that nothing is said.
    std::vector<std::string> expected;
    // 1 as soon as one message is an error, 0 when there are just warnings and notes.
    int status;
    // Stricter than the plain status: a warning is enough for 1, so valid.txt is the one row here
    // with 0.
    int submit_status;
    // Equals the plain status except for date_past.txt, whose one error is the passed start and
    // which --past lets through.
    int past_status;
};

// Figures to recompute when a fixture changes: long_name.txt keeps 1017 bytes, the 1023 read less
// the 6 of "name: ". In long_line.txt the opening "nodes: [" takes 8 bytes and each "led@nodeNNN,
// " 13, so 78 entries end at byte 1022 and the one byte left is the "l" of the next entry. From
// 2020-03-01 14:30 to the table's clock there are 3650 days less two and a half hours, hence 3649
// d 21 h 30 min. 1899-12-31 is day 0 of January 1900, the date a zeroed std::tm stands for.
const trap_case trap_cases[] = {
    {"valid.txt", {}, 0, 0, 0},
    {"name_no_blank.txt",
     {"name_no_blank.txt:2: warning: no blank after \"name:\": the daemon drops the first character after "
      "the colon, whatever it is, so name is \"link\""},
     0, 1, 0},
    {"exp_id_no_blank.txt",
     {"exp_id_no_blank.txt:1: warning: no blank after \"exp_id:\": the daemon drops the first character "
      "after the colon, whatever it is, so exp_id is 2"},
     0, 1, 0},
    {"name_empty.txt", {"name_empty.txt:2: warning: nothing after \"name:\": name is empty"}, 0, 1, 0},
    {"date_blank_before_colon.txt",
     {"date_blank_before_colon.txt: error: the daemon refuses it: missing date",
      "date_blank_before_colon.txt:3: error: \"date \" is not a key: the blank before the colon is part "
      "of it, so the daemon ignores this line"},
     1, 1, 1},
    {"crlf.txt",
     {"crlf.txt: warning: the file has Windows line ends: the daemon keeps the carriage return before each "
      "line break in the value, so name is \"blink test\\x0D\", dir is \"blink\\x0D\", arch is \"arm\\x0D\" "
      "(the program is not compiled), file is \"blink.c\\x0D\"; convert with `sed -i 's/\\r$//' crlf.txt`"},
     0, 1, 0},
    {"crlf_host.txt",
     {"crlf_host.txt: warning: the file has Windows line ends: the daemon keeps the carriage return before "
      "each line break in the value, so name is \"blink test\\x0D\", dir is \"blink\\x0D\", arch is "
      "\"arm\\x0D\" (the program is not compiled), file is \"blink.c\\x0D\"; convert with "
      "`sed -i 's/\\r$//' crlf_host.txt`",
      "crlf_host.txt:8: error: the daemon refuses it: host \"node2\\x0D\" holds white space"},
     1, 1, 1},
    {"bom.txt",
     {"bom.txt: error: the daemon refuses it: missing exp_id",
      "bom.txt:1: error: the file begins with a UTF-8 byte order mark, \\xEF\\xBB\\xBF, which the daemon "
      "takes as part of the first key: it does not see the key \"exp_id\" and ignores the line; save "
      "without a byte order mark"},
     1, 1, 1},
    {"tabs.txt",
     {"tabs.txt:2: warning: name is \"\\x09blink test\": the daemon keeps the tab in the value; write one "
      "blank after the colon and no tab",
      "tabs.txt:6: warning: file is \"\\x09blink.c\": the daemon keeps the tab in the value; write one blank "
      "after the colon and no tab",
      "tabs.txt:7: warning: dir is \"\\x09blink\": the daemon keeps the tab in the value; write one blank "
      "after the colon and no tab",
      "tabs.txt:8: warning: \"nodes:\" is not followed by a blank and \"[\": the daemon drops the first two "
      "characters, \"\\x09\\x09\", whatever they are, so the first entry is read as the line \"[led\" on host "
      "\"node1\""},
     0, 1, 0},
    {"tab_in_entry.txt",
     {"tab_in_entry.txt:8: warning: the configuration line \"led\\x09\" of host \"node1\" holds a tab, which "
      "the daemon keeps in the line"},
     0, 1, 0},
    {"escapes.txt",
     {"escapes.txt:9: warning: unknown key \"\\x1B[31mcolour\": the daemon ignores this line"}, 0, 1, 0},
    {"date_partial.txt",
     {"date_partial.txt:3: error: date \"2030-03-01 14:30\" is not written YYYY-MM-DDTHH:MM: the daemon reads "
      "only \"2030-03-01\" of it and starts the experiment at 2030-03-01 00:00 CET; write 2030-03-01T14:30"},
     1, 1, 1},
    {"date_slashes.txt",
     {"date_slashes.txt:3: error: date \"01/03/2027 14:30\" is not written YYYY-MM-DDTHH:MM: the daemon "
      "reads only \"01\" of it and takes 0000-12-31 00:00 LMT, long past, so the experiment starts at once; "
      "write 2027-03-01T14:30 for 1 March 2027 or 2027-01-03T14:30 for 3 January 2027"},
     1, 1, 1},
    {"date_hour.txt",
     {"date_hour.txt:3: error: date \"2030-03-01T25:30\" is not written YYYY-MM-DDTHH:MM: the daemon reads "
      "only \"2030-03-01T\" of it and starts the experiment at 2030-03-01 00:00 CET; there is no hour 25: "
      "write the start as YYYY-MM-DDTHH:MM, such as 2027-03-01T14:30"},
     1, 1, 1},
    {"date_no_minute.txt",
     {"date_no_minute.txt:3: error: date \"2030-03-01T14\" is not written YYYY-MM-DDTHH:MM: the daemon reads "
      "only \"2030-03-01T14\" of it and starts the experiment at 2030-03-01 14:00 CET; write "
      "2030-03-01T14:00"},
     1, 1, 1},
    {"date_unreadable.txt",
     {"date_unreadable.txt:3: error: date \"tomorrow\" is not written YYYY-MM-DDTHH:MM: the daemon reads "
      "none of it and takes 1899-12-31 00:00 PMT, long past, so the experiment starts at once; write the "
      "start as YYYY-MM-DDTHH:MM, such as 2027-03-01T14:30"},
     1, 1, 1},
    {"date_past.txt",
     {"date_past.txt:3: error: the start, 2020-03-01 14:30 CET, passed 3649 d 21 h 30 min ago: the daemon "
      "deploys the experiment at once; correct the date, or give --past to submit it as it is"},
     1, 1, 0},
    {"date_summer.txt",
     {"date_summer.txt:3: warning: date \"2030-07-01T10:00\" falls in summer time, but the daemon takes "
      "every date as standard time: the experiment starts at 11:00 by the clock; write 2030-07-01T09:00 to "
      "start at 10:00"},
     0, 1, 0},
    {"date_carry.txt",
     {"date_carry.txt:3: warning: date \"2030-02-30T10:00\" does not exist: it carries over to 2030-03-02 "
      "10:00"},
     0, 1, 0},
    {"date_seconds.txt", {"date_seconds.txt:3: warning: the rest of date after the minutes, \":00\", is ignored"},
     0, 1, 0},
    {"nodes_left_out.txt",
     {"nodes_left_out.txt:8: warning: node entry \"node2\" is left out: an entry is a configuration line, "
      "\"@\" and a host",
      "nodes_left_out.txt:8: warning: node entry \"@node3\" is left out: an entry is a configuration line, "
      "\"@\" and a host",
      "nodes_left_out.txt:8: warning: node entry \"led@\" is left out: an entry is a configuration line, "
      "\"@\" and a host",
      "nodes_left_out.txt:8: warning: an empty node entry, a lone blank between commas, is left out"},
     0, 1, 0},
    {"nodes_no_blank.txt",
     {"nodes_no_blank.txt:8: warning: \"nodes:\" is not followed by a blank and \"[\": the daemon drops "
      "the first two characters, \"[l\", whatever they are, so the first entry is read as the line \"ed\" on "
      "host \"node1\""},
     0, 1, 0},
    {"nodes_after_bracket.txt",
     {"nodes_after_bracket.txt:8: warning: the text after \"]\", \", [led@node2]\", is ignored"}, 0, 1, 0},
    {"nodes_read_as.txt",
     {"nodes_read_as.txt:8: warning: node entry \"led@@node1\" is read as the line \"led\" on host "
      "\"node1\"",
      "nodes_read_as.txt:8: warning: node entry \"led@node2@x\" is read as the line \"led\" on host "
      "\"node2\""},
     0, 1, 0},
    {"nodes_twice.txt",
     {"nodes_twice.txt:9: warning: the line \"led\" is given again for host \"node2\" (first on line 8): "
      "the node gets it twice",
      "nodes_twice.txt:9: note: nodes is given again (first on line 8): nodes lines add up to one list"},
     0, 1, 0},
    {"nodes_blank_host.txt",
     {"nodes_blank_host.txt:8: error: the daemon refuses it: host \"node1 \" holds white space"}, 1, 1, 1},
    {"nodes_blank_line.txt",
     {"nodes_blank_line.txt:8: warning: the configuration line \" led\" of host \"node2\" begins with a "
      "blank"},
     0, 1, 0},
    {"no_nodes.txt", {"no_nodes.txt: warning: no node: the experiment is deployed to no node at all"}, 0, 1, 0},
    {"blink.started.txt",
     {"blink.started.txt: error: the name \"blink.started.txt\" holds \".started\": the daemon never reads "
      "a file so named"},
     1, 1, 1},
    {"unknown_key.txt",
     {"unknown_key.txt:9: error: unknown key \"nmae\": the daemon ignores this line; did you mean "
      "\"name\"?",
      "unknown_key.txt:10: warning: unknown key \"colour\": the daemon ignores this line",
      "unknown_key.txt:11: error: unknown key \"Date\": the daemon ignores this line; did you mean "
      "\"date\"?"},
     1, 1, 1},
    {"near_miss.txt",
     {"near_miss.txt: warning: no node: the experiment is deployed to no node at all",
      "near_miss.txt: error: the daemon refuses it: missing exp_id",
      "near_miss.txt:1: error: unknown key \"exp-id\": the daemon ignores this line; did you mean "
      "\"exp_id\"?",
      "near_miss.txt:8: error: unknown key \"ndoes\": the daemon ignores this line; did you mean "
      "\"nodes\"?"},
     1, 1, 1},
    {"notes_key.txt",
     {"notes_key.txt:9: warning: unknown key \"notes\": the daemon ignores this line; did you mean "
      "\"nodes\"?"},
     0, 1, 0},
    {"no_colon.txt",
     {"no_colon.txt:9: warning: no colon after \"name\": the daemon ignores this line",
      "no_colon.txt:10: warning: no \"key: value\" on this line: the daemon ignores it"},
     0, 1, 0},
    {"repeated.txt",
     {"repeated.txt:2: warning: repeated key \"exp_id\" (first on line 1): this later value wins, exp_id "
      "is 13",
      "repeated.txt:10: warning: repeated key \"name\" (first on line 3): the value on line 11 wins, name "
      "is \"blink 3\"",
      "repeated.txt:11: warning: repeated key \"name\" (first on line 3): this later value wins, name is "
      "\"blink 3\""},
     0, 1, 0},
    {"long_line.txt",
     {"long_line.txt:8: error: this nodes line is 1567 bytes long, more than the 1023 bytes the daemon reads "
      "of a line: it reads the list only that far and keeps 78 of the 120 hosts written here, and reads the "
      "entry \"led@node078\" as \"l\"; a description holds at most 128 hosts with at most 8 lines each: "
      "spread the list over several nodes lines, each at most 1023 bytes long"},
     1, 1, 1},
    {"long_nodes.txt",
     {"long_nodes.txt:8: error: this nodes line is 1697 bytes long, more than the 1023 bytes the daemon "
      "reads of a line: it reads the list only that far and keeps 78 of the 130 hosts written here, and "
      "reads the entry \"led@node078\" as \"l\"; a description holds at most 128 hosts with at most 8 lines "
      "each: spread the list over several nodes lines, each at most 1023 bytes long, and give the hosts "
      "past 128 another description"},
     1, 1, 1},
    {"long_name.txt",
     {"long_name.txt:2: error: this name line is 1104 bytes long, more than the 1023 bytes the daemon reads "
      "of a line: it keeps the first 1017 bytes of the value and takes the rest as a line of its own"},
     1, 1, 1},
    {"arch_capitals.txt",
     {"arch_capitals.txt:5: warning: arch is \"ARM\", not exactly \"arm\": the program will not be "
      "compiled"},
     0, 1, 0},
    {"missing_file.txt", {"missing_file.txt: error: the daemon refuses it: missing file"}, 1, 1, 1},
    {"missing_keys.txt",
     {"missing_keys.txt: error: the daemon refuses it: missing date, time, name, dir, file"}, 1, 1, 1},
    {"time_no_colon.txt",
     {"time_no_colon.txt:4: error: the daemon refuses it: time \"90\" is not hours:minutes"}, 1, 1, 1},
    {"time_minutes.txt",
     {"time_minutes.txt:4: warning: the minutes of time \"00:90\" are 60 or more and add up: 5400 seconds "
      "(1 h 30 min)"},
     0, 1, 0},
    {"time_seconds.txt",
     {"time_seconds.txt:4: warning: time \"1:30:45\" is read as 5400 seconds (1 h 30 min)"}, 0, 1, 0},
    {"time_zero.txt",
     {"time_zero.txt:4: error: the experiment lasts 0 seconds: the daemon ends its run once the grace after its "
      "start is up; give a time of at least 00:01"},
     1, 1, 1},
    {"time_negative.txt",
     {"time_negative.txt:4: warning: time \"-1:30\" is read as -1800 seconds",
      "time_negative.txt:4: error: the experiment lasts -1800 seconds: the daemon ends its run once the grace after "
      "its start is up; give a time of at least 00:01"},
     1, 1, 1},
    {"exp_id_trailing.txt", {"exp_id_trailing.txt:1: warning: exp_id \"12abc\" is read as 12"}, 0, 1, 0},
    {"exp_id_range.txt",
     {"exp_id_range.txt:1: error: the daemon refuses it: exp_id lies outside the signed 32-bit range"}, 1, 1,
     1},
    {"too_many_lines.txt",
     {"too_many_lines.txt:8: error: the daemon refuses it: more than 8 configuration lines for host "
      "\"node1\""},
     1, 1, 1},
    {"dir_outside.txt",
     {"dir_outside.txt:7: error: the daemon refuses it: dir \"../etc\" leads outside the files root"}, 1, 1, 1},
};

// Holds no state. Each TEST_P on it runs once for each row of the table, so a new row is checked
// for its messages, its output bytes, its exit statuses and its agreement with the daemon's reader
// without further code.
class trap_fixture : public ::testing::TestWithParam<trap_case> {};

// The comparison is exact, so a change of wording in the checker has to be made in the table too.
TEST_P(trap_fixture, GivesExactlyTheExpectedDiagnostics) {
    const trap_case& c = GetParam();
    const std::string bytes = read_whole(fixtures / c.fixture);
    // Stops here with the fixture's name, since checking empty bytes would end in a long list of
    // unrelated differences. It also means that an empty file cannot serve as a fixture.
    ASSERT_FALSE(bytes.empty()) << "fixture missing: " << c.fixture;
    // The fixed clock matters for the text and not just for the verdict: date_past.txt's message
    // counts the days, hours and minutes since its start.
    EXPECT_EQ(diagnostics_of(c.fixture, bytes, at_table_now()), c.expected);
}

// What a terminal shows is all expcheck writes: no byte of the file reaches
// it unescaped.
TEST_P(trap_fixture, WritesNoControlByte) {
    const trap_case& c = GetParam();
    const std::string bytes = read_whole(fixtures / c.fixture);
    const expcheck::check_result result = expcheck::check_description(c.fixture, bytes, at_table_now());
    // The report is checked along with the diagnostics because it shows values that draw no
    // message. The name in escapes.txt holds escape bytes, yet the table expects a message about
    // the unknown key alone.
    std::string written = expcheck::format_report(c.fixture, result, table_now());
    for (const expcheck::diagnostic& diag : result.diagnostics)
        written += expcheck::format_diagnostic(c.fixture, diag) + "\n";
    // Newlines pass, as they separate the lines of the output. The cast is needed where char is
    // signed: a UTF-8 byte such as 0xC3 would be negative there and fail the comparison with 0x20.
    // Bytes from 0x80 up are let through here; ControlCharactersAreShownAsEscapes covers the
    // malformed ones.
    for (const char byte : written)
        EXPECT_TRUE(byte == '\n' || (static_cast<unsigned char>(byte) >= 0x20 && byte != 0x7f))
            << "byte " << static_cast<int>(static_cast<unsigned char>(byte)) << " in\n" << written;
}

// Runs the program three times on one fixture. The first two runs pass --no-queue, so descriptions
// waiting in a drop folder cannot change the result.
TEST_P(trap_fixture, ExitStatusAloneAndUnderSubmitAndPast) {
    const trap_case& c = GetParam();
    const std::string path = (fixtures / c.fixture).string();
    EXPECT_EQ(run_expcheck({"-q", "--no-queue", path}).status, c.status);
    EXPECT_EQ(run_expcheck({"-q", "--no-queue", "--past", path}).status, c.past_status);
    // A new folder for each row: an earlier row's file left in it could clash with this one and
    // turn a 0 into a 1.
    scratch_dir drop;
    const run_result submitted = run_expcheck({"-q", "--submit", "--drop-dir", drop.path().string(), path});
    EXPECT_EQ(submitted.status, c.submit_status) << submitted.err;
    // The status and the folder must tell the same story: the file is there under its own name
    // after a 0, and absent after a refusal.
    EXPECT_EQ(fs::exists(drop.path() / c.fixture), c.submit_status == 0);
}

// The record expcheck shows is the daemon reader's record, and it is refused
// exactly when the daemon's rules refuse it.
TEST_P(trap_fixture, ShowsTheDaemonsRecordAndVerdict) {
    // Feeds the same bytes to the checker and to the daemon's reader, then compares the two
    // results field by field through their printed form. It guards against the checker growing a
    // reading of its own that differs from the daemon's.
    const trap_case& c = GetParam();
    const std::string bytes = read_whole(fixtures / c.fixture);
    const expcheck::check_result result = expcheck::check_description(c.fixture, bytes);
    const expdeployd::exp_ptr daemon = expdeployd::read_description(bytes);
    // The record is dereferenced for refused descriptions too, so the checker has to return one
    // even when keys are missing.
    EXPECT_EQ(expdeployd::format_exp(*result.record), expdeployd::format_exp(*daemon));
    // The reader is given bytes and no name, so its refusals cannot cover a bad file name and that
    // case is added by hand. A plain search is enough for this table, but would be wrong for a
    // name that ends in ".started", which the checker notes as already started and does not
    // refuse.
    const bool name_refused = std::string_view(c.fixture).find(".started") != std::string_view::npos;
    // An error is not the same as a refusal: date_hour.txt gets an error because its start would
    // be wrong, though its message speaks of no refusal by the daemon.
    EXPECT_EQ(result.refused, name_refused || !expdeployd::find_refusals(*daemon).empty());
    // Must stop the test on a difference, because the loop below indexes result.nodes up to the
    // daemon's count and would run past the end of a shorter vector.
    ASSERT_EQ(result.nodes.size(), static_cast<std::size_t>(daemon->node_count));
    // The checker keeps, for each host, the file line that each configuration line came from. The
    // two counts have to agree, or a later message or report could name the wrong line.
    for (int i = 0; i < daemon->node_count; ++i)
        EXPECT_EQ(result.nodes[i].config_line_lines.size(),
                  static_cast<std::size_t>(daemon->nodes[i].config_line_count));
}

INSTANTIATE_TEST_SUITE_P(expcheck_traps, trap_fixture, ::testing::ValuesIn(trap_cases),
                         [](const ::testing::TestParamInfo<trap_case>& info) {
                             // googletest accepts letters, digits and underscores in these names
                             // and wants them unique, so "blink.started.txt" becomes
                             // "blink_started_txt". Two fixtures whose names differ in punctuation
                             // alone would collide.
                             std::string name = info.param.fixture;
                             // The cast comes first because isalnum is undefined for a negative
                             // char other than EOF.
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

// Guards the fixtures themselves, as a tool that tidies white space or line ends could change them
// unseen. In the byte order mark's literal the break before "exp_id" is needed: a hex escape runs
// on as long as hex digits follow, and the e would be taken into it.
TEST(expcheck_fixtures, CrlfFixturesKeepTheirCarriageReturns) {
    // A checkout that rewrote line ends would make the CRLF cases test nothing.
    for (const char* name : {"crlf.txt", "crlf_host.txt"})
        EXPECT_NE(read_whole(fixtures / name).find("arch: arm\r\n"), std::string::npos) << name;
    // So would one that dropped the bytes the other cases are about.
    EXPECT_TRUE(read_whole(fixtures / "bom.txt").starts_with("\xEF\xBB\xBF" "exp_id: 12\n"));
    EXPECT_NE(read_whole(fixtures / "tabs.txt").find("\nname:\t\tblink test\n"), std::string::npos);
    EXPECT_NE(read_whole(fixtures / "tab_in_entry.txt").find("[led\t@node1"), std::string::npos);
    // These bytes stand in a name that the daemon accepts, so they reach the printed report, where
    // WritesNoControlByte looks for them.
    EXPECT_NE(read_whole(fixtures / "escapes.txt").find("name: \x1b]0;pwned\x07 blink\n"), std::string::npos);
}

std::string valid_description() { return read_whole(fixtures / "valid.txt"); }

// Tests both sides of the limit. The expected text puts it at 247 bytes; with the 8 of ".started"
// that makes 255, the longest file name common Linux file systems take.
TEST(expcheck_entry_name, RefusesNamesThatCannotBeMarkedStarted) {
    const std::string longest(expdeployd::MAX_DESCRIPTION_NAME, 'a');
    // A name of exactly the greatest length draws no message at all, not even a warning.
    EXPECT_EQ(diagnostics_of(longest, valid_description()), std::vector<std::string>{});
    const std::string too_long = longest + "a";
    EXPECT_EQ(diagnostics_of(too_long, valid_description()),
              std::vector<std::string>{too_long + ": error: the daemon refuses it: its name is 248 bytes "
                                                  "long, more than 247, so it could not be marked started"});
}

// A started name is one the daemon gave; ".started" elsewhere in a name is
// never read; an editor's name is skipped.
TEST(expcheck_entry_name, StartedAndEditorsNamesAreToldApart) {
    // One name with the verdict it must get. An empty level means that no message about the file
    // as a whole may appear; otherwise the level and the first words of that message are compared.
    struct row {
        std::string name;
        bool refused;
        std::optional<expcheck::severity> level;
        std::string starts;
    } rows[] = {
        {"x.started", false, expcheck::severity::note, "already started"},
        {".started", false, expcheck::severity::note, "already started"},
        {"a.started.txt", true, expcheck::severity::error, "the name \"a.started.txt\" holds"},
        {"exp12~", false, expcheck::severity::warning, "the name \"exp12~\" is one editors leave behind"},
        {"#exp12#", false, expcheck::severity::warning, "the name \"#exp12#\" is one editors"},
        {".exp12.swp", false, expcheck::severity::warning, "the name \".exp12.swp\" is one editors"},
        {"started", false, std::nullopt, ""},
    };
    for (const row& r : rows) {
        // The content is the valid description each time, so a message about the whole file can
        // come from the name alone.
        const auto result = expcheck::check_description(r.name, valid_description());
        EXPECT_EQ(result.refused, r.refused) << r.name;
        const auto whole_file = std::find_if(result.diagnostics.begin(), result.diagnostics.end(),
                                             [](const expcheck::diagnostic& d) { return d.line == 0; });
        // This branch leaves the round early because with nothing found there is no diagnostic to
        // look into.
        if (!r.level) {
            EXPECT_EQ(whole_file, result.diagnostics.end()) << r.name;
            continue;
        }
        // An assertion and not an expectation, as the lines below would otherwise dereference the
        // end iterator.
        ASSERT_NE(whole_file, result.diagnostics.end()) << r.name;
        EXPECT_EQ(whole_file->level, *r.level) << r.name;
        EXPECT_TRUE(whole_file->text.starts_with(r.starts)) << r.name << ": " << whole_file->text;
    }
}

// A year printed without padding would come out as "9-12-31", which the user could not copy back
// as a date.
TEST(expcheck_values, YearsBeforeOneThousandKeepFourDigits) {
    std::string bytes = valid_description();
    // Both texts are 16 characters long. The blank in place of the T makes the daemon stop after
    // the day, which forces the message that shows the date as read, as taken and as it should be
    // written.
    bytes.replace(bytes.find("2030-03-01T14:30"), 16, "0009-12-31 14:30");
    const std::vector<std::string> got = diagnostics_of("y", bytes);
    ASSERT_FALSE(got.empty());
    // The searched text stops before the zone's abbreviation, so the test does not depend on what
    // the zone data calls local time in the year 9.
    EXPECT_NE(got[0].find("reads only \"0009-12-31\" of it and takes 0009-12-31 00:00 "), std::string::npos) << got[0];
    EXPECT_TRUE(got[0].ends_with("; write 0009-12-31T14:30")) << got[0];
}

TEST(expcheck_values, ZeroBytesAreRefusedAtTheirLine) {
    std::string bytes = valid_description();
    // The length is given because a string built from the bare literal would end at the zero byte
    // and hold "blink" alone.
    bytes.replace(bytes.find("blink test"), 10, std::string("blink\0test", 10));
    EXPECT_EQ(diagnostics_of("z", bytes),
              std::vector<std::string>{"z:2: error: the daemon refuses it: name holds a zero byte"});
}

// quoted adds the surrounding quotes and puts a backslash before quotes and backslashes, while
// shown_lines leaves the text unquoted. In the second case \xc2\x9b is a C1 control, \xff cannot
// occur in UTF-8 and \xe2\x80\xa8 is the line separator U+2028, so they are escaped; the accented
// letter \xc3\xa9 is passed on.
TEST(expcheck_values, ControlCharactersAreShownAsEscapes) {
    // Seven bytes go in: a, carriage return, tab, 0x01, quote, backslash and b. The three controls
    // come out as \x and two capital hex digits.
    EXPECT_EQ(expcheck::quoted(std::string("a\r\t\x01\"\\b", 7)), "\"a\\x0D\\x09\\x01\\\"\\\\b\"");
    // As the daemon escapes its lines: C1 controls, malformed UTF-8 and line
    // separators too, while other UTF-8 text stays as it is.
    EXPECT_EQ(expcheck::shown_lines("\x1b]0;pwned\x07 \xc2\x9b \xff \xe2\x80\xa8 h\xc3\xa9"),
              "\\x1B]0;pwned\\x07 \\xC2\\x9B \\xFF \\xE2\\x80\\xA8 h\xc3\xa9");
}

TEST(expcheck_nodes, ManyHostsRefusedAtTheLineOfTheFirstTooMany) {
    std::string bytes = valid_description();
    std::string list = "nodes: [";
    // Hosts are numbered on from one list to the next, so none repeats: a repeated host would not
    // raise the count.
    for (int i = 0; i < 64; ++i) list += (i ? ", " : "") + std::string("x@h") + std::to_string(i);
    bytes += list + "]\n";
    list = "nodes: [";
    for (int i = 64; i < 130; ++i) list += (i > 64 ? ", " : "") + std::string("x@h") + std::to_string(i);
    bytes += list + "]\n";
    const auto result = expcheck::check_description("many", bytes);
    std::vector<std::string> errors;
    // Further nodes lines also bring notes that the lists add up, so the lower levels are filtered
    // out before comparing.
    for (const auto& diag : result.diagnostics)
        if (diag.level == expcheck::severity::error) errors.push_back(expcheck::format_diagnostic("many", diag));
    EXPECT_EQ(errors, std::vector<std::string>{"many:10: error: the daemon refuses it: more than 128 hosts"});
}

// The daemon's own node-list examples: which entries are left out.
TEST(expcheck_nodes, LeftOutEntriesMatchTheReader) {
    // A nodes line and the number of its entries the checker must report as left out.
    struct row {
        const char* line;
        int left_out;
    };
    // The less obvious rows: in "nodes:[a@h1]" the two characters after the colon are dropped
    // whatever they are, here "[a", which leaves "@h1", an entry without a configuration line. In
    // "[a@h1, ]" the lone blank counts as an entry, whereas nothing at all between two commas does
    // not. Text after the bracket, a doubled "@" and a second "@" leave no entry out.
    const row rows[] = {
        {"nodes: [a@h1,b@h2]", 0},   {"nodes: [a@h1,, b@h2]", 0}, {"nodes: [a@h1, ]", 1},
        {"nodes: [@h1]", 1},         {"nodes: [a@]", 1},          {"nodes: [a]", 1},
        {"nodes:[a@h1]", 1},         {"nodes: []a@h1", 0},        {"nodes: []", 0},
        {"nodes: [a@h1,  b@h2]", 0}, {"nodes: [ a@h1]", 0},       {"nodes: [a@@h1, c@h2@x]", 0},
    };
    for (const row& r : rows) {
        // The description holds nothing but this line, so messages about missing keys come along.
        // That is why the loop below picks out messages by their text.
        const auto result = expcheck::check_description("n", std::string(r.line) + "\n");
        int left_out = 0;
        for (const auto& diag : result.diagnostics)
            if (diag.text.find("left out") != std::string::npos) ++left_out;
        EXPECT_EQ(left_out, r.left_out) << r.line;
        const auto daemon = expdeployd::read_description(std::string(r.line) + "\n");
        // Counting is not enough: the hosts and lines that remain must be those the daemon keeps.
        EXPECT_EQ(expdeployd::format_exp(*result.record), expdeployd::format_exp(*daemon)) << r.line;
    }
}

// The daemon reads 1023 bytes of a line: a line of that length loses nothing,
// one byte more cuts its value.
TEST(expcheck_lines, ALineLongerThanTheDaemonReadsIsAnErrorFromItsFirstByteTooMany) {
    std::string bytes = valid_description();
    // The position is taken from the unchanged text and stays right in both rounds, because each
    // round edits a new copy.
    const std::size_t name_line = bytes.find("name: blink test\n");
    for (const std::size_t length : {std::size_t{1023}, std::size_t{1024}}) {
        std::string longer = bytes;
        // Replaces the 16 characters of "name: blink test" and leaves the newline after them.
        // "name: " is 6 bytes, so length 1023 means 1017 letters, all kept; length 1024 means
        // 1018, of which the last falls outside what is read.
        longer.replace(name_line, 16, "name: " + std::string(length - 6, 'n'));
        const std::vector<std::string> got = diagnostics_of("n", longer);
        if (length == 1023) {
            EXPECT_EQ(got, std::vector<std::string>{}) << length;
        } else {
            EXPECT_EQ(got, std::vector<std::string>{"n:2: error: this name line is 1024 bytes long, more than the "
                                                    "1023 bytes the daemon reads of a line: it keeps the first "
                                                    "1017 bytes of the value and takes the rest as a line of its "
                                                    "own"});
        }
    }
}

// Line ends are told once for the file, with the command for the path as
// named, quoted for the shell where it must be.
TEST(expcheck_lines, WindowsLineEndsAreOneMessageWithTheCommandForThePath) {
    // Changes two lines out of eight, so the message has to count them, where a file changed
    // throughout, such as crlf.txt, is told of as a whole.
    std::string bytes = valid_description();
    bytes.replace(bytes.find("blink test\n"), 11, "blink test\r\n");
    bytes.replace(bytes.find("blink.c\n"), 8, "blink.c\r\n");
    expcheck::check_options options;
    // The path goes into the suggested command while the message still begins with the bare file
    // name. Its blanks make the single quotes necessary; without them the shell would hand sed
    // three file names. Where path is not set, as in the table, the command names the file.
    options.path = "my files/exp 12";
    EXPECT_EQ(diagnostics_of("exp 12", bytes, options),
              std::vector<std::string>{"exp 12: warning: 2 of its 8 lines have Windows line ends: the daemon keeps "
                                       "the carriage return before each line break in the value, so name is "
                                       "\"blink test\\x0D\", file is \"blink.c\\x0D\"; convert with "
                                       "`sed -i 's/\\r$//' 'my files/exp 12'`"});
}

// Pairs an unknown key with the key to suggest, an empty text meaning none. Spelling alone does
// not explain the rows: "duration" gives time and "start" gives date, so words of like meaning
// have to be known as well, while "colour" and "x" must give no suggestion.
TEST(expcheck_keys, SuggestsTheNearestKnownKey) {
    const std::pair<const char*, const char*> rows[] = {
        {"nmae", "name"}, {"exp-id", "exp_id"}, {"expid", "exp_id"}, {"Name", "name"},  {"arhc", "arch"},
        {"node", "nodes"}, {"duration", "time"}, {"start", "date"},  {"fiel", "file"},  {"colour", ""},
        {"x", ""},         {"directory", "dir"},  {"dri", "dir"},     {"tiem", "time"}, {"zzzzzz", ""},
    };
    for (const auto& [key, wanted] : rows) EXPECT_EQ(expcheck::nearest_key(key), wanted) << key;
}

TEST(expcheck_keys, ABlankBeforeTheKeyIsNamed) {
    EXPECT_EQ(diagnostics_of("k", valid_description() + " name: x\n"),
              std::vector<std::string>{"k:9: error: \" name\" is not a key: the blank before it is part of "
                                       "it, so the daemon ignores this line"});
}

// Compares the report as a whole, so the order of its lines, their alignment and their wording are
// fixed here. It is formatted twice, the only change between the two being that the built program
// has appeared.
TEST(expcheck_report, SaysWhatTheDaemonWillDo) {
    scratch_dir files;
    expdeployd::deploy_settings settings;
    // The closing slash is needed because the path of the program is made by putting
    // "blink/out.bin" directly after the root.
    settings.files_root = files.path().string() + "/";
    const std::string bytes = valid_description();
    const auto result = expcheck::check_description("exp12", bytes);
    const std::time_t start = expdeployd::start_time("2030-03-01T14:30");
    const std::string program = settings.files_root + "blink/out.bin";
    // Ends in the middle of a line, just before the words that differ between the two reports.
    const std::string expected_head =
        "toflash/exp12: what the daemon will do\n"
        "== EXP[12] : blink test ==\n"
        "2030-03-01T14:30 during 01:30 with the file blink.c (arm) on the 2 nodes :\n"
        "* node1\n"
        "    - led\n"
        "    - button\n"
        "* node2\n"
        "    - led\n"
        "start:    2030-03-01 14:30 CET, in 1 d 2 h 5 min\n"
        "duration: 5400 seconds (1 h 30 min)\n"
        "nodes:    2\n"
        "  \"node1\" (line 8): \"led\" (line 8), \"button\" (line 8)\n"
        "  \"node2\" (line 8): \"led\" (line 8)\n"
        "compile:  only if " + program + " is missing when the experiment starts: the daemon then builds "
        "\"blink.c\" with the arm_compiler container; on this machine it is ";
    // The report is headed by the path "toflash/exp12", but the new name is built from its last
    // part alone.
    const std::string tail = "result:   deployed once due, then renamed \"exp12.started\"\n";
    // 26 hours and 5 minutes before the start, which the report must split into "1 d 2 h 5 min".
    // The report takes the time as an argument, so the result does not depend on the day the test
    // runs.
    const std::time_t now = start - (26 * 3600 + 5 * 60);
    EXPECT_EQ(expcheck::format_report("toflash/exp12", result, now, settings),
              expected_head + "missing now\n" + tail);
    // Created after the first comparison, which needs the program to be missing. The content
    // written is no real program; its presence is what the report tells of.
    fs::create_directory(files.path() / "blink");
    write_file(files.path() / "blink" / "out.bin", "elf");
    EXPECT_EQ(expcheck::format_report("toflash/exp12", result, now, settings),
              expected_head + "there now\n" + tail);
}

// The real clock will do here: the first start lies in 1899, and the second description has no
// date to compare with it.
TEST(expcheck_report, PastStartIsAtOnceAndRefusalIsSaid) {
    const auto result = expcheck::check_description("d", read_whole(fixtures / "date_unreadable.txt"));
    const std::string report = expcheck::format_report("d", result, std::time(nullptr));
    // The searched text stops after the hour, and the report must give the date the daemon falls
    // back to, not the word written in the file.
    EXPECT_NE(report.find("\nstart:    at once: its start, 1899-12-31 00:"), std::string::npos) << report;
    const auto refused = expcheck::check_description("m", read_whole(fixtures / "missing_keys.txt"));
    const std::string refused_report = expcheck::format_report("m", refused, std::time(nullptr));
    EXPECT_NE(refused_report.find("\nstart:    none, no date\n"), std::string::npos) << refused_report;
    EXPECT_NE(refused_report.find("\nresult:   refused: the daemon deploys nothing and leaves the file as it is\n"),
              std::string::npos)
        << refused_report;
}

// The dump is the daemon's own format with the values in it, so a raw carriage return would move
// the cursor and hide the start of the line. The time 0 is arbitrary, since nothing about the
// start is compared.
TEST(expcheck_report, CarriageReturnsInTheDumpAreVisible) {
    const auto result = expcheck::check_description("c", read_whole(fixtures / "crlf.txt"));
    const std::string report = expcheck::format_report("c", result, 0);
    EXPECT_NE(report.find("with the file blink.c\\x0D (arm\\x0D) on the 2 nodes :\n"), std::string::npos) << report;
    EXPECT_EQ(report.find('\r'), std::string::npos);
    // The carriage return makes the value differ from "arm", so the report must say that nothing
    // is compiled and show why.
    EXPECT_NE(report.find("compile:  no: arch is \"arm\\x0D\", not \"arm\"\n"), std::string::npos) << report;
}

// 0 means no error, 1 an error in a description and 2 a file that cannot be read or a wrong
// command line.
TEST(expcheck_program, ExitStatusTellsErrorsFromUnreadableFiles) {
    const std::string valid = (fixtures / "valid.txt").string();
    const std::string refused = (fixtures / "missing_keys.txt").string();
    const std::string warned = (fixtures / "name_no_blank.txt").string();
    const std::string absent = (fixtures / "no-such-file").string();
    struct row {
        std::vector<std::string> args;
        int status;
    };
    // Pairs are given in both orders because the worst outcome must win wherever it stands: a
    // refused file gives 1 before or after a valid one, and an unreadable one gives 2 before or
    // after a refused one. No file at all and a folder in place of a file also give 2. "--" ends
    // the options, so the name after it is still checked.
    const row rows[] = {
        {{valid}, 0},          {{warned}, 0},         {{valid, refused}, 1},  {{refused, valid}, 1},
        {{absent}, 2},         {{refused, absent}, 2}, {{absent, refused}, 2}, {{}, 2},
        {{"--bogus", valid}, 2}, {{fixtures.string()}, 2}, {{"-q", "--", valid}, 0},
    };
    for (const row& r : rows) {
        const run_result got = run_expcheck(r.args);
        // The arguments are joined so that a failing row can be told from the others.
        std::string shown;
        for (const std::string& arg : r.args) shown += arg + " ";
        EXPECT_EQ(got.status, r.status) << shown << "\n" << got.err;
    }
}

// The file against the descriptions already in a drop folder.
TEST(expcheck_program, ClashesWithTheQueueAreErrors) {
    const std::string valid = (fixtures / "valid.txt").string();  // id 12, node1 and node2, 14:30 for 1:30
    // Begins with a newline to end the date line it is appended to. With a time of 01:00, a queued
    // experiment lasts one hour from the start given in its row.
    const std::string tail = "\ntime: 01:00\narch: x86\ndir: d\n";
    // The rows test the edges of a clash. The file runs from 14:30 to 16:00, so a start at 15:59
    // on a shared host overlaps by a minute while one at 16:00 does not: the end is not part of
    // the booking. Overlap on another host is no clash, but an equal id is one even a year later
    // on another host.
    struct row {
        std::string queued;
        std::string error;  // empty: no clash
    } rows[] = {
        {"exp_id: 13\nname: o\ndate: 2030-03-01T15:59" + tail + "nodes: [x@node2]\n",
         "clashes with DIR/queued: both on node2 at the same time"},
        {"exp_id: 13\nname: o\ndate: 2030-03-01T16:00" + tail + "nodes: [x@node2]\n", ""},
        {"exp_id: 13\nname: o\ndate: 2030-03-01T15:00" + tail + "nodes: [x@node3]\n", ""},
        {"exp_id: 12\nname: o\ndate: 2031-03-01T15:00" + tail + "nodes: [x@node3]\n",
         "clashes with DIR/queued: the same id 12 (inventory and node folders collide)"},
        {"exp_id: 12\nname: o\n", ""},  // refused: it clashes with nothing
    };
    for (const row& r : rows) {
        scratch_dir drop;
        // Has to be written before the program runs, since the queue is what lies in the drop
        // folder at that moment.
        testing_support::write_file(drop.path() / "queued", r.queued);
        const std::string dir = drop.path().string();
        const run_result got = run_expcheck({"-q", "--drop-dir", dir, valid});
        EXPECT_EQ(got.status, r.error.empty() ? 0 : 1) << r.queued << got.err;
        std::string expected = r.error;
        // The folder's path is known only at run time, so the row writes DIR and it is filled in
        // here. The message is headed by the checked file, not by the queued one.
        if (!expected.empty()) expected = valid + ": error: " + expected.replace(expected.find("DIR"), 3, dir) + "\n";
        EXPECT_EQ(got.err, expected) << r.queued;
        EXPECT_EQ(run_expcheck({"-q", "--no-queue", valid}).status, 0);
    }
}

// A host whose latest pushes all failed, as the daemon's record holds them,
// is named at the line that books it; the bed's state fails no strict check.
TEST(expcheck_program, AHostWhoseLastPushesFailedIsWarnedOf) {
    const std::string valid = (fixtures / "valid.txt").string();  // node1 at line 8, node2 too
    scratch_dir state, drop;
    {
        // The inner block ends the record's life before the program opens the same folder, so the
        // writer has finished by the time the state is read.
        expdeployd::daemon_record record(state.path().string() + "/");
        // node2's last three pushes failed; node1's last one went well after two failures.
        const std::pair<const char*, const char*> pushes[][2] = {
            {{"node1", "ended 255"}, {"node2", "ended 0"}},
            {{"node1", "ended 255"}, {"node2", "ended 255"}},
            {{"node1", "ended 0"}, {"node2", "timed out after 60 s"}},
            {{"node1", "ended 1"}, {"node2", "ended 1"}},
        };
        // The four rounds fall at 10:00, 11:00, 12:00 and 13:00. node2 fails in the last three,
        // which makes it suspect. node1 ends with 0 at 12:00 and 1 at 13:00, so it has a single
        // failure since its last success and is not warned of.
        std::time_t when = expdeployd::start_time("2026-01-05T10:00");
        for (const auto& round : pushes) {
            const std::vector<std::string> hosts{"node1", "node2"};
            // Each round is recorded as one whole deployment: begun, its pushes begun, the pushes
            // ended, then closed without a playbook. The id returned here ties the later calls to
            // it.
            const expdeployd::deployment_id id =
                record.begin_deployment({"e", {}, 3, "e", 0, hosts, when, 60, when + 60, "./logs/exp_3.log", when});
            record.begin_pushes(id, hosts, when);
            std::vector<expdeployd::push_end> ends;
            // Derives the result from the status text: "ended 0" is ok, a text that begins with t
            // is the timeout, and the rest are failures. A new status text in the table above has
            // to fit this rule.
            for (const auto& [host, status] : round)
                ends.push_back({host, status,
                                std::string(status) == "ended 0"       ? expdeployd::push_result::ok
                                : std::string(status).starts_with("t") ? expdeployd::push_result::timeout
                                                                       : expdeployd::push_result::failed});
            record.end_pushes(id, ends, when);
            record.end_without_playbook(id, "pushes failed", when);
            // Spaces the rounds apart, so the expected message can show by its times that failures
            // are listed from the newest to the oldest.
            when += 3600;
        }
    }
    // The drop folder is empty, so no queued description can add a clash to the output.
    const std::vector<std::string> where{"--state-dir", state.path().string(), "--drop-dir", drop.path().string()};
    std::vector<std::string> args = where;
    args.insert(args.end(), {"-q", "--strict", valid});
    const run_result got = run_expcheck(args);
    // --strict turns a warning about the description itself into status 1, as
    // StrictCountsWarningsAndSubmitPlacesOnlyWhatPasses shows; this warning concerns the host and
    // must leave the status at 0.
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, valid + ":8: warning: node2 is suspect: its last 3 pushes failed (ended 1 at 2026-01-05 13:00 CET, "
                               "timed out after 60 s at 2026-01-05 12:00 CET, ended 255 at 2026-01-05 11:00 CET)\n");
    EXPECT_EQ(run_expcheck({"-q", "--no-queue", valid}).err, "");
}

// A drained host, in any spelling, is named at the line that first books it
// with the reason; a strict check still passes, as the bed's state is no
// fault of the description.
TEST(expcheck_program, ADrainedHostIsWarnedOfWithItsReason) {
    const std::string valid = (fixtures / "valid.txt").string();  // node1 at line 8, node2 too
    scratch_dir state, drop;
    {
        // The block closes the record before the program reads the state folder.
        expdeployd::daemon_record record(state.path().string() + "/");
        // This entry has no value in its third field, and the message must then say "by the
        // daemon".
        record.note_drain({"node2", "cable cut", std::nullopt, expdeployd::start_time("2026-01-05T10:00")});
        // A drained host that the description does not book: the exact comparison below fails if
        // it is mentioned.
        record.note_drain({"node7", "not booked", 0, expdeployd::start_time("2026-01-05T10:00")});
    }
    const run_result got =
        run_expcheck({"--state-dir", state.path().string(), "--drop-dir", drop.path().string(), "-q", "--strict", valid});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, valid + ":8: warning: node2 is drained since 2026-01-05 10:00 CET by the daemon: cable cut; the "
                               "daemon holds the experiment until it is resumed\n");
}

// The submissions share one folder and build on each other: a refused file, a file placed, then
// the same file again. Their order matters, since the last listing judges them together.
TEST(expcheck_program, StrictCountsWarningsAndSubmitPlacesOnlyWhatPasses) {
    const std::string valid = (fixtures / "valid.txt").string();
    const std::string warned = (fixtures / "name_no_blank.txt").string();
    // The same fixture gives 0 without --strict, as the table has it.
    EXPECT_EQ(run_expcheck({"-q", "--no-queue", "--strict", warned}).status, 1);
    EXPECT_EQ(run_expcheck({"-q", "--no-queue", "--strict", valid}).status, 0);

    scratch_dir drop;
    const std::string dir = drop.path().string();
    const run_result refused = run_expcheck({"-q", "--submit", "--drop-dir", dir, warned});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("expcheck: " + warned + ": not submitted\n"), std::string::npos) << refused.err;

    const run_result placed = run_expcheck({"-q", "--submit", "--drop-dir", dir, valid});
    EXPECT_EQ(placed.status, 0) << placed.err;
    // No daemon watches the folder: no time is promised.
    EXPECT_EQ(placed.out, "submitted as " + dir + "/valid.txt; no daemon watches " + dir +
                              "/, so it is not deployed until one does\n");
    // Placed byte for byte: a submission must not tidy the text, because the daemon would then
    // read something other than what was checked.
    EXPECT_EQ(read_whole(drop.path() / "valid.txt"), read_whole(valid));
    // The name is taken by now. The answer must be status 2 with a message, not an overwritten
    // file.
    const run_result again = run_expcheck({"-q", "--submit", "--drop-dir", dir, valid});
    EXPECT_EQ(again.status, 2);
    EXPECT_NE(again.err.find("is already there"), std::string::npos) << again.err;
    // Exactly one name may remain, so neither the refused file nor a temporary file from placing
    // the other has been left where the daemon would look.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(drop.path())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"valid.txt"});
}

// Here the prefix is the whole path from the command line, so an editor or a script can open the
// place named. The report goes to standard output, which keeps the two apart when one is
// redirected.
TEST(expcheck_program, DiagnosticsGoToStandardErrorWithThePathAsGiven) {
    const std::string path = (fixtures / "name_no_blank.txt").string();
    const run_result got = run_expcheck({path});
    EXPECT_EQ(got.err, path + ":2: warning: no blank after \"name:\": the daemon drops the first character after "
                              "the colon, whatever it is, so name is \"link\"\n");
    EXPECT_TRUE(got.out.starts_with(path + ": what the daemon will do\n== EXP[12] : link ==\n")) << got.out;
    // -q drops the report but not the diagnostics, which must stay the same to the byte.
    const run_result quiet = run_expcheck({"-q", path});
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, got.err);
}

TEST(expcheck_program, UnreadableFileIsNamed) {
    const std::string absent = (fixtures / "no-such-file").string();
    const run_result got = run_expcheck({absent});
    // The line starts with the program's name, not with the path, because it tells of a failure to
    // read and not of a fault in a description.
    EXPECT_EQ(got.err, "expcheck: " + absent + ": cannot read: No such file or directory\n");
}

TEST(expcheck_program, VersionIsTheProjectVersion) {
    const run_result got = run_expcheck({"--version"});
    EXPECT_EQ(got.status, 0);
    // The version is a string literal from the build, joined to the one before it at compile time.
    EXPECT_EQ(got.out, "expcheck " EXPDEPLOYD_VERSION "\n");
    // The file named does not exist, yet the status is 0: the version is answered before files are
    // opened.
    EXPECT_EQ(run_expcheck({"-V", "missing-file"}).status, 0);
}

// The lines looked for are an example description that a user can copy, the two forms a message
// takes, and the part on exit statuses.
TEST(expcheck_program, HelpIsOneScreenWithTheWorkedExample) {
    const run_result got = run_expcheck({"--help"});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, expcheck::help_text());
    for (const char* line : {"exp_id: 12", "name: blink test", "date: 2024-03-01T14:30", "time: 01:30",
                             "arch: arm", "file: blink.c", "dir: blink",
                             "nodes: [led@node1, button@node1, led@node2]", "FILE:LINE: error:",
                             "FILE:LINE: warning:", "Exit status"})
        EXPECT_NE(got.out.find(line), std::string::npos) << line;
    // Walks the text from newline to newline, with start at the beginning of the current line and
    // end at its newline. Characters after the last newline would not be counted, and width is
    // measured in bytes, which equals columns as long as the text is plain ASCII.
    std::size_t lines = 0, widest = 0, start = 0;
    for (std::size_t end; (end = got.out.find('\n', start)) != std::string::npos; start = end + 1) {
        ++lines;
        widest = std::max(widest, end - start);
    }
    EXPECT_LE(lines, 50u);
    EXPECT_LE(widest, 80u);
}

}  // namespace

namespace {

// With the bed's node list, a host it does not name is an error at its line,
// with the nearest listed names, and --submit refuses the file; without a
// list (or with one that cannot be used) every host passes, as the daemon
// takes them.
TEST(expcheck_program, AHostOutsideTheNodeListIsAnErrorWithTheNearestNames) {
    const std::string path = (fixtures / "unknown_node.txt").string();
    // Holds the node list and, further down, the drop folder, so both disappear together.
    scratch_dir bed;
    const std::string list = (bed.path() / "nodes").string();
    // The first word of a line is the host; what follows, such as "site=lab", is not part of its
    // name, a line may be a host alone, and one that begins with "#" is a comment.
    write_file(list, "# the bed\nnode1 site=lab\nnode3 kind=pi4\ngateway\n");
    // Sets the mode outright, since the umask in force could leave the new file writable by the
    // group, and a list that others may write is not used.
    chmod(list.c_str(), 0644);
    // node9 differs by one character from both node1 and node3, so both are offered; nod1 lacks
    // one letter of node1; sensor12 is close to none, so its message ends without a suggestion.
    // The three errors come in the order the hosts are booked.
    const run_result got = run_expcheck({"-q", "--no-queue", "--nodes-file", list, path});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, path + ":8: error: node9 is not a node of this bed; did you mean node1 or node3?\n" +
                           path + ":8: error: nod1 is not a node of this bed; did you mean node1?\n" +
                           path + ":8: error: sensor12 is not a node of this bed\n");

    const std::string drop = (bed.path() / "toflash").string();
    std::filesystem::create_directory(drop);
    const run_result submitted = run_expcheck({"-q", "--submit", "--drop-dir", drop, "--nodes-file", list, path});
    EXPECT_EQ(submitted.status, 1);
    EXPECT_NE(submitted.err.find("expcheck: " + path + ": not submitted\n"), std::string::npos) << submitted.err;
    // Not even a partly written file may stay behind, since a daemon watching the folder would
    // find it.
    EXPECT_TRUE(std::filesystem::is_empty(drop));

    EXPECT_EQ(run_expcheck({"-q", "--no-queue", path}).status, 0) << "no list: every host passes";
    // The same list with the same content, now writable by everyone: the program must say that it
    // does not use it and then let the unknown hosts pass with status 0, rather than fail.
    chmod(list.c_str(), 0666);
    const run_result open_list = run_expcheck({"-q", "--no-queue", "--nodes-file", list, path});
    EXPECT_EQ(open_list.status, 0);
    EXPECT_EQ(open_list.err, "expcheck: the node list " + list +
                                 " may be written by others than its owner; hosts are not checked against it\n");
}

}  // namespace
