#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "deploy/refusal.hpp"
#include "deploy/schedule.hpp"
#include "expcheck/check.hpp"
#include "experiment/reader.hpp"
#include "fixture.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testing_support::read_whole;
using testing_support::scratch_dir;
using testing_support::write_file;

const fs::path fixtures = FIXTURES_DIR;

// Every test here reads dates in a zone with summer time.
class paris_time : public ::testing::Environment {
public:
    void SetUp() override {
        setenv("TZ", "Europe/Paris", 1);
        tzset();
    }
};
const auto* const paris = ::testing::AddGlobalTestEnvironment(new paris_time);

std::vector<std::string> diagnostics_of(const std::string& file_name, const std::string& bytes) {
    const expcheck::check_result result = expcheck::check_description(file_name, bytes);
    std::vector<std::string> lines;
    for (const expcheck::diagnostic& diag : result.diagnostics)
        lines.push_back(expcheck::format_diagnostic(file_name, diag));
    return lines;
}

struct trap_case {
    const char* fixture;
    std::vector<std::string> expected;
};

const trap_case trap_cases[] = {
    {"valid.txt", {}},
    {"name_no_blank.txt",
     {"name_no_blank.txt:2: warning: no blank after \"name:\": the daemon drops the first character after "
      "the colon, whatever it is, so name is \"link\""}},
    {"exp_id_no_blank.txt",
     {"exp_id_no_blank.txt:1: warning: no blank after \"exp_id:\": the daemon drops the first character "
      "after the colon, whatever it is, so exp_id is 2"}},
    {"name_empty.txt", {"name_empty.txt:2: warning: nothing after \"name:\": name is empty"}},
    {"date_blank_before_colon.txt",
     {"date_blank_before_colon.txt: error: the daemon refuses it: missing date",
      "date_blank_before_colon.txt:3: warning: \"date \" is not a key: the blank before the colon is part "
      "of it, so the daemon ignores this line"}},
    {"crlf.txt",
     {"crlf.txt:2: warning: the line ends with a carriage return (CRLF line ends), which stays in the "
      "value: name is \"blink test\\r\"",
      "crlf.txt:5: warning: arch is \"arm\\r\", not exactly \"arm\": the program will not be compiled (the "
      "line ends with a carriage return: CRLF line ends)",
      "crlf.txt:6: warning: the line ends with a carriage return (CRLF line ends), which stays in the "
      "value: file is \"blink.c\\r\"",
      "crlf.txt:7: warning: the line ends with a carriage return (CRLF line ends), which stays in the "
      "value: dir is \"blink\\r\""}},
    {"crlf_host.txt",
     {"crlf_host.txt:2: warning: the line ends with a carriage return (CRLF line ends), which stays in the "
      "value: name is \"blink test\\r\"",
      "crlf_host.txt:5: warning: arch is \"arm\\r\", not exactly \"arm\": the program will not be compiled "
      "(the line ends with a carriage return: CRLF line ends)",
      "crlf_host.txt:6: warning: the line ends with a carriage return (CRLF line ends), which stays in the "
      "value: file is \"blink.c\\r\"",
      "crlf_host.txt:7: warning: the line ends with a carriage return (CRLF line ends), which stays in the "
      "value: dir is \"blink\\r\"",
      "crlf_host.txt:8: error: the daemon refuses it: host \"node2\\r\" holds white space"}},
    {"date_partial.txt",
     {"date_partial.txt:3: warning: date \"2030-03-01 14:30\" is read only as far as \"2030-03-01\", the "
      "rest is ignored: the start is 2030-03-01 00:00 CET"}},
    {"date_unreadable.txt",
     {"date_unreadable.txt:3: warning: date \"tomorrow\" cannot be read as YYYY-MM-DDTHH:MM: the daemon "
      "takes 1899-12-31 00:00 instead, long past, so the experiment starts at once"}},
    {"date_summer.txt",
     {"date_summer.txt:3: warning: date \"2030-07-01T10:00\" falls in summer time, but the daemon takes "
      "every date as standard time: the experiment starts at 11:00 by the clock; write 2030-07-01T09:00 to "
      "start at 10:00"}},
    {"date_carry.txt",
     {"date_carry.txt:3: warning: date \"2030-02-30T10:00\" does not exist: it carries over to 2030-03-02 "
      "10:00"}},
    {"date_seconds.txt",
     {"date_seconds.txt:3: warning: the rest of date after the minutes, \":00\", is ignored"}},
    {"nodes_left_out.txt",
     {"nodes_left_out.txt:8: warning: node entry \"node2\" is left out: an entry is a configuration line, "
      "\"@\" and a host",
      "nodes_left_out.txt:8: warning: node entry \"@node3\" is left out: an entry is a configuration line, "
      "\"@\" and a host",
      "nodes_left_out.txt:8: warning: node entry \"led@\" is left out: an entry is a configuration line, "
      "\"@\" and a host",
      "nodes_left_out.txt:8: warning: an empty node entry, a lone blank between commas, is left out"}},
    {"nodes_no_blank.txt",
     {"nodes_no_blank.txt:8: warning: \"nodes:\" is not followed by a blank and \"[\": the daemon drops "
      "the first two characters, \"[l\", whatever they are"}},
    {"nodes_after_bracket.txt",
     {"nodes_after_bracket.txt:8: warning: the text after \"]\", \", [led@node2]\", is ignored"}},
    {"nodes_read_as.txt",
     {"nodes_read_as.txt:8: warning: node entry \"led@@node1\" is read as the line \"led\" on host "
      "\"node1\"",
      "nodes_read_as.txt:8: warning: node entry \"led@node2@x\" is read as the line \"led\" on host "
      "\"node2\""}},
    {"nodes_twice.txt",
     {"nodes_twice.txt:9: warning: the line \"led\" is given again for host \"node2\" (first on line 8): "
      "the node gets it twice",
      "nodes_twice.txt:9: note: nodes is given again (first on line 8): nodes lines add up to one list"}},
    {"nodes_blank_host.txt",
     {"nodes_blank_host.txt:8: error: the daemon refuses it: host \"node1 \" holds white space"}},
    {"nodes_blank_line.txt",
     {"nodes_blank_line.txt:8: warning: the configuration line \" led\" of host \"node2\" begins with a "
      "blank"}},
    {"no_nodes.txt", {"no_nodes.txt: warning: no node: the experiment is deployed to no node at all"}},
    {"blink.started.txt",
     {"blink.started.txt: error: the name \"blink.started.txt\" holds \".started\": the daemon never reads "
      "a file so named"}},
    {"unknown_key.txt",
     {"unknown_key.txt:9: warning: unknown key \"nmae\": the daemon ignores this line; did you mean "
      "\"name\"?",
      "unknown_key.txt:10: warning: unknown key \"colour\": the daemon ignores this line",
      "unknown_key.txt:11: warning: unknown key \"Date\": the daemon ignores this line; did you mean "
      "\"date\"?"}},
    {"no_colon.txt",
     {"no_colon.txt:9: warning: no colon after \"name\": the daemon ignores this line",
      "no_colon.txt:10: warning: no \"key: value\" on this line: the daemon ignores it"}},
    {"repeated.txt",
     {"repeated.txt:2: warning: repeated key \"exp_id\" (first on line 1): this later value wins, exp_id "
      "is 13",
      "repeated.txt:10: warning: repeated key \"name\" (first on line 3): the value on line 11 wins, name "
      "is \"blink 3\"",
      "repeated.txt:11: warning: repeated key \"name\" (first on line 3): this later value wins, name is "
      "\"blink 3\""}},
    {"long_line.txt",
     {"long_line.txt:8: warning: this line is longer than 1023 bytes: the daemon reads it in pieces of "
      "that size and takes each further piece as a line of its own, so the entries after that point are "
      "lost; spread the list over several nodes lines",
      "long_line.txt:8: warning: node entry \"l\" is left out: an entry is a configuration line, \"@\" and "
      "a host"}},
    {"arch_capitals.txt",
     {"arch_capitals.txt:5: warning: arch is \"ARM\", not exactly \"arm\": the program will not be "
      "compiled"}},
    {"missing_file.txt", {"missing_file.txt: error: the daemon refuses it: missing file"}},
    {"missing_keys.txt",
     {"missing_keys.txt: error: the daemon refuses it: missing date, time, name, dir, file"}},
    {"time_no_colon.txt",
     {"time_no_colon.txt:4: error: the daemon refuses it: time \"90\" is not hours:minutes"}},
    {"time_minutes.txt",
     {"time_minutes.txt:4: warning: the minutes of time \"00:90\" are 60 or more and add up: 5400 seconds "
      "(1 h 30 min)"}},
    {"time_seconds.txt",
     {"time_seconds.txt:4: warning: time \"1:30:45\" is read as 5400 seconds (1 h 30 min)"}},
    {"exp_id_trailing.txt", {"exp_id_trailing.txt:1: warning: exp_id \"12abc\" is read as 12"}},
    {"exp_id_range.txt",
     {"exp_id_range.txt:1: error: the daemon refuses it: exp_id lies outside the signed 32-bit range"}},
    {"too_many_lines.txt",
     {"too_many_lines.txt:8: error: the daemon refuses it: more than 8 configuration lines for host "
      "\"node1\""}},
    {"dir_outside.txt",
     {"dir_outside.txt:7: error: the daemon refuses it: dir \"../etc\" leads outside the files root"}},
};

