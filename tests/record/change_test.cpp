// The pending file's form of a change: what is appended reads back the same,
// and a change whose append was cut short (or damaged) is never read as one.
#include <gtest/gtest.h>

#include <string>

#include "record/change.hpp"

using namespace expdeployd;

namespace {

// Holds a value of each kind used here: a negative integer, bytes, text and none, then a step with
// no values. The bytes are given with their length of 4, since a string built from the literal
// alone would stop at the zero byte after "a".
pending_change sample(std::uint64_t sequence) {
    return {sequence,
            {{{"INSERT INTO t VALUES (?1, ?2, ?3, ?4)",
               {sql_value::of(-5), sql_value::of_bytes(std::string("a\0b\n", 4)), sql_value::of_text("ok"),
                sql_value::none()}},
              {"DELETE FROM t", {}}}}};
}

TEST(PendingFile, WholeChangesReadBackInOrder) {
    const std::string bytes = encode_pending(sample(7)) + encode_pending(sample(8)) + encode_pending({9, {}});
    const pending_file_contents read = decode_pending(bytes);
    ASSERT_EQ(read.changes.size(), 3u);
    EXPECT_EQ(read.changes[0], sample(7));
    EXPECT_EQ(read.changes[1], sample(8));
    EXPECT_EQ(read.changes[2].sequence, 9u);
    EXPECT_TRUE(read.changes[2].change.steps.empty());
    EXPECT_EQ(read.torn_bytes, 0u);
    EXPECT_TRUE(decode_pending("").changes.empty());
}

TEST(PendingFile, WhatFollowsTheLastWholeChangeIsLeftOut) {
    const std::string whole = encode_pending(sample(1));
    const std::string next = encode_pending(sample(2));
    std::string flipped = next;
    // Flips one bit near the end, so the size stays right and only the checksum can tell.
    flipped[next.size() - 3] ^= 0x20;
    std::string longer = next;
    longer[0] = static_cast<char>(longer[0] + 1);
    struct {
        const char* what;
        std::string tail;
    } const cases[] = {
        {"a length cut short", next.substr(0, 3)},
        {"a checksum cut short", next.substr(0, 6)},
        {"a body cut short", next.substr(0, next.size() - 1)},
        {"a byte changed", flipped},
        {"a length longer than the rest", longer},
        {"zeros, as a crash may leave", std::string(16, '\0')},
    };
    for (const auto& c : cases) {
        // A whole change follows the damage, yet it is not read: decoding stops at the first
        // change that fails, because nothing after it has a known start. So torn_bytes counts the
        // tail and that last change together.
        const pending_file_contents read = decode_pending(whole + c.tail + whole);
        ASSERT_EQ(read.changes.size(), 1u) << c.what;
        EXPECT_EQ(read.changes[0], sample(1)) << c.what;
        EXPECT_EQ(read.torn_bytes, c.tail.size() + whole.size()) << c.what;
    }
}

}  // namespace
