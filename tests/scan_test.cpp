/*
 * Runs check_files() against a temporary bed and compares what it prints, what it renames and
 * which programs it calls with what is expected. A test drops description texts into toflash,
 * builds a daemon_state, then scans, usually through scan(), which also waits for the background
 * playbooks. That one daemon_state is passed to each scan of a test, since it holds what has been
 * reported, refused or left waiting. File times, PATH, the node list and the supply of descriptors
 * are changed between scans to reach the rarer paths. Output capture is process-wide, so each
 * capture is taken back before the next one of the same stream begins.
 */
#include "daemon/scan.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/instance_lock.hpp"
#include "exhausted_descriptors.hpp"
#include "fixture.hpp"
#include "runs/fan_out.hpp"

using namespace expdeployd;
using testing_support::fake_bed;

namespace {

namespace fs = std::filesystem;

// A complete description dated in the past, so that it is due at once. It ends in a line break,
// which lets tests append further keys to it, as in due(12) + "note: edited\n".
std::string due(int id, const std::string& name = "n") {
    return "exp_id: " + std::to_string(id) + "\nname: " + name +
           "\ndate: 2000-01-01T00:00\ntime: 00:01\narch: x86\ndir: d\nnodes: [l@h1]\n";
}

// Dated 2999, so a scan finds it waiting. It has no nodes line, unlike due().
std::string future(int id) {
    return "exp_id: " + std::to_string(id) + "\nname: later\ndate: 2999-01-01T00:00\ntime: 00:01\narch: x86\ndir: d\n";
}

// The two streams of one scan: out is standard output as written, err is what errors_only() leaves
// of standard error.
struct scan_output {
    std::string out;
    std::string err;
};

// One scan, with what it wrote, after its background commands have ended.
// How the playbooks ended is reported as they end, outside what is returned.
scan_output scan(daemon_state& memory, const fake_bed& bed) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    check_files(memory, bed.settings());
    scan_output output;
    // Both captures are taken back before await_background(), so lines written while the playbooks
    // end cannot mix with those of the scan itself.
    output.out = testing::internal::GetCapturedStdout();
    output.err = testing_support::errors_only(testing::internal::GetCapturedStderr());
    testing_support::await_background(memory);
    return output;
}

// The exact line a deployment writes to standard output, so tests can compare whole outputs: an
// extra or repeated start makes them differ.
std::string started(int id, const std::string& name = "n") {
    return "Starting deployment of \"[" + std::to_string(id) + "] " + name + "\" ...\n";
}

bool in_drop(const fake_bed& bed, const std::string& name) { return fs::exists(bed.root() / "toflash" / name); }

TEST(CheckFiles, DeploysDueDescriptionsAndMarksThemStarted) {
    fake_bed bed;
    bed.drop("exp12", due(12));
    bed.drop("later", future(13));
    daemon_state memory(bed.settings());
    EXPECT_EQ(scan(memory, bed).out, started(12));
    EXPECT_FALSE(in_drop(bed, "exp12"));
    EXPECT_EQ(testing_support::read_whole(bed.root() / "toflash/exp12.started"), due(12));
    EXPECT_TRUE(in_drop(bed, "later")) << "a future description keeps its name";

    const scan_output second = scan(memory, bed);
    EXPECT_EQ(second.out, "") << "nothing is deployed twice";
    EXPECT_TRUE(in_drop(bed, "later"));
}

