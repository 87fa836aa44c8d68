#include "deploy/refusal.hpp"

#include <gtest/gtest.h>

#include "experiment/reader.hpp"

using namespace expdeployd;

namespace {

const std::string complete =
    "exp_id: 12\nname: blink test\ndate: 2024-03-01T14:30\ntime: 01:30\narch: arm\n"
    "file: blink.c\ndir: blink\nnodes: [led@node1, button@node1, led@node2]\n";

std::vector<std::string> reasons_for(const std::string& text) {
    return refusal_reasons(*read_description(text));
}

TEST(Refusal, AcceptsACompleteDescription) {
    EXPECT_TRUE(reasons_for(complete).empty());
    EXPECT_TRUE(reasons_for("exp_id: 1\nname: n\ndate: d\ntime: 0:1\narch: x86\ndir: d\n").empty())
        << "file is needed only for a compile";
    EXPECT_TRUE(reasons_for("exp_id: 1\nname: n\ndate: d\ntime: 0:1\narch: arm\r\ndir: d\n").empty());
}

struct refusal_case {
    std::string added;  // lines that follow the complete description, overriding it
    std::string reason;
};

class Refused : public ::testing::TestWithParam<refusal_case> {};

TEST_P(Refused, NamesTheReason) {
    EXPECT_EQ(reasons_for(complete + GetParam().added), std::vector<std::string>{GetParam().reason})
        << GetParam().added;
}

INSTANTIATE_TEST_SUITE_P(
    Refusal, Refused,
    ::testing::Values(
        refusal_case{"exp_id: 2147483648\n", "exp_id lies outside the signed 32-bit range"},
        refusal_case{"time: \n", "time \"\" is not hours:minutes, or its seconds do not fit in 32 bits"},
        refusal_case{"time: 130\n", "time \"130\" is not hours:minutes, or its seconds do not fit in 32 bits"},
        refusal_case{"time: 999999:00\n",
                     "time \"999999:00\" is not hours:minutes, or its seconds do not fit in 32 bits"},
        refusal_case{"nodes: [l@h1 , l@h1]\n", "host \"h1 \" holds white space or begins with '-'"},
        refusal_case{"nodes: [l@h\t1]\n", "host \"h\t1\" holds white space or begins with '-'"},
        refusal_case{"nodes: [l@h1\r\n", "host \"h1\r\" holds white space or begins with '-'"},
        refusal_case{"nodes: [l@h\r1]\n", "host \"h\r1\" holds white space or begins with '-'"},
        refusal_case{"nodes: [l@-oProxyCommand=id]\n",
                     "host \"-oProxyCommand=id\" holds white space or begins with '-'"},
        refusal_case{std::string("dir: a\0b\n", 9), "dir holds a zero byte"},
        refusal_case{std::string("nodes: [a\0b@h9]\n", 16), "a configuration line of host \"h9\" holds a zero byte"},
        refusal_case{std::string("nodes: [a@h\0\n", 13), "a host holds a zero byte"},
        refusal_case{"dir: caf\xe9\n", "dir is not valid UTF-8"},
        refusal_case{"dir: ../../etc\n", "dir \"../../etc\" leads outside the files root"},
        refusal_case{"dir: a/../../b\n", "dir \"a/../../b\" leads outside the files root"},
        refusal_case{"nodes: [1@n, 2@n, 3@n, 4@n, 5@n, 6@n, 7@n, 8@n, 9@n]\n",
                     "more than 8 configuration lines for host \"n\""}));

TEST(Refusal, ListsEveryMissingKey) {
    EXPECT_EQ(reasons_for("nodes: [a@h1]\n"),
              std::vector<std::string>{"missing exp_id, date, time, name, dir, arch"});
    EXPECT_EQ(reasons_for("exp_id: 1\nname: n\ndate: d\ntime: 0:1\narch: arm\ndir: d\n"),
              std::vector<std::string>{"missing file"});
}

TEST(Refusal, MoreThan128Hosts) {
    std::string text = complete;
    for (int host = 0; host < 129; ++host) text += "nodes: [l@host" + std::to_string(host) + "]\n";
    EXPECT_EQ(reasons_for(text), std::vector<std::string>{"more than 128 hosts"});
}

TEST(Refusal, DirsThatStayUnderTheFilesRoot) {
    for (const char* dir : {"blink", "a/b", "..x", "x..", "./x", "a/.../b", "/abs"})
        EXPECT_TRUE(reasons_for(complete + "dir: " + dir + "\n").empty()) << dir;
}

}  // namespace
