// A count in words takes the noun that agrees with it, wherever it is worded.
#include <gtest/gtest.h>

#include <string>

#include "base/plural.hpp"
#include "experiment/experiment.hpp"
#include "experiment/reader.hpp"
#include "runs/log_sink.hpp"

namespace {

using expdeployd::counted;

// Only a count of exactly 1 takes the singular: zero and the negatives take the plural, so -1
// gives "-1 nodes".
TEST(Counted, TheNounAgreesWithTheCount) {
    struct row {
        long long count;
        std::string text;
    };
    for (const row& r : {row{0, "0 nodes"}, row{1, "1 node"}, row{2, "2 nodes"}, row{-1, "-1 nodes"}, row{-2, "-2 nodes"},
                         row{1000000, "1000000 nodes"}})
        EXPECT_EQ(counted(r.count, "node", "nodes"), r.text) << r.count;
    // Both forms are passed whole, so a noun whose plural needs more than an added s works too.
    EXPECT_EQ(counted(1, "process", "processes"), "1 process");
}

// The same agreement seen through two texts that hold a count: an experiment on a single node, and
// a size of one byte.
TEST(Counted, OneNodeAndOneByteAreSingular) {
    const expdeployd::exp_ptr exp = expdeployd::read_description(
        "exp_id: 7\nname: one\ndate: 2024-03-01T14:30\ntime: 00:10\narch: x86\nfile: f.c\ndir: d\nnodes: [led@node1]\n");
    EXPECT_EQ(expdeployd::format_exp(*exp),
              "== EXP[7] : one ==\n2024-03-01T14:30 during 00:10 with the file f.c (x86) on the 1 node :\n"
              "* node1\n    - led\n");
    EXPECT_EQ(expdeployd::size_text(1), "1 byte");
    EXPECT_EQ(expdeployd::size_text(1023), "1023 bytes");
}

}  // namespace
