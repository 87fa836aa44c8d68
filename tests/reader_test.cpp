/*
 * Pins down how description text becomes an experiment record, odd inputs included. Most tests
 * pass text to read_description and compare the record's fields; others exercise the parts beneath
 * it, the line splitter and the node entry walk, or read real files through read_file. Tables of
 * cases feed the parameterised tests, and each table has a list of names matched by position, so a
 * case added or moved needs the same change in its list. Records are handed out again after
 * release, which is why one test checks that a reused one starts empty.
 */
#include "experiment/reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "case_names.hpp"
#include "experiment/keys.hpp"
#include "fixture.hpp"

using namespace expdeployd;

namespace {

using node_view = std::pair<std::string, std::vector<std::string>>;

// Copies only the slots within node_count and config_line_count, since the record has room for
// more than is in use. The order is kept, so a comparison also checks the order of nodes and of
// their lines.
std::vector<node_view> nodes_of(const experiment& exp) {
    std::vector<node_view> nodes;
    for (int i = 0; i < exp.node_count; ++i) {
        const exp_node& node = exp.nodes[i];
        nodes.emplace_back(node.host, std::vector<std::string>(node.config_lines.begin(),
                                                               node.config_lines.begin() + node.config_line_count));
    }
    return nodes;
}

// A text and the nodes it should give, each a host with its configuration lines.
struct node_case {
    const char* text;
    std::vector<node_view> nodes;
};

class NodeList : public ::testing::TestWithParam<node_case> {};

// Entries are grouped by host: led@node1, button@node1, led@node2 gives node1 with two lines and
// then node2 with one. Repeated entries are not merged.
TEST_P(NodeList, GivesTheNodesInOrderOfFirstMention) {
    const exp_ptr exp = read_description(GetParam().text);
    EXPECT_EQ(nodes_of(*exp), GetParam().nodes) << GetParam().text;
}

// The names of the cases below, in their order.
const char* const node_list_names[] = {
    "worked_example", "no_blank_after_comma", "empty_entry_between", "empty_entries_first",
    "two_blanks_after_comma_keep_one", "blank_after_bracket_kept", "blank_before_comma_ends_host",
    "double_at", "second_at_ends_host", "leading_ats", "empty_list", "entry_after_empty_brackets",
    "text_after_closing_bracket", "same_entry_twice", "no_bracket", "no_value", "crlf_after_bracket",
    "crlf_without_bracket", "two_lines_add_up", "same_line_twice", "incomplete_entries_left_out",
    "blank_list", "no_blank_after_colon", "no_line_break_at_end", "only_bracket_at_end", "only_blank_at_end",
};

// Hosts are compared byte for byte, so in "[a@h1 , b@h1]" the first host is "h1 " with its blank
// and the two entries make two nodes. A carriage return after the closing bracket is dropped with
// the rest of the line, but without a bracket it ends up in the host. Further nodes lines add to
// the record instead of replacing it.
INSTANTIATE_TEST_SUITE_P(
    Reader, NodeList,
    ::testing::Values(
        node_case{"nodes: [led@node1, button@node1, led@node2]\n",
                  {{"node1", {"led", "button"}}, {"node2", {"led"}}}},
        node_case{"nodes: [a@h1,b@h2]\n", {{"h1", {"a"}}, {"h2", {"b"}}}},
        node_case{"nodes: [a@h1,, b@h2]\n", {{"h1", {"a"}}, {"h2", {"b"}}}},
        node_case{"nodes: [,,a@h1]\n", {{"h1", {"a"}}}},
        node_case{"nodes: [a@h1,  b@h2]\n", {{"h1", {"a"}}, {"h2", {" b"}}}},
        node_case{"nodes: [ a@h1]\n", {{"h1", {" a"}}}},
        node_case{"nodes: [a@h1 , b@h1]\n", {{"h1 ", {"a"}}, {"h1", {"b"}}}},
        node_case{"nodes: [a@@h1]\n", {{"h1", {"a"}}}},
        node_case{"nodes: [a@h1@x]\n", {{"h1", {"a"}}}},
        node_case{"nodes: [@@a@h1]\n", {{"h1", {"a"}}}},
        node_case{"nodes: []\n", {}},
        node_case{"nodes: []a@h1\n", {{"h1", {"a"}}}},
        node_case{"nodes: [a@h1] b@h2]\n", {{"h1", {"a"}}}},
        node_case{"nodes: [a@h1, a@h1]\n", {{"h1", {"a", "a"}}}},
        node_case{"nodes: x\n", {}},
        node_case{"nodes:\n", {}},
        node_case{"nodes: [a@h1]\r\n", {{"h1", {"a"}}}},
        node_case{"nodes: [a@h1\r\n", {{"h1\r", {"a"}}}},
        node_case{"nodes: [a@h1]\nnodes: [b@h1, c@h2]\n", {{"h1", {"a", "b"}}, {"h2", {"c"}}}},
        node_case{"nodes: [a@h1]\nnodes: [a@h1]\n", {{"h1", {"a", "a"}}}},
        // Entries without a line, an '@' and a host are left out.
        node_case{"nodes: [a, @h1, a@, a@h1, ]\n", {{"h1", {"a"}}}},
        node_case{"nodes: [ ]\n", {}},
        node_case{"nodes:[a@h1]\n", {}},
        node_case{"nodes: [a@h1, b@h2]", {{"h1", {"a"}}, {"h2", {"b"}}}},
        node_case{"nodes: [", {}},
        node_case{"nodes: ", {}}),
    testing_support::case_names(node_list_names));

struct entry_case {
    // What follows the key's colon, including the blank.
    const char* value;
    // text, configuration line and host of each entry
    std::vector<std::vector<std::string>> entries;
};

class NodeEntries : public ::testing::TestWithParam<entry_case> {};

// Unlike the node list, the walk also reports incomplete entries: they keep their text, but both
// the configuration line and the host are empty. In "@h1" even the host that is present is not
// handed over.
TEST_P(NodeEntries, WalkHandsOverEveryEntryAsTheReaderCutsIt) {
    std::vector<std::vector<std::string>> seen;
    walk_node_entries(GetParam().value, [&](const node_entry& entry) {
        seen.push_back({std::string(entry.text), std::string(entry.config_line), std::string(entry.host)});
    });
    EXPECT_EQ(seen, GetParam().entries) << GetParam().value;
}

// The names of the cases below, in their order.
const char* const node_entry_names[] = {
    "two_entries", "empty_entries_and_blanks", "extra_ats_and_no_at", "incomplete_entries",
    "closing_brackets_first", "only_bracket", "no_bracket",
};

// Empty entries between commas are passed over. The first entry keeps a blank before it, while a
// later one loses exactly one: " [,, a@h1,,  b@h2]" gives " a@h1" and then, from two blanks, "
// b@h2". Extra '@' signs before the line or the host are skipped, and one after the host ends it,
// so "@@a@@h1@x" is line a on host h1.
INSTANTIATE_TEST_SUITE_P(
    Reader, NodeEntries,
    ::testing::Values(
        entry_case{" [led@node1, button@node1]", {{"led@node1", "led", "node1"}, {"button@node1", "button", "node1"}}},
        entry_case{" [,, a@h1,,  b@h2]", {{" a@h1", " a", "h1"}, {" b@h2", " b", "h2"}}},
        entry_case{" [@@a@@h1@x,y]", {{"@@a@@h1@x", "a", "h1"}, {"y", "", ""}}},
        entry_case{" [a, @h1, a@, ]", {{"a", "", ""}, {"@h1", "", ""}, {"a@", "", ""}, {"", "", ""}}},
        entry_case{" ]]a@h1] b@h2]", {{"a@h1", "a", "h1"}}},
        entry_case{" [", {}},
        entry_case{"x", {}}),
    testing_support::case_names(node_entry_names));

TEST(Reader, CutNodeListKeepsWhatFollowsTheClosingBracket) {
    EXPECT_EQ(cut_node_list(" [a@h1] b").entries, "a@h1");
    EXPECT_EQ(cut_node_list(" [a@h1] b").after, " b");
    // Closing brackets at the very start do not end the list. No other bracket follows here, so
    // the entries run to the end and there is no text after them, which is told apart from an
    // empty one.
    EXPECT_EQ(cut_node_list(" []]a@h1").entries, "a@h1");
    EXPECT_EQ(cut_node_list(" []]a@h1").after, std::nullopt);
    EXPECT_EQ(cut_node_list("[").entries, "");
}

TEST(Reader, EveryKeyFillsItsFieldAndAReusedRecordStartsEmpty) {
    std::string text;
    // One value suits all kinds of key: text fields store it as it is, exp_id finds no digits and
    // becomes 0, and the nodes key reads one entry from it.
    for (const description_key& key : description_keys) text += std::string(key.name) + ": [v@h]\n";
    exp_ptr exp = read_description(text);
    for_each_text_field(*exp, [](const description_key& key, const std::optional<std::string>& field) {
        EXPECT_EQ(field, "[v@h]") << key.name;
    });
    EXPECT_EQ(exp->exp_id, 0);
    EXPECT_EQ(exp->node_count, 1);

    // The released record is handed out again by the next new_exp.
    const experiment* released = exp.get();
    // Nothing else may take or release a record between here and new_exp, or the address compared
    // below could differ. The old pointer is only compared, not followed.
    exp.reset();
    const exp_ptr next = new_exp();
    EXPECT_EQ(next.get(), released);
    for_each_text_field(*next, [](const description_key& key, const std::optional<std::string>& field) {
        EXPECT_EQ(field, std::nullopt) << key.name;
    });
    EXPECT_EQ(next->exp_id, std::nullopt);
    EXPECT_EQ(next->node_count, 0);
    // Slot 0 is read although node_count is 0, because a host or line count left from the earlier
    // record would otherwise go unnoticed until the slot is used again.
    EXPECT_TRUE(next->nodes[0].host.empty());
    EXPECT_EQ(next->nodes[0].config_line_count, 0);
}

TEST(Reader, TextKeysDropTheFirstByteOfTheirValue) {
    const exp_ptr exp = read_description(
        "exp_id: 12\nname: blink test\ndate: 2024-03-01T14:30\ntime: 01:30\n"
        "arch: arm\nfile: blink.c\ndir: blink\n");
    EXPECT_EQ(exp->exp_id, 12);
    EXPECT_EQ(exp->name, "blink test");
    EXPECT_EQ(exp->date, "2024-03-01T14:30");
    EXPECT_EQ(exp->time, "01:30");
    EXPECT_EQ(exp->arch, "arm");
    EXPECT_EQ(exp->file, "blink.c");
    EXPECT_EQ(exp->dir, "blink");
    EXPECT_EQ(exp->node_count, 0);
}

// No value means the name was never set; an empty string means that the line was there but gave
// nothing.
struct key_case {
    const char* text;
    std::optional<std::string> name;
};

class KeyQuirks : public ::testing::TestWithParam<key_case> {};

TEST_P(KeyQuirks, StoreExactlyWhatTheLineGives) {
    EXPECT_EQ(read_description(GetParam().text)->name, GetParam().name) << GetParam().text;
}

// The names of the cases below, in their order.
const char* const key_quirk_names[] = {
    "no_blank_drops_first_letter", "double_colon", "leading_colons", "blank_value", "nothing_after_colon",
    "blank_before_colon", "capital_letter", "no_colon", "no_colon_no_line_break", "only_colons",
    "only_colons_no_line_break", "colons_in_value", "crlf", "no_line_break_at_end", "last_line_wins",
};

// Colons before the key are skipped, and the first one after it ends it. The value then loses its
// first byte whatever that is: "name:blink" gives "link", and in "name:: x" the second colon is
// the byte that goes, leaving " x". Later colons belong to the value. The line break is removed
// but a carriage return stays. Keys must match exactly, so a capital letter or a blank before the
// colon leaves the name unset.
INSTANTIATE_TEST_SUITE_P(
    Reader, KeyQuirks,
    ::testing::Values(key_case{"name:blink\n", "link"},
                      key_case{"name:: x\n", " x"},
                      key_case{"::name: x\n", "x"},
                      key_case{"name: \n", ""},
                      key_case{"name:\n", ""},
                      key_case{"name : x\n", std::nullopt},
                      key_case{"Name: x\n", std::nullopt},
                      key_case{"name\n", std::nullopt},
                      key_case{"name", std::nullopt},
                      key_case{":::\n", std::nullopt},
                      key_case{":::", std::nullopt},
                      key_case{"name: a:b:c\n", "a:b:c"},
                      key_case{"name: x\r\n", "x\r"},
                      key_case{"name: last", "last"},
                      key_case{"name: first\nname: second\n", "second"}),
    testing_support::case_names(key_quirk_names));

TEST(Reader, KeepsZeroBytesInValues) {
    // The explicit lengths are needed because a string_view made from a plain literal would stop
    // at the zero byte.
    const exp_ptr exp = read_description(std::string_view("name: a\0b\n", 10));
    EXPECT_EQ(exp->name, std::string("a\0b", 3));
    // The zero byte in front becomes part of the key, which then no longer matches.
    EXPECT_EQ(read_description(std::string_view("\0name: x\n", 9))->name, std::nullopt);
}

TEST(Reader, CarriageReturnStaysPartOfArch) {
    EXPECT_EQ(read_description("arch: arm\r\n")->arch, "arm\r");
}

// The expected number and whether the record is marked as out of range; an out-of-range number
// leaves no id behind.
struct id_case {
    const char* text;
    std::optional<std::int32_t> id;
    bool out_of_range;
};

class ExpId : public ::testing::TestWithParam<id_case> {};

TEST_P(ExpId, ReadsLikeADecimalInteger) {
    const exp_ptr exp = read_description(GetParam().text);
    EXPECT_EQ(exp->exp_id, GetParam().id) << GetParam().text;
    EXPECT_EQ(exp->exp_id_out_of_range, GetParam().out_of_range) << GetParam().text;
}

// The names of the cases below, in their order.
const char* const exp_id_names[] = {
    "twelve", "no_blank_drops_first_digit", "letters_after_digits", "no_digits", "minus_five",
    "blank_and_tab_before_digits", "plus_seven", "int32_max", "int32_min", "above_int32_max",
    "far_above_int32_max", "in_range_after_out_of_range", "out_of_range_after_in_range",
};

// The first byte is dropped before the number is read, so "exp_id:12" gives 2. Blanks, tabs and a
// sign may come before the digits, and reading stops at the first other character. A value without
// digits gives 0, not an unset id. The last line decides both fields: a good number clears the
// mark, and one out of range removes an earlier id.
INSTANTIATE_TEST_SUITE_P(Reader, ExpId,
                         ::testing::Values(id_case{"exp_id: 12\n", 12, false},
                                           id_case{"exp_id:12\n", 2, false},
                                           id_case{"exp_id: 12abc\n", 12, false},
                                           id_case{"exp_id: abc\n", 0, false},
                                           id_case{"exp_id: -5\n", -5, false},
                                           id_case{"exp_id:  \t12\n", 12, false},
                                           id_case{"exp_id: +7\n", 7, false},
                                           id_case{"exp_id: 2147483647\n", 2147483647, false},
                                           id_case{"exp_id: -2147483648\n", -2147483647 - 1, false},
                                           id_case{"exp_id: 2147483648\n", std::nullopt, true},
                                           id_case{"exp_id: 99999999999999999999999\n", std::nullopt, true},
                                           id_case{"exp_id: 2147483648\nexp_id: 3\n", 3, false},
                                           id_case{"exp_id: 3\nexp_id: 2147483648\n", std::nullopt, true}),
                         testing_support::case_names(exp_id_names));

TEST(Reader, SplitsLongLinesAt1023Bytes) {
    // 1500 bytes with the line break: 1023 bytes, then a line of 477 bytes.
    const std::string first = "name: " + std::string(1017, 'a');
    // This text starts exactly where the first piece ends, so it is read as a line of its own and
    // its key is recognised.
    const std::string rest = "dir: " + std::string(471, 'b') + "\n";
    const exp_ptr exp = read_description(first + rest);
    EXPECT_EQ(exp->name, std::string(1017, 'a'));
    EXPECT_EQ(exp->dir, std::string(471, 'b'));

    // Exactly 1023 bytes before the line break: the line break alone follows.
    const exp_ptr exact = read_description("name: " + std::string(1017, 'x') + "\nfile: f\n");
    // The lone line break makes a line without a key, so it neither disturbs the name nor hides
    // the file line after it.
    EXPECT_EQ(exact->name, std::string(1017, 'x'));
    EXPECT_EQ(exact->file, "f");

    // A value of 3000 bytes: the line's first 1023 bytes hold what is kept; the
    // pieces after them are lines without a key and change nothing.
    const exp_ptr longer = read_description("dir: " + std::string(3000, 'd') + "\n");
    // "dir: " takes 5 of the 1023 bytes, which leaves 1018. The other 1982 letters and the line
    // break come as pieces of 1023 and 960 bytes.
    EXPECT_EQ(longer->dir, std::string(1018, 'd'));
}

TEST(Reader, LongNodesLineKeepsOnlyTheEntriesWithinItsFirst1023Bytes) {
    // "nodes: [" and 12-byte entries "l@host0000, ": the 1023rd byte falls
    // 7 bytes into the 85th entry, inside its host.
    std::string line = "nodes: [";
    for (int i = 0; i < 100; ++i) {
        // An entry is 12 characters and its terminating zero, for numbers of up to four digits.
        char entry[16];
        std::snprintf(entry, sizeof entry, "l@host%04d, ", i);
        line += entry;
    }
    line += "]\n";
    const exp_ptr exp = read_description(line);
    // "nodes: [" takes 8 bytes and 84 whole entries take 1008, so 7 bytes are left for the next
    // one: "l@host0".
    ASSERT_EQ(exp->node_count, 85);
    EXPECT_EQ(exp->nodes[83].host, "host0083");
    // The cut entry still has a line and a host, so it is kept as a node under the shortened name.
    EXPECT_EQ(exp->nodes[84].host, "host0");
}

TEST(Reader, LineSplitterSeesTheSameLinesWhateverTheChunks) {
    const std::string text = "a\n" + std::string(2500, 'b') + "\n\nc";
    std::vector<std::string> whole;
    line_splitter one;
    one.feed(text, [&](std::string_view l) { whole.emplace_back(l); });
    // The last line has no line break, so "c" comes out only when finish is called.
    one.finish([&](std::string_view l) { whole.emplace_back(l); });
    // The 2500 letters and their line break are 2501 bytes: two full pieces of 1023 and a rest of
    // 454 letters with the break. The empty line after them is handed over as "\n".
    EXPECT_EQ(whole, (std::vector<std::string>{"a\n", std::string(1023, 'b'), std::string(1023, 'b'),
                                                std::string(454, 'b') + "\n", "\n", "c"}));
    // Single bytes and sevens make lines build up over many calls, while 1023 and 1024 put the
    // chunk borders at the length limit and one byte past it.
    for (std::size_t chunk : {1u, 7u, 1023u, 1024u}) {
        std::vector<std::string> pieces;
        line_splitter split;
        for (std::size_t at = 0; at < text.size(); at += chunk)
            split.feed(std::string_view(text).substr(at, chunk), [&](std::string_view l) { pieces.emplace_back(l); });
        split.finish([&](std::string_view l) { pieces.emplace_back(l); });
        EXPECT_EQ(pieces, whole) << "chunk " << chunk;
    }
}

TEST(Reader, KeepsWithinTheRecordsLimitsAndNotesWhatItLeftOut) {
    std::string text;
    // Every host has its own nodes line, so the limit has to hold over the whole description and
    // not just within one line.
    for (int host = 0; host < 130; ++host) text += "nodes: [l@h" + std::to_string(host) + "]\n";
    const exp_ptr many = read_description(text);
    EXPECT_EQ(many->node_count, MAX_NODES);
    EXPECT_TRUE(many->too_many_nodes);
    // The earliest hosts keep their places; those beyond the limit are left out and do not replace
    // any.
    EXPECT_EQ(many->nodes[127].host, "h127");

    std::string lines;
    for (int line = 0; line < 9; ++line) lines += "nodes: [l" + std::to_string(line) + "@h]\n";
    const exp_ptr full = read_description(lines);
    // Nine lines are offered and l7 is the eighth, so l8 is the one left out.
    EXPECT_EQ(full->nodes[0].config_line_count, MAX_CONFIG_LINES);
    EXPECT_EQ(full->nodes[0].config_lines[7], "l7");
    // The record names the host that had too many lines. This is separate from the mark for too
    // many nodes, which stays unset.
    EXPECT_EQ(full->overfull_host, "h");
    EXPECT_FALSE(full->too_many_nodes);
}

TEST(ReadFile, ReadsTheFileAndReportsOneThatCannotBeOpened) {
    testing_support::scratch_dir dir;
    const std::string path = (dir.path() / "exp12").string();
    testing_support::write_file(path, "exp_id: 12\nnodes: [led@node1]");
    const exp_ptr exp = read_file(path);
    ASSERT_TRUE(exp);
    EXPECT_EQ(exp->exp_id, 12);
    EXPECT_EQ(exp->nodes[0].host, "node1");

    const std::string missing = (dir.path() / "gone").string();
    testing::internal::CaptureStderr();
    // A file that cannot be opened gives an empty pointer, so a caller has to test the result
    // before using it.
    EXPECT_FALSE(read_file(missing));
    // Two messages are expected. The first carries its own line break before the colon and the
    // system's error text, which is why that text starts a new line.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error while opening the file.\n: No such file or directory\n"
              "expdeployd: cannot open description " + missing +
                  ": No such file or directory; skipped\n");
}