class trap_fixture : public ::testing::TestWithParam<trap_case> {};

TEST_P(trap_fixture, GivesExactlyTheExpectedDiagnostics) {
    const trap_case& c = GetParam();
    const std::string bytes = read_whole(fixtures / c.fixture);
    ASSERT_FALSE(bytes.empty()) << "fixture missing: " << c.fixture;
    EXPECT_EQ(diagnostics_of(c.fixture, bytes), c.expected);
}

// The record expcheck shows is the daemon reader's record, and it is refused
// exactly when the daemon's rules refuse it.
TEST_P(trap_fixture, ShowsTheDaemonsRecordAndVerdict) {
    const trap_case& c = GetParam();
    const std::string bytes = read_whole(fixtures / c.fixture);
    const expcheck::check_result result = expcheck::check_description(c.fixture, bytes);
    const expdeployd::exp_ptr daemon = expdeployd::read_description(bytes);
    EXPECT_EQ(expdeployd::format_exp(*result.record), expdeployd::format_exp(*daemon));
    const bool name_refused = std::string_view(c.fixture).find(".started") != std::string_view::npos;
    EXPECT_EQ(result.refused, name_refused || !expdeployd::refusal_reasons(*daemon).empty());
    ASSERT_EQ(result.nodes.size(), static_cast<std::size_t>(daemon->node_count));
    for (int i = 0; i < daemon->node_count; ++i)
        EXPECT_EQ(result.nodes[i].config_line_lines.size(),
                  static_cast<std::size_t>(daemon->nodes[i].config_line_count));
}

