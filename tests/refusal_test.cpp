/*
 * Checks which descriptions are refused before deployment and the exact wording of each refusal.
 * Text goes through read_description, the parsed experiment through find_refusals, and the
 * messages are compared as a whole list, so an extra, absent or reordered reason fails a test too.
 * Most cases append lines to one acceptable description, which leaves the appended line as the
 * sole cause of a refusal. Hosts that mean the controller are tested twice, with the built-in
 * names alone and with names given for one machine.
 */
#include "experiment/refusal.hpp"

#include <gtest/gtest.h>

#include "case_names.hpp"
#include "experiment/reader.hpp"

using namespace expdeployd;

namespace {

// Must itself stay free of refusals, since other tests append to it and expect one reason or none.
// A later exp_id, time, dir or file replaces the one here, while a further nodes line adds its
// hosts to node1 and node2.
const std::string complete =
    "exp_id: 12\nname: blink test\ndate: 2024-03-01T14:30\ntime: 01:30\narch: arm\n"
    "file: blink.c\ndir: blink\nnodes: [led@node1, button@node1, led@node2]\n";

// The messages of the refusals, in their order.
std::vector<std::string> refusal_reasons(const experiment& exp, const controller_names& own = {}) {
    std::vector<std::string> reasons;
    for (refusal& found : find_refusals(exp, own)) reasons.push_back(std::move(found.message));
    return reasons;
}

// Passes no controller names, so only localhost and loopback spellings count as the controller
// here. The parse result is dereferenced unchecked, so the text must be one that read_description
// accepts.
std::vector<std::string> reasons_for(const std::string& text) {
    return refusal_reasons(*read_description(text));
}

TEST(Refusal, AcceptsACompleteDescription) {
    EXPECT_TRUE(reasons_for(complete).empty());
    EXPECT_TRUE(reasons_for("exp_id: 1\nname: n\ndate: d\ntime: 0:1\narch: x86\ndir: d\n").empty())
        << "file is needed only for a compile";
    // No file is given, yet nothing is refused: the value "arm\r" does not count as arm, whereas a
    // plain "arm" without a file is refused as missing file.
    EXPECT_TRUE(reasons_for("exp_id: 1\nname: n\ndate: d\ntime: 0:1\narch: arm\r\ndir: d\n").empty());
}

struct refusal_case {
    std::string added;  // lines that follow the complete description, overriding it
    std::string reason;
};

class Refused : public ::testing::TestWithParam<refusal_case> {};

TEST_P(Refused, NamesTheReason) {
    // Comparing with a one-element list also proves that the added line sets off no second
    // refusal.
    EXPECT_EQ(reasons_for(complete + GetParam().added), std::vector<std::string>{GetParam().reason})
        << GetParam().added;
}

// The names of the cases below, in their order.
const char* const refused_names[] = {
    "exp_id_out_of_range", "time_empty", "time_no_colon", "time_overflows", "host_blank_at_end",
    "host_with_tab", "host_with_carriage_return_at_end", "host_with_carriage_return_inside",
    "host_begins_with_dash", "dir_zero_byte", "config_line_zero_byte", "host_zero_byte", "dir_not_utf8",
    "dir_up_and_out", "dir_up_and_out_midway", "nine_lines_for_one_host", "exp_id_no_number",
    "exp_id_blank_after_minus", "dir_absolute", "dir_absolute_with_dot_dot", "file_path_up_and_out",
    "file_in_a_subfolder", "file_dot_dot",
};

// Names are paired with cases by position, so a new case needs its name at the same place in
// refused_names. Strings with a zero byte pass their length, as the literal would otherwise end
// there: "dir: a\0b\n" is 9 bytes. 2147483648 is one more than the largest signed 32-bit number.
// 999999:00 is 3599996400 seconds, which would fit unsigned but not signed 32 bits. "a/../../b"
// enters a, returns to the root and then climbs above it.
INSTANTIATE_TEST_SUITE_P(
    Refusal, Refused,
    ::testing::Values(
        refusal_case{"exp_id: 2147483648\n", "exp_id lies outside the signed 32-bit range"},
        refusal_case{"time: \n", "time \"\" is not hours:minutes"},
        refusal_case{"time: 130\n", "time \"130\" is not hours:minutes"},
        refusal_case{"time: 999999:00\n",
                     "time \"999999:00\" is more seconds than fit in 32 bits"},
        refusal_case{"nodes: [l@h1 , l@h1]\n", "host \"h1 \" holds white space"},
        refusal_case{"nodes: [l@h\t1]\n", "host \"h\t1\" holds white space"},
        refusal_case{"nodes: [l@h1\r\n", "host \"h1\r\" holds white space"},
        refusal_case{"nodes: [l@h\r1]\n", "host \"h\r1\" holds white space"},
        refusal_case{"nodes: [l@-oProxyCommand=id]\n",
                     "host \"-oProxyCommand=id\" begins with '-'"},
        refusal_case{std::string("dir: a\0b\n", 9), "dir holds a zero byte"},
        refusal_case{std::string("nodes: [a\0b@h9]\n", 16), "a configuration line of host \"h9\" holds a zero byte"},
        refusal_case{std::string("nodes: [a@h\0\n", 13), "a host holds a zero byte"},
        refusal_case{"dir: caf\xe9\n", "dir is not valid UTF-8"},
        refusal_case{"dir: ../../etc\n", "dir \"../../etc\" leads outside the files root"},
        refusal_case{"dir: a/../../b\n", "dir \"a/../../b\" leads outside the files root"},
        refusal_case{"nodes: [1@n, 2@n, 3@n, 4@n, 5@n, 6@n, 7@n, 8@n, 9@n]\n",
                     "more than 8 configuration lines for host \"n\""},
        refusal_case{"exp_id: abc\n", "exp_id holds no number"},
        refusal_case{"exp_id: - 5\n", "exp_id holds no number"},
        refusal_case{"dir: /etc\n", "dir \"/etc\" is absolute, not a directory under the files root"},
        refusal_case{"dir: /../x\n", "dir \"/../x\" is absolute, not a directory under the files root"},
        refusal_case{"file: ../../../../etc/shadow\n",
                     "file \"../../../../etc/shadow\" is not a file name in dir (it holds '/' or is \"..\")"},
        refusal_case{"file: sub/blink.c\n",
                     "file \"sub/blink.c\" is not a file name in dir (it holds '/' or is \"..\")"},
        refusal_case{"file: ..\n", "file \"..\" is not a file name in dir (it holds '/' or is \"..\")"}),
    testing_support::case_names(refused_names));

// Hosts that another program would read differently, and the controller's own.
TEST(Refusal, HostsMustBeHostNamesOrAddressesOfOtherMachines) {
    // Both endings start with the quote that closes the host name, so a message is built as host,
    // name, ending.
    const std::string not_a_host = "\" is neither a host name (letters, digits, '.', '-', '_') nor an IP address";
    const std::string itself = "\" is the controller itself (localhost or a loopback address)";
    const std::pair<std::string, std::string> cases[] = {
        {"n\"1", not_a_host},          {"n'1", not_a_host},          {"n#1", not_a_host},
        {"n[1", not_a_host},            {"node1:2222", not_a_host},   {"n\x1b[31m", not_a_host},
        {"n\x1e" "1", not_a_host},     {"n\xc2\x85" "1", not_a_host}, {"n\xe2\x80\xa8" "1", not_a_host},
        {"n/1", not_a_host},            {"n=1", not_a_host},          {"n{{x}}", not_a_host},
        {"caf\xc3\xa9", not_a_host},
        {".node1", "\" begins with '.', as no host name does"},
        {std::string(254, 'h'), "\" is longer than 253 bytes"},
        {"localhost", itself},          {"LocalHost.", itself},       {"a.localhost", itself},
        {"127.0.0.1", itself},          {"127.9.9.9", itself},        {"127.1", itself},
        {"2130706433", itself},         {"0x7f.1", itself},           {"0.0.0.0", itself},
        {"::1", itself},                {"::", itself},               {"::ffff:127.0.0.1", itself},
        {"0:0:0:0:0:0:0:1", itself},
    };
    for (const auto& [host, why] : cases)
        EXPECT_EQ(reasons_for(complete + "nodes: [l@" + host + "]\n"), std::vector<std::string>{"host \"" + host + why})
            << host;
    // Near misses of the cases above: names that merely contain localhost or start with 127, a
    // mapped address that is not loopback, and 253 bytes, the longest length accepted.
    for (const std::string& host : std::vector<std::string>{"node1", "n-1.example.org", "a_b", "N1", "10.0.0.7", "192.168.1.20",
                                   "2001:db8::7", "fe80::1", "::ffff:10.0.0.1", "127x", "mylocalhost",
                                   "localhost2", std::string(253, 'h')})
        EXPECT_TRUE(reasons_for(complete + "nodes: [l@" + host + "]\n").empty()) << host;
}

TEST(Refusal, TheControllerUnderItsOtherNames) {
    // The names come in as arguments, so the outcome does not depend on the machine running the
    // test.
    const controller_names own = make_controller_names("vm.example.org", "::1 localhost ip6-localhost ip6-loopback\n",
                                                       {"192.0.2.10"});
    // The short name vm is refused although only vm.example.org was given, and case and a final
    // dot make no difference. localhost also stands in the hosts text, but the built-in reason is
    // the one reported.
    const std::pair<std::string, std::string> cases[] = {
        {"vm", "this machine's host name"},
        {"VM.example.org.", "this machine's host name"},
        {"ip6-localhost", "/etc/hosts maps it to this machine"},
        {"ip6-loopback", "/etc/hosts maps it to this machine"},
        {"192.0.2.10", "an address of this machine"},
        {"localhost", "localhost or a loopback address"},
    };
    for (const auto& [host, why] : cases) {
        const std::string text = complete + "nodes: [l@" + host + "]\n";
        EXPECT_EQ(refusal_reasons(*read_description(text), own),
                  std::vector<std::string>{"host \"" + host + "\" is the controller itself (" + why + ")"})
            << host;
        // The same refusal as data: subject keeps the host as the description spells it, so
        // "VM.example.org." is not normalised there.
        const std::vector<refusal> found = find_refusals(*read_description(text), own);
        // Must stop the test on failure, because found[0] is read next.
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].kind, refusal_kind::controller_host);
        EXPECT_EQ(found[0].subject, host);
    }
    EXPECT_TRUE(refusal_reasons(*read_description(complete + "nodes: [l@vm]\n")).empty())
        << "without the machine's names only the built-in ones are refused";
    EXPECT_TRUE(refusal_reasons(*read_description(complete), own).empty());
}

