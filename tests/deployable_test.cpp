/*
 * Checks vet_exp, which turns a parsed description into either a deployable with plain values or a
 * list of refusals. The vet helper feeds text through read_description first, so these tests cover
 * the reader and the vetting together. Invalid cases append lines to a description that passes,
 * relying on later lines to override earlier ones, and nodes lines to add up. A refusal carries a
 * kind, the subject it concerns and a message, and join_messages makes one text of several.
 */
#include "experiment/deployable.hpp"

#include <gtest/gtest.h>

#include "experiment/reader.hpp"

using namespace expdeployd;

namespace {

// Passes the vetting as it stands, so a refusal in the cases below comes from the added lines
// alone.
const std::string complete =
    "exp_id: 12\nname: blink test\ndate: 2024-03-01T14:30\ntime: 01:30\narch: arm\n"
    "file: blink.c\ndir: blink\nnodes: [led@node1, button@node1, led@node2]\n";

vetted_exp vet(const std::string& text) { return vet_exp(read_description(text)); }

TEST(VetExp, GivesTheRecordsValuesPlain) {
    const vetted_exp vetted = vet(complete);
    // Stops here on a refusal, since std::get would throw on the wrong alternative. The reference
    // taken next points into vetted.
    ASSERT_TRUE(std::holds_alternative<deployable>(vetted));
    const deployable& exp = std::get<deployable>(vetted);
    EXPECT_EQ(exp.exp_id(), 12);
    EXPECT_EQ(exp.name(), "blink test");
    EXPECT_EQ(exp.date(), "2024-03-01T14:30");
    EXPECT_EQ(exp.dir(), "blink");
    EXPECT_EQ(exp.file(), "blink.c");
    EXPECT_EQ(exp.arch(), "arm");
    EXPECT_EQ(exp.duration(), 5400);
    ASSERT_EQ(exp.nodes().size(), 2u);
    EXPECT_EQ(exp.nodes()[0].host, "node1");
    // The two entries for node1 are gathered under one host, although a count of hosts in the list
    // would suggest three.
    EXPECT_EQ(exp.nodes()[0].config_line_count, 2);
    EXPECT_EQ(exp.nodes()[0].config_lines[1], "button");
    EXPECT_EQ(exp.nodes()[1].host, "node2");
    EXPECT_EQ(exp.nodes()[1].config_lines[0], "led");
}

TEST(VetExp, FileIsEmptyWhenNoCompileNeedsIt) {
    // Shows what passes: a negative id, a date that is plain text, and a time with leading colons,
    // where ::0:1 is read as 0 hours and 1 minute, 60 seconds. No file is needed because x86 is
    // not compiled.
    const vetted_exp vetted = vet("exp_id: -4\nname: n\ndate: d\ntime: ::0:1\narch: x86\ndir: d\n");
    ASSERT_TRUE(std::holds_alternative<deployable>(vetted));
    const deployable& exp = std::get<deployable>(vetted);
    EXPECT_EQ(exp.exp_id(), -4);
    EXPECT_EQ(exp.file(), "");
    EXPECT_EQ(exp.duration(), 60);
    EXPECT_TRUE(exp.nodes().empty());
}

struct vet_case {
    std::string added;  // lines that follow the complete description, overriding it
    refusal_kind kind;
    // The key for most kinds; for a refusal about a node it is the host, so the user can find the
    // entry.
    std::string subject;
};

TEST(VetExp, EachRefusalNamesItsKindAndWhatItConcerns) {
    std::string many_hosts;
    // 129 different hosts on as many lines; with the two of the complete description they make
    // 131.
    for (int host = 0; host < 129; ++host) many_hosts += "nodes: [l@h" + std::to_string(host) + "]\n";
    // The first id is 2^31, one more than a 32-bit int can hold. Texts with a zero byte are built
    // with their length, as the plain constructor would stop at that byte: "name: a", the zero,
    // "b" and the newline make 10.
    const vet_case cases[] = {
        {"exp_id: 2147483648\n", refusal_kind::exp_id_out_of_range, "exp_id"},
        {"time: 130\n", refusal_kind::bad_time, "time"},
        {many_hosts, refusal_kind::too_many_hosts, "nodes"},
        {"nodes: [1@n, 2@n, 3@n, 4@n, 5@n, 6@n, 7@n, 8@n, 9@n]\n", refusal_kind::too_many_lines, "n"},
        {std::string("name: a\0b\n", 10), refusal_kind::zero_byte, "name"},
        {std::string("nodes: [a@h\0\n", 13), refusal_kind::zero_byte_in_host, std::string("h\0", 2)},
        {std::string("nodes: [a\0b@h9]\n", 16), refusal_kind::zero_byte_in_line, "h9"},
        {"nodes: [l@-oProxyCommand=id]\n", refusal_kind::unfit_host, "-oProxyCommand=id"},
        {"nodes: [l@h\t1]\n", refusal_kind::unfit_host, "h\t1"},
        {"dir: caf\xe9\n", refusal_kind::dir_not_utf8, "dir"},
        {"dir: a/../../b\n", refusal_kind::dir_outside_root, "dir"},
        {"exp_id: abc\n", refusal_kind::exp_id_not_a_number, "exp_id"},
        {"dir: /srv\n", refusal_kind::dir_absolute, "dir"},
        {"file: ../x.c\n", refusal_kind::file_not_a_name, "file"},
        {"nodes: [l@h#1]\n", refusal_kind::not_a_host, "h#1"},
        {"nodes: [l@127.0.0.1]\n", refusal_kind::controller_host, "127.0.0.1"},
    };
    for (const vet_case& c : cases) {
        const vetted_exp vetted = vet(complete + c.added);
        const auto* refusals = std::get_if<std::vector<refusal>>(&vetted);
        ASSERT_NE(refusals, nullptr) << c.added;
        // Exactly one refusal: a bad value must not set off further ones for the same line.
        ASSERT_EQ(refusals->size(), 1u) << c.added;
        EXPECT_EQ(refusals->front().kind, c.kind) << c.added;
        EXPECT_EQ(refusals->front().subject, c.subject) << c.added;
    }
}

TEST(VetExp, ListsEveryRefusalInOrder) {
    // The five absent keys share one refusal, and file is among them only because arch is arm. The
    // bad dir and the host with a space follow, so the user sees all the problems at once.
    const vetted_exp vetted = vet("arch: arm\ndir: ../x\nnodes: [l@a b]\n");
    const auto* refusals = std::get_if<std::vector<refusal>>(&vetted);
    ASSERT_NE(refusals, nullptr);
    ASSERT_EQ(refusals->size(), 3u);
    EXPECT_EQ((*refusals)[0].kind, refusal_kind::missing_keys);
    EXPECT_EQ((*refusals)[0].subject, "exp_id, date, time, name, file");
    EXPECT_EQ((*refusals)[0].message, "missing exp_id, date, time, name, file");
    EXPECT_EQ((*refusals)[1].kind, refusal_kind::dir_outside_root);
    EXPECT_EQ((*refusals)[2].kind, refusal_kind::unfit_host);
    EXPECT_EQ((*refusals)[2].subject, "a b");
    EXPECT_EQ(join_messages(*refusals),
              "missing exp_id, date, time, name, file; dir \"../x\" leads outside the files root; "
              "host \"a b\" holds white space");
}

}  // namespace