INSTANTIATE_TEST_SUITE_P(expcheck_traps, trap_fixture, ::testing::ValuesIn(trap_cases),
                         [](const ::testing::TestParamInfo<trap_case>& info) {
                             std::string name = info.param.fixture;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

TEST(expcheck_fixtures, CrlfFixturesKeepTheirCarriageReturns) {
    // A checkout that rewrote line ends would make the CRLF cases test nothing.
    for (const char* name : {"crlf.txt", "crlf_host.txt"})
        EXPECT_NE(read_whole(fixtures / name).find("arch: arm\r\n"), std::string::npos) << name;
}

std::string valid_description() { return read_whole(fixtures / "valid.txt"); }

TEST(expcheck_entry_name, RefusesNamesThatCannotBeMarkedStarted) {
    const std::string longest(expdeployd::MAX_DESCRIPTION_NAME, 'a');
    EXPECT_EQ(diagnostics_of(longest, valid_description()), std::vector<std::string>{});
    const std::string too_long = longest + "a";
    EXPECT_EQ(diagnostics_of(too_long, valid_description()),
              std::vector<std::string>{too_long + ": error: the daemon refuses it: its name is 248 bytes "
                                                  "long, more than 247, so it could not be marked started"});
}

// A started name is one the daemon gave; ".started" elsewhere in a name is
// never read; an editor's name is skipped.
TEST(expcheck_entry_name, StartedAndEditorsNamesAreToldApart) {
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
        const auto result = expcheck::check_description(r.name, valid_description());
        EXPECT_EQ(result.refused, r.refused) << r.name;
        const auto whole_file = std::find_if(result.diagnostics.begin(), result.diagnostics.end(),
                                             [](const expcheck::diagnostic& d) { return d.line == 0; });
        if (!r.level) {
            EXPECT_EQ(whole_file, result.diagnostics.end()) << r.name;
            continue;
        }
        ASSERT_NE(whole_file, result.diagnostics.end()) << r.name;
        EXPECT_EQ(whole_file->level, *r.level) << r.name;
        EXPECT_TRUE(whole_file->text.starts_with(r.starts)) << r.name << ": " << whole_file->text;
    }
}

TEST(expcheck_values, YearsBeforeOneThousandKeepFourDigits) {
    std::string bytes = valid_description();
    bytes.replace(bytes.find("2030-03-01T14:30"), 16, "0009-12-31 14:30");
    const std::vector<std::string> got = diagnostics_of("y", bytes);
    ASSERT_FALSE(got.empty());
    EXPECT_NE(got[0].find("read only as far as \"0009-12-31\", the rest is ignored: the start is 0009-12-31 00:00"),
              std::string::npos) << got[0];
}

TEST(expcheck_values, ZeroBytesAreRefusedAtTheirLine) {
    std::string bytes = valid_description();
    bytes.replace(bytes.find("blink test"), 10, std::string("blink\0test", 10));
    EXPECT_EQ(diagnostics_of("z", bytes),
              std::vector<std::string>{"z:2: error: the daemon refuses it: name holds a zero byte"});
}

TEST(expcheck_values, ControlCharactersAreShownAsEscapes) {
    EXPECT_EQ(expcheck::quoted(std::string("a\r\t\x01\"\\b", 7)), "\"a\\r\\t\\x01\\\"\\\\b\"");
}

TEST(expcheck_nodes, ManyHostsRefusedAtTheLineOfTheFirstTooMany) {
    std::string bytes = valid_description();
    std::string list = "nodes: [";
    for (int i = 0; i < 64; ++i) list += (i ? ", " : "") + std::string("x@h") + std::to_string(i);
    bytes += list + "]\n";
    list = "nodes: [";
    for (int i = 64; i < 130; ++i) list += (i > 64 ? ", " : "") + std::string("x@h") + std::to_string(i);
    bytes += list + "]\n";
    const auto result = expcheck::check_description("many", bytes);
    std::vector<std::string> errors;
    for (const auto& diag : result.diagnostics)
        if (diag.level == expcheck::severity::error) errors.push_back(expcheck::format_diagnostic("many", diag));
    EXPECT_EQ(errors, std::vector<std::string>{"many:10: error: the daemon refuses it: more than 128 hosts"});
}

// The daemon's own node-list examples: which entries are left out.
TEST(expcheck_nodes, LeftOutEntriesMatchTheReader) {
    struct row {
        const char* line;
        int left_out;
    };
    const row rows[] = {
        {"nodes: [a@h1,b@h2]", 0},   {"nodes: [a@h1,, b@h2]", 0}, {"nodes: [a@h1, ]", 1},
        {"nodes: [@h1]", 1},         {"nodes: [a@]", 1},          {"nodes: [a]", 1},
        {"nodes:[a@h1]", 1},         {"nodes: []a@h1", 0},        {"nodes: []", 0},
        {"nodes: [a@h1,  b@h2]", 0}, {"nodes: [ a@h1]", 0},       {"nodes: [a@@h1, c@h2@x]", 0},
    };
    for (const row& r : rows) {
        const auto result = expcheck::check_description("n", std::string(r.line) + "\n");
        int left_out = 0;
        for (const auto& diag : result.diagnostics)
            if (diag.text.find("left out") != std::string::npos) ++left_out;
        EXPECT_EQ(left_out, r.left_out) << r.line;
        const auto daemon = expdeployd::read_description(std::string(r.line) + "\n");
        EXPECT_EQ(expdeployd::format_exp(*result.record), expdeployd::format_exp(*daemon)) << r.line;
    }
}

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
              std::vector<std::string>{"k:9: warning: \" name\" is not a key: the blank before it is part of "
                                       "it, so the daemon ignores this line"});
}