TEST(CheckFiles, TakesEveryRegularFileWithoutTheStartedMark) {
    fake_bed bed;
    const fs::path drop = bed.root() / "toflash";
    // The mark counts only at the very end of a name. "a.started.txt" is nevertheless left alone,
    // and the size check below proves that neither it nor "b.started" is deployed.
    bed.drop("a.started.txt", due(1));
    bed.drop("b.started", due(2));
    bed.drop(".hidden", due(3));
    bed.drop("notes", due(4));
    fs::create_directory(drop / "sub");
    testing_support::write_file(drop / "sub/inner", due(5));
    testing_support::write_file(bed.root() / "elsewhere", due(6));
    // The link points to a valid, due description outside the drop folder. If links were followed,
    // id 6 would be started.
    fs::create_symlink(bed.root() / "elsewhere", drop / "link");
    daemon_state memory(bed.settings());
    const std::string out = scan(memory, bed).out;
    // The listing order is not fixed, so the output is not compared as one string. Its size must
    // be that of the two expected lines, and each must be found in it, which together leaves no
    // room for a third.
    EXPECT_EQ(out.size(), started(3).size() + started(4).size());
    EXPECT_NE(out.find(started(3)), std::string::npos);
    EXPECT_NE(out.find(started(4)), std::string::npos);
    EXPECT_TRUE(in_drop(bed, ".hidden.started"));
    EXPECT_TRUE(in_drop(bed, "notes.started"));
    EXPECT_TRUE(in_drop(bed, "a.started.txt"));
    EXPECT_TRUE(in_drop(bed, "link"));
    EXPECT_TRUE(in_drop(bed, "sub/inner"));
}

TEST(CheckFiles, SkipsEditorsFilesAndReportsEachOnce) {
    fake_bed bed;
    const char* leftovers[] = {"exp12~", "#exp12#", ".exp12.swp", ".exp12.swo", ".exp12.swx"};
    for (const char* name : leftovers) bed.drop(name, due(12));
    daemon_state memory(bed.settings());
    const scan_output first = scan(memory, bed);
    EXPECT_EQ(first.out, "");
    for (const char* name : leftovers) {
        EXPECT_NE(first.err.find(std::string("expdeployd: ./toflash/") + name +
                                 ": an editor's file, not a description; skipped\n"),
                  std::string::npos)
            << name;
        EXPECT_TRUE(in_drop(bed, name));
    }
    // One line for each of the five names and nothing besides, although each file holds a due
    // description.
    EXPECT_EQ(std::count(first.err.begin(), first.err.end(), '\n'), 5);
    EXPECT_EQ(scan(memory, bed).err, "");
    EXPECT_TRUE(bed.calls().empty());
}

// Sets a file's modification time, seconds from now.
void set_mtime(const fs::path& path, int seconds_from_now) {
    // The first entry is the access time and the second the modification time; both get the same
    // value. A failed assertion leaves only this helper, and the calling test goes on.
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec += seconds_from_now;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(CheckFiles, ReadsADescriptionOnlyOnceItHasSettled) {
    fake_bed bed;
    deploy_settings settings = bed.settings();
    // Only this copy of the settings has the settle time, so check_files() is called directly
    // here: scan() would pass bed.settings() instead.
    settings.settle_seconds = 5;
    const fs::path drop = bed.root() / "toflash";
    bed.drop("fresh", due(1));
    bed.drop("moved", due(2));
    set_mtime(drop / "moved", -3600);
    bed.drop("ahead", due(3));
    set_mtime(drop / "ahead", 3600);
    // Cut off in the middle, as a file still being written would be. Were it read now, it would be
    // reported as refused, which the empty standard error below rules out.
    bed.drop("half", "exp_id: 4\nname: half");
    daemon_state memory(bed.settings());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    check_files(memory, settings);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "what has not settled is not reported";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), started(2)) << "a file moved in keeps its old time";

    // Exactly the settle time of 5 seconds, so the limit itself counts as settled. Time that
    // passes before the scan only makes the file older.
    set_mtime(drop / "fresh", -5);
    // Still one second ahead when set, and a new time as well, so the file does not count as
    // unchanged since the first scan.
    set_mtime(drop / "ahead", 1);
    testing::internal::CaptureStdout();
    check_files(memory, settings);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), started(1));
    EXPECT_TRUE(in_drop(bed, "ahead")) << "a time ahead of the clock has not settled";
    EXPECT_TRUE(in_drop(bed, "half"));
}

