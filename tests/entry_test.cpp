/*
 * Checks how an entry is sorted into a class from its name, its file type, its size and the age of
 * its modification time. The first two tests pin down the name patterns of editor files and the
 * settle rule by themselves; the later ones check the classifiers, which give an entry_class. Many
 * entries fit several classes at once, so the tables also fix which class wins. Names, status
 * records and clock values are all built by hand, so the results do not depend on real files or on
 * when the tests run.
 */
#include "experiment/entry.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "base/constants.hpp"

using namespace expdeployd;

namespace {

// A trailing ~ is enough, even alone, but # has to stand at both ends as two characters: "##"
// matches and "#" does not. Swap names need their leading dot. In front of .save there must be
// something, and after it at most one number made of digits: a.save.1 matches, while .save,
// a.save.1x and a.save.1.2 do not. 4913 counts only as the whole name.
TEST(EditorFile, BackupsAutoSavesSwapAndProbeFiles) {
    for (const char* name : {"exp12~", "~", "#exp12#", "##", ".exp12.swp", ".exp12.swo", ".exp12.swx", ".swp",
                             "exp12.save", "a.save", "exp12.save.1", "exp12.save.12", "exp12.txt.save",
                             "4913", ".exp12.kate-swp", ".kate-swp"})
        EXPECT_TRUE(is_editor_file(name)) << name;
    for (const char* name : {"exp12", "#", "#exp12", "exp12#", "~exp12", "exp12.swp", ".hidden", ".exp12.swpx",
                             ".exp12.sw", "exp~12", ".#exp12", "a.saved", "save", ".save", "a.save.", "a.save.1x",
                             "a.save.1.2", "a.save1", "a.sav", "4914", "49130", "04913", "4913~x", "exp12.kate-swp",
                             ".exp12.kate-swpx"})
        EXPECT_FALSE(is_editor_file(name)) << name;
}

struct settle_case {
    timespec mtime;
    bool settled;
};

TEST(Settled, OnceTheModificationTimeLiesFarEnoughBehind) {
    const timespec now{1'700'000'000, 500'000'000};
    // The age is compared to the nanosecond: from 1'699'999'995.500000001 to now is 4.999999999 s,
    // which is too short. The last two rows are the ends of time_t. Taking the smallest value from
    // now would overflow the signed type, so the rule has to hold without that plain subtraction.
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
    // Half a second ahead, as now ends in .5. A wait of zero does not let a future time through.
    EXPECT_FALSE(has_settled({now.tv_sec + 1, 0}, now, 0)) << "ahead of the clock even then";
}

}  // namespace

namespace {

// Fields that are not set here stay zero, so a class can rest on nothing but type, size and
// modification time.
struct stat file_status(mode_t type, off_t size, timespec mtime) {
    struct stat st {};
    st.st_mode = type | 0644;
    st.st_size = size;
    st.st_mtim = mtime;
    return st;
}

// The rows fix the order of the checks. A FIFO named exp12.started is not_regular, so the type
// comes before the name. The .started and editor names win over a fresh time, and .started over an
// excessive size too. Settling comes before name_too_long and too_large, so a fresh file is not
// yet faulted for either.
TEST(EntryClass, EveryClassAsTheDaemonTellsIt) {
    const timespec now{1'700'000'000, 0};
    const timespec old{now.tv_sec - 60, 0};
    const timespec fresh{now.tv_sec - 2, 0};
    const timespec ahead{now.tv_sec + 3600, 0};
    const settle_inputs by_time{now, 5};
    const std::string long_name(MAX_DESCRIPTION_NAME + 1, 'x');
    // Two further times in settle are the daemon's own observation: 100 s to 105 s makes the full
    // 5 s and settles even a file dated an hour ahead, while a start one nanosecond later leaves
    // it settling. Either proof of age is enough by itself.
    struct row {
        std::string name;
        struct stat st;
        settle_inputs settle;
        entry_class kind;
    } rows[] = {
        {"exp12", file_status(S_IFREG, 300, old), by_time, entry_class::description},
        {"exp12", file_status(S_IFDIR, 4096, old), by_time, entry_class::not_regular},
        {"exp12", file_status(S_IFLNK, 10, old), by_time, entry_class::not_regular},
        {"exp12", file_status(S_IFIFO, 0, old), by_time, entry_class::not_regular},
        {"exp12.started", file_status(S_IFIFO, 0, old), by_time, entry_class::not_regular},
        {"exp12.started", file_status(S_IFREG, 300, fresh), by_time, entry_class::started},
        {"exp12.started", file_status(S_IFREG, MAX_DESCRIPTION_BYTES + 1, old), by_time, entry_class::started},
        {"exp12.started.txt", file_status(S_IFREG, 300, old), by_time, entry_class::passed_over},
        {".started", file_status(S_IFREG, 300, old), by_time, entry_class::started},
        {"exp12~", file_status(S_IFREG, 300, fresh), by_time, entry_class::editor_file},
        {"exp12.save.3", file_status(S_IFREG, 300, old), by_time, entry_class::editor_file},
        {"exp12", file_status(S_IFREG, 300, fresh), by_time, entry_class::settling},
        {"exp12", file_status(S_IFREG, 300, ahead), by_time, entry_class::settling},
        {long_name, file_status(S_IFREG, 300, fresh), by_time, entry_class::settling},
        {long_name, file_status(S_IFREG, 300, old), by_time, entry_class::name_too_long},
        {std::string(MAX_DESCRIPTION_NAME, 'x'), file_status(S_IFREG, 300, old), by_time, entry_class::description},
        {"exp12", file_status(S_IFREG, MAX_DESCRIPTION_BYTES + 1, fresh), by_time, entry_class::settling},
        {"exp12", file_status(S_IFREG, MAX_DESCRIPTION_BYTES + 1, old), by_time, entry_class::too_large},
        {"exp12", file_status(S_IFREG, MAX_DESCRIPTION_BYTES, old), by_time, entry_class::description},
        {"exp12", file_status(S_IFREG, 0, old), by_time, entry_class::description},
        // The daemon's memory: seen unchanged for 5 s by its own clock.
        {"exp12", file_status(S_IFREG, 300, ahead), {now, 5, timespec{100, 0}, timespec{105, 0}},
         entry_class::description},
        {"exp12", file_status(S_IFREG, 300, ahead), {now, 5, timespec{100, 1}, timespec{105, 0}},
         entry_class::settling},
        {"exp12", file_status(S_IFREG, 300, fresh), {now, 5, timespec{100, 0}, timespec{101, 0}},
         entry_class::settling},
        {"exp12", file_status(S_IFREG, 300, old), {now, 5, timespec{100, 0}, timespec{100, 0}},
         entry_class::description},  // an old modification time is enough
        {"exp12", file_status(S_IFREG, 300, fresh), {now, 0}, entry_class::description},
    };
    // std::oct stays in force on the stream, hence std::dec before the size. The name is cut to 20
    // characters to keep the overlong ones readable.
    for (const row& r : rows)
        EXPECT_EQ(classify_entry(r.name, r.st, r.settle), r.kind)
            << r.name.substr(0, 20) << " mode " << std::oct << r.st.st_mode << std::dec << " size " << r.st.st_size
            << " mtime " << r.st.st_mtim.tv_sec;
}

// Without a status there is no settling to wait for, so an overlong name is told at once, where
// classify_entry would first call a fresh one settling.
TEST(EntryClass, ByNameAlone) {
    EXPECT_EQ(classify_name("exp12"), entry_class::description);
    EXPECT_EQ(classify_name("exp12.started"), entry_class::started);
    EXPECT_EQ(classify_name("a.started.b"), entry_class::passed_over);
    EXPECT_EQ(classify_name(".exp12.kate-swp"), entry_class::editor_file);
    EXPECT_EQ(classify_name(std::string(MAX_DESCRIPTION_NAME + 1, 'x')), entry_class::name_too_long);
}

}  // namespace
