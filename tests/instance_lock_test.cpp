/*
 * Tests how daemons keep out of each other's folders with flock. The first two tests hand plain
 * values to the code that finds a lock's holder in the text of /proc/locks and to the code that
 * words the refusal, so no lock is taken there. The other two take real locks in scratch folders:
 * one locks the owner file twice within this process, the other forks a child that holds the drop
 * folder under another uid. An flock belongs to an open file description, so a second open
 * competes with the first even in one process.
 */
#include "base/instance_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace {

using expdeployd::flock_holder;

TEST(FlockHolder, FindsTheHolderOfTheFolderInProcLocks) {
    // The waiter, 301, stands before the granted lock, 400, on the same 08:02:4242, so a search
    // that stops at the first FLOCK line naming the file would return the wrong pid. Inode 4242
    // also appears on device 00:2f, so the inode alone does not identify the file.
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
        // Empty when no granted flock matches, as for inode 7, which no line names, or for 2:8,
        // which is 8:2 with major and minor swapped.
        std::optional<pid_t> holder;
    };
    // A POSIX lock and a waiter on the same file are not the holder; the
    // device is read in hexadecimal.
    for (const row& r : {row{8, 2, 4242, 400}, row{0, 0x2f, 4242, 300}, row{8, 2, 99, 200},
                         row{8, 2, 7, std::nullopt}, row{2, 8, 4242, std::nullopt}})
        EXPECT_EQ(flock_holder(locks, r.major, r.minor, r.inode), r.holder) << r.major << ":" << r.minor << ":" << r.inode;
    EXPECT_EQ(flock_holder("", 8, 2, 4242), std::nullopt);
    // The file field here has no major:minor:inode to read; the line must be passed over, not
    // matched or made an error.
    EXPECT_EQ(flock_holder("1: FLOCK  ADVISORY  WRITE 9 <none>:0 0 EOF\n", 8, 2, 4242), std::nullopt);
}

TEST(HeldFolders, OneLineNamesEachHolderAndEachSettingToChange) {
    using expdeployd::held_folder;
    const held_folder state{"state folder", "/var/lib/expdeployd/", "--state-dir", 4711};
    const held_folder run{"run folder", "/run/expdeployd/", "--run-dir", 4711};
    struct row {
        std::vector<held_folder> held;
        std::string line;
    };
    // The copies differ from the originals in the holder alone, so a change in the expected line
    // comes from the pid: 815 brings in "and another (pid 815)", and no pid drops the parentheses.
    held_folder run_of_another = run;
    run_of_another.holder = 815;
    held_folder state_unknown = state;
    state_unknown.holder.reset();
    // When both folders have the same holder its pid is given once and the folders are joined with
    // "and"; the options to change are joined the same way whether or not the holders differ.
    for (const row& r : {
             row{{state}, "expdeployd: another daemon (pid 4711) uses the state folder /var/lib/expdeployd/: give this "
                          "one its own --state-dir; not started"},
             row{{run}, "expdeployd: another daemon (pid 4711) uses the run folder /run/expdeployd/: give this one its "
                        "own --run-dir; not started"},
             row{{state, run}, "expdeployd: another daemon (pid 4711) uses the state folder /var/lib/expdeployd/ and "
                               "the run folder /run/expdeployd/: give this one its own --state-dir and --run-dir; not "
                               "started"},
             row{{state, run_of_another},
                 "expdeployd: another daemon (pid 4711) uses the state folder /var/lib/expdeployd/ and another (pid "
                 "815) the run folder /run/expdeployd/: give this one its own --state-dir and --run-dir; not started"},
             row{{state_unknown}, "expdeployd: another daemon uses the state folder /var/lib/expdeployd/: give this "
                                  "one its own --state-dir; not started"},
         })
        EXPECT_EQ(expdeployd::held_folders_text(r.held), r.line);
}

// The lock file says who holds it; a lock left by a daemon that ended is
// taken again, its pid written over.
TEST(OwnerLock, TheHolderWritesItsPidAndASecondTakerIsToldIt) {
    using expdeployd::lock_result;
    testing_support::scratch_dir dir;
    expdeployd::owned_fd folder(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Longer than any pid line, so the exact comparison below also shows that no tail of the old
    // text is left after the new pid.
    testing_support::write_file(dir.path() / "expdeployd.lock", "999999999 and more\n");
    expdeployd::owned_fd first, second;
    std::string error;
    std::optional<pid_t> holder;
    ASSERT_EQ(expdeployd::try_lock_owner_file(folder.get(), first, error, holder), lock_result::locked) << error;
    EXPECT_EQ(testing_support::read_whole(dir.path() / "expdeployd.lock"), std::to_string(getpid()) + "\n");
    struct stat st {};
    ASSERT_EQ(stat((dir.path() / "expdeployd.lock").c_str(), &st), 0);
    // The mask takes in the setuid, setgid and sticky bits as well, so the mode must be exactly
    // 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "a user who can open it can hold its flock";
    // Another open of the file is another taker, even in this process.
    EXPECT_EQ(expdeployd::try_lock_owner_file(folder.get(), second, error, holder), lock_result::held);
    EXPECT_EQ(holder, getpid());
    // A refused taker must come away without a descriptor.
    EXPECT_FALSE(second.valid());
    // Closes the descriptor that holds the lock, which releases it; the file stays, with this
    // process's pid still in it.
    first.reset();
    // Still holds the pid from the refused attempt; emptied so that the last check speaks of the
    // next call alone.
    holder.reset();
    EXPECT_EQ(expdeployd::try_lock_owner_file(folder.get(), second, error, holder), lock_result::locked) << error;
    EXPECT_EQ(holder, std::nullopt);
}

// A member may open the drop folder and flock it: that keeps no daemon from
// watching it, as a process of another user's is no daemon.
TEST(DropFolderLock, ALockHeldByAnotherUsersProcessIsNoDaemonsAndStopsNoStart) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a holder as another user";
    testing_support::scratch_dir dir;
    const std::string drop = (dir.path() / "toflash").string();
    ASSERT_EQ(mkdir(drop.c_str(), 0755), 0);
    // The child writes one byte here once it has the lock, so the parent cannot call lock_drop_dir
    // too early.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // Opened after the fork and before root is given up: the lock then belongs to the child
        // alone, and uid 65534 needs no access to the path. The group ids go before the user id,
        // since a process that is no longer root may not change them.
        const int fd = open(drop.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0 ||
            flock(fd, LOCK_EX | LOCK_NB) != 0)
            _exit(1);
        [[maybe_unused]] const ssize_t said = write(ready[1], "x", 1);
        // Keeps the lock until the parent's SIGKILL; _exit on each way out keeps the child from
        // running on into the test program's own code.
        pause();
        _exit(0);
    }
    // With the parent's copy closed, a child that exits without writing gives end of file, so the
    // read below returns 0 and the test fails instead of waiting forever.
    close(ready[1]);
    char got = 0;
    ASSERT_EQ(read(ready[0], &got, 1), 1) << "the holder could not take the lock";
    close(ready[0]);
    testing::internal::CaptureStderr();
    const expdeployd::owned_fd watched = expdeployd::lock_drop_dir(drop);
    const std::string err = testing::internal::GetCapturedStderr();
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    // The folder is still watched, so the descriptor must be valid although the lock was not had.
    EXPECT_TRUE(watched.valid());
    EXPECT_EQ(err, "expdeployd: " + drop + ": its lock is held by pid " + std::to_string(holder) +
                       " of uid 65534, which is no daemon; watched without the lock\n");
}

}  // namespace