TEST(CheckFiles, DoesNotReadARefusedDescriptionAgainUntilItChanges) {
    fake_bed bed;
    const fs::path path = bed.root() / "toflash/broken";
    std::string broken = due(7);
    // Both words are five bytes long, so the size stays the same when the key is mended below.
    // Without a time key the description is refused.
    broken.replace(broken.find("time:"), 5, "tyme:");
    bed.drop("broken", broken);
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    daemon_state memory(bed.settings());
    EXPECT_NE(scan(memory, bed).err.find("refused, not deployed: missing time"), std::string::npos);
    const scan_output unchanged = scan(memory, bed);
    EXPECT_EQ(unchanged.out + unchanged.err, "");
    // Mended in place to the same size, with its old modification time put
    // back: its change time still tells, and it is read again.
    {
        // Opening for both reading and writing does not truncate, so the five bytes are replaced
        // within the same file and the rest stays as it was.
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(broken.find("tyme:")));
        file.write("time:", 5);
    }
    // Access and modification time can be set back this way, but not the change time, which
    // utimensat() itself moves to the present.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_EQ(scan(memory, bed).out, started(7));
}

// An entry name or a value holding a line break or a terminal sequence
// cannot add a line to the daemon's output nor colour it.
TEST(CheckFiles, NamesAndValuesCannotForgeOrColourALine) {
    fake_bed bed;
    const std::string forged = "\nStarting deployment of \"[35999] forged\" ...";
    // The text lacks most keys, so it is refused, and the refusal is what brings the forged entry
    // name into the output.
    bed.drop("a" + forged, "exp_id: 1\n");
    // A value ends at its line break, but a carriage return or a line
    // separator can still move a terminal or a log viewer to a new line.
    bed.drop("b", due(2, "blink\x1b[31m\r\xe2\x80\xa8\xc2\x85[35999] forged"));
    daemon_state memory(bed.settings());
    const scan_output output = scan(memory, bed);
    // Each unprintable byte is written as \x and two capital hex digits. A character of several
    // bytes is escaped byte by byte, so the three-byte one becomes three escapes, while the
    // printable "[31m" stays as harmless text.
    EXPECT_EQ(output.out,
              "Starting deployment of \"[2] blink\\x1B[31m\\x0D\\xE2\\x80\\xA8\\xC2\\x85[35999] forged\" ...\n");
    EXPECT_EQ(output.err.rfind("expdeployd: ./toflash/a\\x0AStarting deployment of \"[35999] forged\" ...: refused", 0),
              0u)
        << output.err;
    // Counting line breaks shows that the one in the entry name did not come through: only the
    // break ending the report is left.
    EXPECT_EQ(std::count(output.err.begin(), output.err.end(), '\n'), 1) << output.err;
}

TEST(CheckFiles, RefusesADescriptionLargerThan4MiBOnce) {
    fake_bed bed;
    // The description is complete and due, and the line breaks after it add no keys, so size alone
    // is the ground for refusal. The file exceeds the limit by the length of due(3).
    bed.drop("huge", due(3) + std::string(MAX_DESCRIPTION_BYTES, '\n'));
    daemon_state memory(bed.settings());
    EXPECT_EQ(scan(memory, bed).err, "expdeployd: ./toflash/huge: refused, not deployed: larger than 4 MiB\n");
    EXPECT_EQ(scan(memory, bed).err, "");
    EXPECT_TRUE(bed.calls().empty());
}

