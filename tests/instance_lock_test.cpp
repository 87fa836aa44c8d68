/*
 * Checks that flock_holder finds, in text laid out like Linux's /proc/locks, the pid that holds
 * the flock lock on the file with a given device and inode.
 */
#include "watcher/instance_lock.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using expdeployd::flock_holder;

// Inode 4242 is on two devices, so the inode alone could not tell pid 300 from pid 400. The row
// with 2 and 8 swaps major and minor and must find nothing.
TEST(FlockHolder, FindsTheHolderOfTheFolderInProcLocks) {
    const std::string locks =
        "1: POSIX  ADVISORY  WRITE 100 08:02:4242 0 EOF\n"
        "2: FLOCK  ADVISORY  WRITE 200 08:02:99 0 EOF\n"
        "3: FLOCK  ADVISORY  WRITE 300 00:2f:4242 0 EOF\n"
        "3: -> FLOCK  ADVISORY  WRITE 301 08:02:4242 0 EOF\n"
        "4: FLOCK  ADVISORY  WRITE 400 08:02:4242 0 EOF\n"
        "5: OFDLCK ADVISORY  READ  -1 08:02:4242 0 EOF\n";
    struct row {
        unsigned major, minor;
        ino_t inode;
        std::optional<pid_t> holder;
    };
    // A POSIX lock and a waiter on the same file are not the holder; the
    // device is read in hexadecimal.
    for (const row& r : {row{8, 2, 4242, 400}, row{0, 0x2f, 4242, 300}, row{8, 2, 99, 200},
                         row{8, 2, 7, std::nullopt}, row{2, 8, 4242, std::nullopt}})
        EXPECT_EQ(flock_holder(locks, r.major, r.minor, r.inode), r.holder) << r.major << ":" << r.minor << ":" << r.inode;
    EXPECT_EQ(flock_holder("", 8, 2, 4242), std::nullopt);
    // A device field that is not a pair of numbers gives no holder.
    EXPECT_EQ(flock_holder("1: FLOCK  ADVISORY  WRITE 9 <none>:0 0 EOF\n", 8, 2, 4242), std::nullopt);
}

}  // namespace
