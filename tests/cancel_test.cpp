// Withdraw and stop, by the owner only: who asks is the uid the kernel gave
// the request; a description leaves the queue whole, into withdrawn/, and a
// running experiment is ended as at its booked end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "expcancel/request.hpp"
#include "fixture.hpp"
#include "record/path.hpp"
#include "record/reader.hpp"
#include "watcher/cancel.hpp"
#include "watcher/scan.hpp"

using namespace expdeployd;
using testing_support::fake_bed;
using testing_support::read_whole;

namespace {

namespace fs = std::filesystem;

// Bare uids are enough: chown takes any number, so no such accounts need exist. The refusals
// expected below spell both numbers out, so changing one means changing those texts too.
constexpr uid_t ana = 1201, ben = 1202;

// The date decides what a scan does with the result: a year 2000 date is due at once, a 2999 date
// keeps the description waiting.
std::string description(int id, const std::string& date) {
    return "exp_id: " + std::to_string(id) + "\nname: n" + std::to_string(id) + "\ndate: " + date +
           "\ntime: 01:00\narch: x86\ndir: d\nnodes: [l@h1]\n";
}

// Returns void because ASSERT_EQ leaves by a bare return. A failed chown therefore marks the test
// failed and ends this helper, but the calling test runs on.
void drop_owned(const fake_bed& bed, const std::string& name, const std::string& text, uid_t owner) {
    bed.drop(name, text);
    ASSERT_EQ(chown((bed.root() / "toflash" / name).c_str(), owner, owner), 0) << "the tests run as root";
}

// The asker comes first, the owner second. The last case shows the rule is not symmetric: root may
// cancel for ana, ana may not cancel for root.
TEST(MayCancel, TheOwnerAndRootOnly) {
    EXPECT_TRUE(may_cancel(ana, ana));
    EXPECT_TRUE(may_cancel(0, ana));
    EXPECT_FALSE(may_cancel(ben, ana));
    EXPECT_FALSE(may_cancel(ana, 0));
}

TEST(Cancel, AWaitingDescriptionIsWithdrawnWholeByItsOwnerAndRefusedToOthers) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
    fake_bed bed;
    const deploy_settings settings = bed.settings();
    const std::string text = description(81, "2999-01-01T00:00");
    drop_owned(bed, "later", text, ana);
    daemon_state state(settings);

    // The refusal is tried first, so that the byte comparison after it shows the file untouched
    // before its owner withdraws it.
    EXPECT_EQ(cancel_for(state, settings, "later", ben),
              "refused ./toflash/later: it belongs to uid 1201, not to uid 1202\n");
    EXPECT_EQ(read_whole(bed.root() / "toflash/later"), text) << "nothing changes";

    testing::internal::CaptureStderr();
    EXPECT_EQ(cancel_for(state, settings, "later", ana),
              "withdrawn ./toflash/later: moved to ./toflash/withdrawn/later\n");
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fs::exists(bed.root() / "toflash/later"));
    EXPECT_EQ(read_whole(bed.root() / "toflash/withdrawn/later"), text);

    // A second one of that name does not replace the first.
    drop_owned(bed, "later", text + "\n", ana);
    testing::internal::CaptureStderr();
    // Root asks this time for ana's file, which makes by_uid and owner_uid differ in the record.
    // The name later is already taken in withdrawn/, hence the suffix .1.
    EXPECT_EQ(cancel_for(state, settings, "later", 0),
              "withdrawn ./toflash/later: moved to ./toflash/withdrawn/later.1\n");
    testing::internal::GetCapturedStderr();

    record_reader reader(record_path(settings.state_dir));
    const auto withdrawn = reader.withdrawals();
    // The newest withdrawal comes first: index 0 is root's, index 1 is ana's earlier one. The
    // assertion ends the test before at() could be reached on a missing or shorter list.
    ASSERT_TRUE(withdrawn && withdrawn->size() == 2u);
    EXPECT_EQ(withdrawn->at(1).by_uid, ana);
    EXPECT_EQ(withdrawn->at(1).owner_uid, ana);
    EXPECT_EQ(withdrawn->at(1).exp_id, 81);
    EXPECT_EQ(withdrawn->at(0).by_uid, 0u);

    testing::internal::CaptureStdout();
    check_files(state, settings);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "a withdrawn description is never deployed";
}