TEST(CheckFiles, DeploysSeveralInListingOrder) {
    fake_bed bed;
    // The ids stay below 10 because the expected text takes the id from the single character after
    // "exp", at index 3 of the entry name.
    for (int id = 1; id <= 5; ++id) bed.drop("exp" + std::to_string(id), due(id));
    std::string expected;
    // The test lists the folder itself, as readdir() promises no sorted order. It does so before
    // the scan, since the scan renames the files.
    DIR* listing = opendir((bed.root() / "toflash").c_str());
    while (const dirent* entry = readdir(listing))
        if (entry->d_type == DT_REG) expected += started(entry->d_name[3] - '0');
    closedir(listing);
    daemon_state memory(bed.settings());
    EXPECT_EQ(scan(memory, bed).out, expected);
}

TEST(CheckFiles, StartedNameReplacesAnOlderFileOfThatName) {
    fake_bed bed;
    bed.drop("exp12", due(12));
    bed.drop("exp12.started", "old");
    daemon_state memory(bed.settings());
    scan(memory, bed);
    EXPECT_EQ(testing_support::read_whole(bed.root() / "toflash/exp12.started"), due(12));
}

TEST(CheckFiles, LongNamesUpToWhatTheStartedNameAllows) {
    fake_bed bed;
    // The suffix ".started" takes 8 bytes and Linux allows 255 in a file name. 247 + 8 = 255 just
    // fits, while 248 + 8 = 256 does not, so the last file is refused before anything is deployed
    // that could not be marked.
    const std::string name117(117, 'a'), name247(247, 'b'), name248(248, 'c');
    bed.drop(name117, due(1));
    bed.drop(name247, due(2));
    bed.drop(name248, due(3));
    daemon_state memory(bed.settings());
    const scan_output first = scan(memory, bed);
    EXPECT_TRUE(in_drop(bed, name117 + ".started"));
    EXPECT_TRUE(in_drop(bed, name247 + ".started"));
    EXPECT_TRUE(in_drop(bed, name248));
    EXPECT_EQ(first.err, "expdeployd: ./toflash/" + name248 +
                             ": refused, not deployed: its name is longer than 247 bytes, so it could not be "
                             "marked started\n");
    EXPECT_EQ(scan(memory, bed).err, "") << "reported once";
}

TEST(CheckFiles, ReportsARefusedDescriptionOnceUntilItChanges) {
    fake_bed bed;
    bed.drop("broken", "exp_id: 4\nnodes: [l@h1]\n");
    daemon_state memory(bed.settings());
    const std::string report =
        "expdeployd: ./toflash/broken: refused, not deployed: missing date, time, name, dir, arch\n";
    EXPECT_EQ(scan(memory, bed).err, report);
    EXPECT_EQ(scan(memory, bed).err, "");
    // Still refused, but now with a name: the changed file is read again, and the new report no
    // longer lists name as missing.
    bed.drop("broken", "exp_id: 4\nname: x\nnodes: [l@h1]\n");
    EXPECT_EQ(scan(memory, bed).err,
              "expdeployd: ./toflash/broken: refused, not deployed: missing date, time, dir, arch\n");
    EXPECT_TRUE(in_drop(bed, "broken"));

    // Once gone, a file of the same name is news again.
    fs::remove(bed.root() / "toflash/broken");
    // This scan has to see the folder without the file, so that the daemon forgets the name. The
    // file dropped next has the same text as the first one, and its report must come again in
    // full.
    scan(memory, bed);
    bed.drop("broken", "exp_id: 4\nnodes: [l@h1]\n");
    EXPECT_EQ(scan(memory, bed).err, report);

    bed.drop("broken", due(4));
    EXPECT_EQ(scan(memory, bed).out, started(4)) << "mended, it is deployed";
}

