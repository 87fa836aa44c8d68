/*
 * Checks that journal_stream_names accepts a device:inode value, the form systemd gives
 * JOURNAL_STREAM, when both decimal numbers match and nothing else surrounds them.
 */
#include "base/journal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using expdeployd::journal_stream_names;

TEST(JournalStream, NamesTheFileOnlyWhenDeviceAndInodeBothMatch) {
    const std::vector<std::pair<std::string, bool>> rows = {
        {"8:1234", true},          {"8:1235", false},   {"9:1234", false},  {"8:1234 ", false},
        {"8:1234:0", false},       {"8:", false},       {":1234", false},   {"", false},
        {"0x8:1234", false},       {"-8:1234", false},  {"81234", false},   {"8:+1234", false},
        {"8:99999999999999999999", false},
    };
    for (const auto& [value, names] : rows) EXPECT_EQ(journal_stream_names(value, 8, 1234), names) << value;
    // The largest 64-bit inode must still be read, while the longer number above is refused.
    EXPECT_TRUE(journal_stream_names("66306:18446744073709551615", 66306, static_cast<ino_t>(-1)));
}

}  // namespace