TEST(expcheck_report, SaysWhatTheDaemonWillDo) {
    scratch_dir files;
    expdeployd::deploy_settings settings;
    settings.files_root = files.path().string() + "/";
    const std::string bytes = valid_description();
    const auto result = expcheck::check_description("exp12", bytes);
    const std::time_t start = expdeployd::start_time("2030-03-01T14:30");
    const std::string program = settings.files_root + "blink/out.bin";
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
    const std::string tail = "result:   deployed once due, then renamed \"exp12.started\"\n";
    const std::time_t now = start - (26 * 3600 + 5 * 60);
    EXPECT_EQ(expcheck::format_report("toflash/exp12", result, now, settings),
              expected_head + "missing now\n" + tail);
    fs::create_directory(files.path() / "blink");
    write_file(files.path() / "blink" / "out.bin", "elf");
    EXPECT_EQ(expcheck::format_report("toflash/exp12", result, now, settings),
              expected_head + "there now\n" + tail);
}

TEST(expcheck_report, PastStartIsAtOnceAndRefusalIsSaid) {
    const auto result = expcheck::check_description("d", read_whole(fixtures / "date_unreadable.txt"));
    const std::string report = expcheck::format_report("d", result, std::time(nullptr));
    EXPECT_NE(report.find("\nstart:    at once: its start, 1899-12-31 00:"), std::string::npos) << report;
    const auto refused = expcheck::check_description("m", read_whole(fixtures / "missing_keys.txt"));
    const std::string refused_report = expcheck::format_report("m", refused, std::time(nullptr));
    EXPECT_NE(refused_report.find("\nstart:    none, no date\n"), std::string::npos) << refused_report;
    EXPECT_NE(refused_report.find("\nresult:   refused: the daemon deploys nothing and leaves the file as it is\n"),
              std::string::npos)
        << refused_report;
}