TEST(CheckFiles, InventoryFailureIsReportedOncePerVersionAndTriedAgain) {
    fake_bed bed;
    bed.drop("exp12", due(12));
    // Takes away the folder the inventory is written to. The description itself is in order, so
    // this failure is the machine's and not the file's.
    fs::remove(bed.root() / "ansible");
    daemon_state memory(bed.settings());
    const scan_output first = scan(memory, bed);
    EXPECT_EQ(first.out, "");
    EXPECT_NE(first.err.find("cannot write inventory"), std::string::npos);
    const scan_output second = scan(memory, bed);
    EXPECT_EQ(second.out + second.err, "");
    EXPECT_TRUE(bed.calls().empty());
    EXPECT_TRUE(in_drop(bed, "exp12"));

    // A changed description is a new version, so the same failure is reported a second time.
    bed.drop("exp12", due(12) + "note: edited\n");
    EXPECT_NE(scan(memory, bed).err.find("cannot write inventory"), std::string::npos);

    // Only the folder comes back; the description is not touched. That it is deployed now shows
    // that a failure of this kind does not bar the file until it is edited, as a refusal would.
    fs::create_directory(bed.root() / "ansible");
    EXPECT_EQ(scan(memory, bed).out, started(12));
    EXPECT_TRUE(in_drop(bed, "exp12.started"));
}

TEST(CheckFiles, DescriptionReplacedDuringItsDeploymentIsNotMarkedButReadAgain) {
    fake_bed bed;
    const std::string second = due(12, "second");
    // A compile step that puts a new version in place, as `mv new exp12` would.
    testing_support::write_file(bed.root() / "second", second);
    fs::create_directory(bed.root() / "bin");
    testing_support::write_file(bed.root() / "bin/docker", "#!/bin/sh\nmv second toflash/exp12\n");
    fs::permissions(bed.root() / "bin/docker", fs::perms(0755));
    // Copied into a string, because setenv() may make the pointer from getenv() useless. The old
    // value is needed twice: behind the new folder, so that sh and mv are still found, and to
    // restore it afterwards.
    const std::string path = std::getenv("PATH");
    setenv("PATH", ((bed.root() / "bin").string() + ":" + path).c_str(), 1);
    bed.drop("exp12", due(12, "first") + "arch: arm\nfile: f.c\n");
    daemon_state memory(bed.settings());
    const scan_output first = scan(memory, bed);
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(first.out, started(12, "first"));
    EXPECT_EQ(first.err, "expdeployd: ./toflash/exp12: the description changed during its deployment; "
                         "not marked started, its new version is read at the next scan\n");
    EXPECT_EQ(testing_support::read_whole(bed.root() / "toflash/exp12"), second);
    EXPECT_FALSE(in_drop(bed, "exp12.started"));

    // The second version is x86 and needs no compile, so nothing replaces it this time and it is
    // marked started.
    EXPECT_EQ(scan(memory, bed).out, started(12, "second"));
    EXPECT_EQ(testing_support::read_whole(bed.root() / "toflash/exp12.started"), second);
}

// One scan, with what it wrote, leaving its background commands running.
scan_output scan_leaving_playbooks(daemon_state& memory, const fake_bed& bed) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    check_files(memory, bed.settings());
    scan_output output;
    output.out = testing::internal::GetCapturedStdout();
    output.err = testing_support::errors_only(testing::internal::GetCapturedStderr());
    return output;
}