TEST(Refusal, ADescriptionLargerThan4MiBIsRefusedForThatAlone) {
    // This description also lacks its required keys and names the controller, so a single reason
    // shows that the size check suppresses the others.
    experiment exp = *read_description("nodes: [l@localhost]\n");
    // Set by hand, which spares the test from building a text of that size.
    exp.too_large = true;
    EXPECT_EQ(refusal_reasons(exp), std::vector<std::string>{"larger than 4 MiB"});
    EXPECT_EQ(too_large_refusal().message, "larger than 4 MiB");
    // 247 bytes plus the 8 of ".started" make 255, the usual Linux limit for a file name.
    EXPECT_EQ(name_too_long_refusal("x").message,
              "its name is longer than 247 bytes, so it could not be marked started");
}

TEST(Refusal, ListsEveryMissingKey) {
    // Missing keys share one message in a fixed order. file is not among them, since it is
    // required only once arch is arm.
    EXPECT_EQ(reasons_for("nodes: [a@h1]\n"),
              std::vector<std::string>{"missing exp_id, date, time, name, dir, arch"});
    // There is no nodes line either, and it is not reported: a description may do without hosts.
    EXPECT_EQ(reasons_for("exp_id: 1\nname: n\ndate: d\ntime: 0:1\narch: arm\ndir: d\n"),
              std::vector<std::string>{"missing file"});
}

TEST(Refusal, MoreThan128Hosts) {
    std::string text = complete;
    // Each line adds a new host, so the text ends with 131: these 129 plus node1 and node2.
    for (int host = 0; host < 129; ++host) text += "nodes: [l@host" + std::to_string(host) + "]\n";
    EXPECT_EQ(reasons_for(text), std::vector<std::string>{"more than 128 hosts"});
}

TEST(Refusal, DirsThatStayUnderTheFilesRoot) {
    // Dots inside a longer name are ordinary characters; only a component that is exactly ".."
    // climbs.
    for (const char* dir : {"blink", "a/b", "..x", "x..", "./x", "a/.../b"})
        EXPECT_TRUE(reasons_for(complete + "dir: " + dir + "\n").empty()) << dir;
}

}  // namespace