TEST(expcheck_report, CarriageReturnsInTheDumpAreVisible) {
    const auto result = expcheck::check_description("c", read_whole(fixtures / "crlf.txt"));
    const std::string report = expcheck::format_report("c", result, 0);
    EXPECT_NE(report.find("with the file blink.c\\r (arm\\r) on the 2 nodes :\n"), std::string::npos) << report;
    EXPECT_EQ(report.find('\r'), std::string::npos);
    EXPECT_NE(report.find("compile:  no: arch is \"arm\\r\", not \"arm\"\n"), std::string::npos) << report;
}

// The built program, run as a process.
struct run_result {
    int status = -1;
    std::string out, err;
};

run_result run_expcheck(const std::vector<std::string>& args) {
    scratch_dir dir;
    const std::string out_path = (dir.path() / "out").string(), err_path = (dir.path() / "err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> words{EXPCHECK_PATH};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    run_result result;
    if (posix_spawn(&pid, EXPCHECK_PATH, &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    result.out = read_whole(out_path);
    result.err = read_whole(err_path);
    return result;
}

TEST(expcheck_program, ExitStatusTellsErrorsFromUnreadableFiles) {
    const std::string valid = (fixtures / "valid.txt").string();
    const std::string refused = (fixtures / "missing_keys.txt").string();
    const std::string warned = (fixtures / "name_no_blank.txt").string();
    const std::string absent = (fixtures / "no-such-file").string();
    struct row {
        std::vector<std::string> args;
        int status;
    };
    const row rows[] = {
        {{valid}, 0},          {{warned}, 0},         {{valid, refused}, 1},  {{refused, valid}, 1},
        {{absent}, 2},         {{refused, absent}, 2}, {{absent, refused}, 2}, {{}, 2},
        {{"--bogus", valid}, 2}, {{fixtures.string()}, 2}, {{"-q", "--", valid}, 0},
    };
    for (const row& r : rows) {
        const run_result got = run_expcheck(r.args);
        std::string shown;
        for (const std::string& arg : r.args) shown += arg + " ";
        EXPECT_EQ(got.status, r.status) << shown << "\n" << got.err;
    }
}

// The file against the descriptions already in a drop folder.
TEST(expcheck_program, ClashesWithTheQueueAreErrors) {
    const std::string valid = (fixtures / "valid.txt").string();  // id 12, node1 and node2, 14:30 for 1:30
    const std::string tail = "\ntime: 01:00\narch: x86\ndir: d\n";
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
        testing_support::write_file(drop.path() / "queued", r.queued);
        const std::string dir = drop.path().string();
        const run_result got = run_expcheck({"-q", "--drop-dir", dir, valid});
        EXPECT_EQ(got.status, r.error.empty() ? 0 : 1) << r.queued << got.err;
        std::string expected = r.error;
        if (!expected.empty()) expected = valid + ": error: " + expected.replace(expected.find("DIR"), 3, dir) + "\n";
        EXPECT_EQ(got.err, expected) << r.queued;
        EXPECT_EQ(run_expcheck({"-q", "--no-queue", valid}).status, 0);
    }
}

TEST(expcheck_program, StrictCountsWarningsAndSubmitPlacesOnlyWhatPasses) {
    const std::string valid = (fixtures / "valid.txt").string();
    const std::string warned = (fixtures / "name_no_blank.txt").string();
    EXPECT_EQ(run_expcheck({"-q", "--no-queue", "--strict", warned}).status, 1);
    EXPECT_EQ(run_expcheck({"-q", "--no-queue", "--strict", valid}).status, 0);

    scratch_dir drop;
    const std::string dir = drop.path().string();
    const run_result refused = run_expcheck({"-q", "--submit", "--drop-dir", dir, warned});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("expcheck: " + warned + ": not submitted\n"), std::string::npos) << refused.err;

    const run_result placed = run_expcheck({"-q", "--submit", "--drop-dir", dir, valid});
    EXPECT_EQ(placed.status, 0) << placed.err;
    EXPECT_TRUE(placed.out.starts_with("submitted as " + dir + "/valid.txt; it starts at 2030-03-01T14:30:00"))
        << placed.out;
    EXPECT_EQ(read_whole(drop.path() / "valid.txt"), read_whole(valid));
    const run_result again = run_expcheck({"-q", "--submit", "--drop-dir", dir, valid});
    EXPECT_EQ(again.status, 2);
    EXPECT_NE(again.err.find("is already there"), std::string::npos) << again.err;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(drop.path())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"valid.txt"});
}