// Ends the one sleeping stand-in playbook and waits until the runner's child
// has ended, leaving it to the next scan to collect.
void end_playbook(const fake_bed& bed) {
    bool ended = false;
    // Up to 1000 rounds of 10 ms, about ten seconds, as the playbook may not have written its file
    // into log yet when this is called.
    for (int tries = 0; !ended && tries < 1000; ++tries, std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
        for (const auto& entry : fs::directory_iterator(bed.root() / "log")) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("playbook.", 0) != 0) continue;
            // The file is named "playbook." and then the process id; the prefix is 9 characters
            // long, so substr(9) is the id.
            kill(std::stoi(name.substr(9)), SIGTERM);
            // Without this, the next call would find the old file again and signal a process that
            // has already ended.
            fs::remove(entry.path());
            ended = true;
        }
    }
    // Blocks until some child has ended. WNOWAIT leaves that child waitable, so the daemon's own
    // code can still collect its status; an ordinary wait here would take it away.
    siginfo_t info;
    waitid(P_ALL, 0, &info, WEXITED | WNOWAIT);
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // The search resumes one character after each match, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST(CheckFiles, OneIdAtATimeWhileItsPlaybookRuns) {
    fake_bed bed;
    setenv("FAKE_PLAYBOOK_SLEEP", "30", 1);
    // Three spellings of one id; which comes first is the listing's choice.
    bed.drop("a", due(35005, "a"));
    // Swaps the first line of due(1, "b") for another spelling of the id. "exp_id: 1" is 9
    // characters, so the line break is at index 9 and substr(10) starts at "name: b". The leading
    // zero must not be read as octal, nor make this a different id.
    bed.drop("b", "exp_id: 035005\n" + due(1, "b").substr(due(1, "b").find('\n') + 1));
    bed.drop("c", "exp_id: +35005\n" + due(1, "c").substr(due(1, "c").find('\n') + 1));
    daemon_state memory(bed.settings());
    const scan_output first = scan_leaving_playbooks(memory, bed);
    ASSERT_EQ(count_of(first.out, "Starting deployment of \"[35005] "), 1u) << first.out;
    // The names are one letter long, so the character after "] " in the start line tells which of
    // the three came first.
    const std::string running(1, first.out.at(first.out.find("] ") + 2));
    for (const std::string name : {"a", "b", "c"}) {
        if (name == running) continue;
        EXPECT_EQ(count_of(first.err, "expdeployd: experiment 35005 (" + name +
                                          "): waits until the playbook of experiment 35005 (" + running +
                                          ") has ended; it is deployed at the first scan after that\n"),
                  1u)
            << first.err;
    }

    const scan_output again = scan_leaving_playbooks(memory, bed);
    EXPECT_EQ(again.out + again.err, "") << "reported once, and still waiting";

    // Each ended playbook lets exactly one of the waiting descriptions go. The one still left
    // after the second start now waits for a different playbook, yet that is not reported again.
    for (int deployed = 2; deployed <= 3; ++deployed) {
        end_playbook(bed);
        const scan_output next = scan_leaving_playbooks(memory, bed);
        EXPECT_EQ(count_of(next.out, "Starting deployment of \"[35005] "), 1u) << next.out;
        EXPECT_EQ(count_of(next.err, "waits"), 0u) << next.err;
    }
    end_playbook(bed);
    unsetenv("FAKE_PLAYBOOK_SLEEP");
    // The last playbook has ended and no description is left, so this scan only clears up. The
    // three calls counted below are one for each file.
    EXPECT_EQ(scan(memory, bed).out, "");
    const auto calls = bed.calls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& call) { return call.program == "ansible-playbook"; }), 3);
    for (const std::string name : {"a", "b", "c"}) EXPECT_TRUE(in_drop(bed, name + ".started")) << name;
}

// The listing reads a copy of the locked folder's descriptor: with none left
// to copy it into, the folder is still there, and the daemon goes on.
TEST(CheckFiles, NoDescriptorLeftIsNoMissingDropFolder) {
    fake_bed bed;
    bed.drop("exp12", due(12));
    const deploy_settings settings = bed.settings();
    daemon_state memory(settings);
    // The drop folder is held locked here, so the listing works from this descriptor rather than
    // from the path.
    memory.drop.folder = lock_drop_dir(settings.drop_dir);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        // The inner block gives the descriptors back before the captured output is read. Starting
        // a capture and reading it both open files, so neither could be done while none is left.
        const testing_support::exhausted_descriptors none;
        check_files(memory, settings);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "nothing can be deployed without descriptors";
    const std::string listed = testing::internal::GetCapturedStderr();
    // The error names the file, which proves that the folder was listed and that only opening the
    // description failed.
    EXPECT_NE(listed.find("cannot open description ./toflash/exp12: Too many open files; skipped"), std::string::npos)
        << "its spare descriptor lists the folder: " << listed;

    // With that one gone too, nothing is listed; said once.
    memory.drop.listing_spare.give_up();
    testing::internal::CaptureStderr();
    {
        const testing_support::exhausted_descriptors none;
        check_files(memory, settings);
        check_files(memory, settings);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "expdeployd: ./toflash/: cannot list the drop folder now: Too many open files; the next scan tries again\n");
    // Neither failure counted against the description: it was not changed, and it is deployed as
    // soon as descriptors are available again.
    const scan_output next = scan(memory, bed);
    EXPECT_EQ(next.out, started(12)) << "the next scan deploys it";
    EXPECT_EQ(next.err, "expdeployd: ./toflash/: listed again\n");
}