TEST(Cancel, ARunningExperimentIsStoppedForItsOwnerByItsEntryOrItsId) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
    fake_bed bed;
    const deploy_settings settings = bed.settings();
    // Long enough that the playbook is still running when it is cancelled; it is set before the
    // scan because the playbook inherits the environment.
    setenv("FAKE_PLAYBOOK_SLEEP", "600", 1);
    drop_owned(bed, "now", description(82, "2000-01-01T00:00"), ana);
    // Same id as the running one but not due, so one request by id 82 has both a run to end and a
    // waiting description to withdraw.
    drop_owned(bed, "again", description(82, "2999-01-01T00:00"), ana);
    daemon_state state(settings);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    check_files(state, settings);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(state.running.count(), 1u);

    // Once started, the entry carries the suffix .started, and the refusal names the experiment
    // instead of the file.
    EXPECT_EQ(cancel_for(state, settings, "now.started", ben),
              "refused experiment 82 (n82): it belongs to uid 1201, not to uid 1202\n");
    // Asking by id gives one answer line for each thing found: first the run, then the waiting
    // description of the same id.
    EXPECT_EQ(cancel_for(state, settings, "82", ana),
              "stopping experiment 82 (n82): its run is ended (SIGTERM, SIGKILL 10 s later)\n"
              "withdrawn ./toflash/again: moved to ./toflash/withdrawn/again\n");
    // This has to come before the wait below: the run is still counted while it is being ended,
    // and a repeated request only reports that.
    EXPECT_EQ(cancel_for(state, settings, "now.started", ana), "stopping experiment 82 (n82): it is ending already\n");
    // The log footer and the recorded end are checked only after this wait, since the run is ended
    // in the background.
    testing_support::await_background(state);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(state.running.count(), 0u);
    EXPECT_NE(read_whole(bed.root() / "logs/exp_82.log").find("==> expdeployd: playbook cancelled by uid 1201: "),
              std::string::npos);
    record_reader reader(record_path(settings.state_dir));
    const auto recorded = reader.deployments();
    // Each operand guards the next dereference: the list, its size, the playbook, then its end.
    ASSERT_TRUE(recorded && recorded->size() == 1u && recorded->at(0).playbook && recorded->at(0).playbook->end);
    EXPECT_EQ(recorded->at(0).playbook->end->how, playbook_end_kind::cancelled);
    EXPECT_EQ(recorded->at(0).playbook->end->cancelled_by, ana);
}

// Root asks throughout, so ownership cannot be what decides. Nothing changes owner either, which
// is why this test does not skip without root. The name 77 is all digits and is looked up as an
// experiment id.
TEST(Cancel, WhatIsNoDescriptionOrNotThereIsNotFound) {
    fake_bed bed;
    const deploy_settings settings = bed.settings();
    bed.drop("notes~", "x");
    daemon_state state(settings);
    EXPECT_EQ(cancel_for(state, settings, "missing", 0), "not found missing\n");
    EXPECT_EQ(cancel_for(state, settings, "notes~", 0), "not found notes~: not a description\n");
    EXPECT_EQ(cancel_for(state, settings, "gone.started", 0), "not found gone.started\n");
    EXPECT_EQ(cancel_for(state, settings, "77", 0), "not found experiment 77\n");
}

// The drop folder is writable by the group: a member who puts a link or a
// folder of their own at withdrawn/ gets nothing moved there.
TEST(Cancel, AWithdrawnFolderThatIsNotTheDaemonsIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
    fake_bed bed;
    const deploy_settings settings = bed.settings();
    fs::create_directory(bed.root() / "elsewhere");
    fs::create_directory_symlink(bed.root() / "elsewhere", bed.root() / "toflash/withdrawn");
    bed.drop("later", description(83, "2999-01-01T00:00"));
    daemon_state state(settings);
    testing::internal::CaptureStderr();
    const std::string answer = cancel_for(state, settings, "later", 0);
    testing::internal::GetCapturedStderr();
    // rfind with position 0 can only match at the start, so this checks the beginning of the
    // answer and leaves the reason after it open.
    EXPECT_EQ(answer.rfind("refused ./toflash/later: cannot open the withdrawn folder", 0), 0u) << answer;
    EXPECT_TRUE(fs::exists(bed.root() / "toflash/later"));
    EXPECT_TRUE(fs::is_empty(bed.root() / "elsewhere"));
}

TEST(ExpcancelAnswer, EachLineByItsFirstWordAndTheExitStatus) {
    const auto lines = expcancel::read_answer(
        "stopping experiment 12 (blink): its run is ended\nwithdrawn ./toflash/a: moved to x\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].what, expcancel::outcome::stopping);
    EXPECT_EQ(lines[0].stopping, 12);
    EXPECT_EQ(lines[1].what, expcancel::outcome::withdrawn);
    // The second argument says whether the stops were seen to end. The same two lines give 0 with
    // true and 1 with false.
    EXPECT_EQ(expcancel::exit_status(lines, true), 0);
    EXPECT_EQ(expcancel::exit_status(lines, false), 1) << "a stop not seen to end";
    EXPECT_EQ(expcancel::exit_status(expcancel::read_answer("refused x: it belongs to ana\n"), true), 1);
    EXPECT_EQ(expcancel::exit_status(expcancel::read_answer("not found 7\n"), true), 1);
    EXPECT_EQ(expcancel::exit_status({}, true), 1);
    // The escape byte comes out as the four visible characters \x1B, so an answer cannot drive the
    // terminal. A plain backslash, as in the next check, stays single.
    EXPECT_EQ(expcancel::shown("a\x1b[2Jb"), "a\\x1B[2Jb");
    EXPECT_EQ(expcancel::shown("plain \\ line"), "plain \\ line");
}

}  // namespace