TEST(expcheck_program, DiagnosticsGoToStandardErrorWithThePathAsGiven) {
    const std::string path = (fixtures / "name_no_blank.txt").string();
    const run_result got = run_expcheck({path});
    EXPECT_EQ(got.err, path + ":2: warning: no blank after \"name:\": the daemon drops the first character after "
                              "the colon, whatever it is, so name is \"link\"\n");
    EXPECT_TRUE(got.out.starts_with(path + ": what the daemon will do\n== EXP[12] : link ==\n")) << got.out;
    const run_result quiet = run_expcheck({"-q", path});
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, got.err);
}

TEST(expcheck_program, UnreadableFileIsNamed) {
    const std::string absent = (fixtures / "no-such-file").string();
    const run_result got = run_expcheck({absent});
    EXPECT_EQ(got.err, "expcheck: " + absent + ": cannot read: No such file or directory\n");
}

TEST(expcheck_program, VersionIsTheProjectVersion) {
    const run_result got = run_expcheck({"--version"});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, "expcheck " EXPDEPLOYD_VERSION "\n");
    EXPECT_EQ(run_expcheck({"-V", "missing-file"}).status, 0);
}

TEST(expcheck_program, HelpIsOneScreenWithTheWorkedExample) {
    const run_result got = run_expcheck({"--help"});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, expcheck::help_text());
    for (const char* line : {"exp_id: 12", "name: blink test", "date: 2024-03-01T14:30", "time: 01:30",
                             "arch: arm", "file: blink.c", "dir: blink",
                             "nodes: [led@node1, button@node1, led@node2]", "FILE:LINE: error:",
                             "FILE:LINE: warning:", "Exit status"})
        EXPECT_NE(got.out.find(line), std::string::npos) << line;
    std::size_t lines = 0, widest = 0, start = 0;
    for (std::size_t end; (end = got.out.find('\n', start)) != std::string::npos; start = end + 1) {
        ++lines;
        widest = std::max(widest, end - start);
    }
    EXPECT_LE(lines, 50u);
    EXPECT_LE(widest, 80u);
}

}  // namespace