TEST(ReadFile, ReadsAtMostTheLimitAndMarksALargerFile) {
    testing_support::scratch_dir dir;
    const std::string head = "exp_id: 12\nname: big\n";
    // Padded with line breaks to exactly the limit. They are lines without a key, so the fields
    // read from the head are unaffected.
    const std::string fits = head + std::string(MAX_DESCRIPTION_BYTES - head.size(), '\n');
    testing_support::write_file(dir.path() / "fits", fits);
    // A single byte more is enough to mark the record.
    testing_support::write_file(dir.path() / "over", fits + "\n");
    const exp_ptr at_limit = read_file((dir.path() / "fits").string());
    ASSERT_TRUE(at_limit);
    EXPECT_FALSE(at_limit->too_large);
    EXPECT_EQ(at_limit->name, "big");
    const exp_ptr over = read_file((dir.path() / "over").string());
    ASSERT_TRUE(over);
    EXPECT_TRUE(over->too_large);

    // A file that never ends is read only up to the limit.
    const exp_ptr endless = read_file("/dev/zero");
    // /dev/zero has no end of file, so a reader without a limit would never come back from the
    // call above.
    ASSERT_TRUE(endless);
    EXPECT_TRUE(endless->too_large);
    EXPECT_FALSE(read_description(fits)->too_large) << "and a new record is not marked";
}

TEST(PrintExp, WritesTheDump) {
    const exp_ptr exp = read_description(
        "exp_id: 12\nname: blink test\ndate: 2024-03-01T14:30\ntime: 01:30\narch: arm\n"
        "file: blink.c\ndir: blink\nnodes: [led@node1, button@node1, led@node2]\n");
    testing::internal::CaptureStdout();
    // led@node2 comes last in the list, but the dump goes by node, with each host followed by its
    // own lines.
    print_exp(*exp);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "== EXP[12] : blink test ==\n"
              "2024-03-01T14:30 during 01:30 with the file blink.c (arm) on the 2 nodes :\n"
              "* node1\n    - led\n    - button\n* node2\n    - led\n");
    // The dump puts its own parentheses around the architecture, so an unset one shows as
    // "((unset))". The temporary record lives until the end of the whole expression, long enough
    // for format_exp to read it.
    EXPECT_EQ(format_exp(*new_exp()),
              "== EXP[(unset)] : (unset) ==\n"
              "(unset) during (unset) with the file (unset) ((unset)) on the 0 nodes :\n");
}

}  // namespace
