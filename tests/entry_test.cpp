#include "watcher/entry.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace expdeployd;

namespace {

TEST(EditorFile, BackupsAutoSavesAndSwapFiles) {
    for (const char* name : {"exp12~", "~", "#exp12#", "##", ".exp12.swp", ".exp12.swo", ".exp12.swx", ".swp"})
        EXPECT_TRUE(is_editor_file(name)) << name;
    for (const char* name : {"exp12", "#", "#exp12", "exp12#", "~exp12", "exp12.swp", ".hidden", ".exp12.swpx",
                             ".exp12.sw", "exp~12", ".#exp12"})
        EXPECT_FALSE(is_editor_file(name)) << name;
}

struct settle_case {
    timespec mtime;
    bool settled;
};

TEST(Settled, OnceTheModificationTimeLiesFarEnoughBehind) {
    const timespec now{1'700'000'000, 500'000'000};
    const settle_case cases[] = {
        {{1'700'000'000, 500'000'000}, false},                    // just written
        {{1'699'999'995, 500'000'001}, false},                    // a nanosecond short of 5 s
        {{1'699'999'995, 500'000'000}, true},                     // exactly 5 s
        {{1'699'999'995, 0}, true},
        {{1'000'000'000, 0}, true},                               // moved in with its old times
        {{1'700'000'001, 0}, false},                              // ahead of the clock
        {{1'700'003'600, 0}, false},
        {{std::numeric_limits<std::time_t>::max(), 999'999'999}, false},
        {{std::numeric_limits<std::time_t>::min(), 0}, true},
    };
    for (const settle_case& c : cases)
        EXPECT_EQ(has_settled(c.mtime, now, 5), c.settled) << c.mtime.tv_sec << "." << c.mtime.tv_nsec;
    EXPECT_TRUE(has_settled(now, now, 0)) << "no settle time: read at once";
    EXPECT_FALSE(has_settled({now.tv_sec + 1, 0}, now, 0)) << "ahead of the clock even then";
}

}  // namespace