TEST(CheckFiles, EmptyFolderDoesNothing) {
    fake_bed bed;
    daemon_state memory(bed.settings());
    const scan_output output = scan(memory, bed);
    EXPECT_EQ(output.out + output.err, "");
    EXPECT_TRUE(bed.calls().empty());
}

}  // namespace

namespace {

// Saved in place during its deployment (the same inode, as an editor that
// writes over the file does): not marked started, and the new text is read
// at the next scan.
TEST(CheckFiles, ADescriptionSavedInPlaceDuringItsDeploymentIsReadAgain) {
    fake_bed bed;
    // Also an arm description, so its own deployment at the second scan has a compile step as
    // well.
    const std::string second = due(12, "second") + "arch: arm\nfile: f.c\n";
    testing_support::write_file(bed.root() / "second", second);
    fs::create_directory(bed.root() / "bin");
    // The compile writes over the description, keeping its inode, then gives it a new time.
    testing_support::write_file(bed.root() / "bin/docker",
                                "#!/bin/sh\n[ \"$1\" = run ] || exit 0\ncat second > toflash/exp12\n"
                                "touch -d '1 minute ago' toflash/exp12\n");
    fs::permissions(bed.root() / "bin/docker", fs::perms(0755));
    const std::string path = std::getenv("PATH");
    setenv("PATH", ((bed.root() / "bin").string() + ":" + path).c_str(), 1);
    bed.drop("exp12", due(12, "first") + "arch: arm\nfile: f.c\n");
    struct stat before {};
    ASSERT_EQ(stat((bed.root() / "toflash/exp12").c_str(), &before), 0);
    daemon_state memory(bed.settings());
    const scan_output first = scan(memory, bed);
    setenv("PATH", path.c_str(), 1);
    struct stat after {};
    ASSERT_EQ(stat((bed.root() / "toflash/exp12").c_str(), &after), 0);
    ASSERT_EQ(before.st_ino, after.st_ino) << "saved in place";
    EXPECT_EQ(first.out, started(12, "first"));
    EXPECT_EQ(first.err, "expdeployd: ./toflash/exp12: the description changed during its deployment; "
                         "not marked started, its new version is read at the next scan\n");
    EXPECT_FALSE(in_drop(bed, "exp12.started"));
    testing_support::write_file(bed.root() / "files/d/out.bin", "built");
    EXPECT_EQ(scan(memory, bed).out, started(12, "second"));
}

// A modification time ahead of the clock (a copy from a machine whose clock
// runs ahead, or dated 2100) settles once the daemon has seen the file
// unchanged for the settle time by its own clock.
TEST(CheckFiles, AFileDatedAheadOfTheClockSettlesAfterTheSettleTimeUnchanged) {
    fake_bed bed;
    deploy_settings settings = bed.settings();
    // Short, so that the test can wait it out in real time; the pause of 1100 ms below leaves a
    // tenth of a second to spare.
    settings.settle_seconds = 1;
    bed.drop("ahead", due(21));
    const timespec times[2] = {{4102444800, 0}, {4102444800, 0}};  // 2100-01-01
    ASSERT_EQ(utimensat(AT_FDCWD, (bed.root() / "toflash/ahead").c_str(), times, 0), 0);
    daemon_state memory(settings);
    testing::internal::CaptureStdout();
    // This first look starts the daemon's own count for the file. By its modification time alone
    // it would not settle before 2100.
    check_files(memory, settings);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "first seen now: settling";
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    testing::internal::CaptureStdout();
    check_files(memory, settings);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), started(21));
    // check_files() was called directly, so the playbook it started has to be awaited here, before
    // the bed goes away.
    testing_support::await_background(memory);
}

}  // namespace

namespace {

// With a node list, a due description on a host it does not name is refused
// once, before any push; a waiting one is not looked at yet. A change of the
// list reads it again; without a list every host goes, as before.
TEST(CheckFiles, RefusesADueDescriptionOnAHostOutsideTheNodeList) {
    fake_bed bed;
    const std::string list = (bed.root() / "nodes").string();
    testing_support::write_file(list, "# the bed\nh1 kind=pi4\nh2\nh3 rack\n");
    // h9 and H9. are the same host, as case and a final dot make no difference, so the refusal
    // names it once, in its first spelling. NOD1 is reported as written, and h1 is in the list.
    bed.drop("exp5", "exp_id: 5\nname: n\ndate: 2000-01-01T00:00\ntime: 00:01\narch: x86\ndir: d\n"
                     "nodes: [l@h1, l@h9, l@H9., l@NOD1]\n");
    // Its host is not in the list either, but it is not due: it must count as waiting and draw no
    // report.
    bed.drop("exp6", "exp_id: 6\nname: n\ndate: 2999-01-01T00:00\ntime: 00:01\narch: x86\ndir: d\nnodes: [l@h9]\n");
    daemon_state memory(bed.settings());
    const std::string refused = "expdeployd: ./toflash/exp5: refused, not deployed: host \"h9\" is not a node of this "
                                "bed (not in the node list " + list + "); host \"NOD1\" is not a node of this bed (not "
                                "in the node list " + list + ")\n";
    scan_output first = scan(memory, bed);
    EXPECT_EQ(first.out, "");
    // The fourth line is dropped whole because of its bad attribute, so h3 is no node, and h1 and
    // h2 make the 2 that are reported. The remarks about the list come before the refusal that
    // rests on it.
    EXPECT_EQ(first.err, "expdeployd: " + list + ":4: \"rack\" is no key=value attribute; the line is left out\n"
                         "expdeployd: the node list " + list + " names 2 nodes; a due experiment on any other host is "
                         "refused\n" + refused);
    EXPECT_TRUE(bed.calls().empty()) << "nothing is pushed";
    EXPECT_TRUE(in_drop(bed, "exp5") && in_drop(bed, "exp6"));
    EXPECT_EQ(memory.scan.queue.refused, 1);
    EXPECT_EQ(memory.scan.queue.waiting, 1);
    EXPECT_EQ(scan(memory, bed).err, "") << "reported once";

    // The same list again, rewritten: the refusal stands, and is said again.
    testing_support::write_file(list, "h1\nh2\nh9\n");
    first = scan(memory, bed);
    // h9 is listed now, so only NOD1 is left to object to. exp5 itself was not touched; the
    // changed list alone caused it to be checked again.
    EXPECT_EQ(first.err, "expdeployd: the node list " + list + " names 3 nodes; a due experiment on any other host is "
                         "refused\nexpdeployd: ./toflash/exp5: refused, not deployed: host \"NOD1\" is not a node of "
                         "this bed (not in the node list " + list + ")\n");
    EXPECT_EQ(first.out, "");

    fs::remove(list);
    first = scan(memory, bed);
    EXPECT_EQ(first.err, "expdeployd: the node list " + list + " is gone; hosts are no longer checked against a list\n");
    // Only exp5 starts. exp6 may go to any host now too, but its date still holds it back.
    EXPECT_EQ(first.out, started(5)) << "without a list, every host goes";
}

}  // namespace
