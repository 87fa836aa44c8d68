// Withdraw and stop, by the owner only: who asks is the uid the kernel gave
// the request; a description leaves the queue whole, into the state
// folder's withdrawn/, and a running experiment is ended as at its booked end.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "base/folder.hpp"
#include "base/quote.hpp"
#include "control_client.hpp"
#include "daemon/cancel_request.hpp"
#include "daemon/scan.hpp"
#include "deploy/in_progress.hpp"
#include "expcancel/request.hpp"
#include "fixture.hpp"
#include "record/path.hpp"
#include "record/reader.hpp"
#include "supervise/cancel.hpp"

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

// One entry name of the drop folder, or an id: never a path, nor a name a
// zero or control byte would cut short or hide.
TEST(CancelTarget, OneEntryNameOrAnId) {
    const struct {
        std::string target;
        bool entry;
        std::optional<std::int32_t> exp_id;
    } cases[] = {
        {"exp41", true, std::nullopt},
        {"exp41.started", true, std::nullopt},  // the name a description is given once deployed
        {"exp41.started.started", true, std::nullopt},
        {".bash_profile", true, std::nullopt},
        {"a name with blanks", true, std::nullopt},
        {"caf\xc3\xa9", true, std::nullopt},
        {"41", true, 41},  // a file may be called so: looked up as an entry first
        {"-3", true, -3},
        {"2147483648", true, std::nullopt},
        {"", false, std::nullopt},
        {".", false, std::nullopt},
        {"..", false, std::nullopt},
        {"...", true, std::nullopt},
        {"../toflash/.bash_profile", false, std::nullopt},
        {"toflash/exp41", false, std::nullopt},
        {"/etc/passwd", false, std::nullopt},
        {"exp41/", false, std::nullopt},
        {"41/", false, std::nullopt},
        {std::string("exp41\0/../x", 11), false, std::nullopt},
        {"exp\n41", false, std::nullopt},
        {"exp\t41", false, std::nullopt},
        {"exp\x1b[2J", false, std::nullopt},
        {"exp\x7f", false, std::nullopt},
        {std::string(255, 'a'), true, std::nullopt},
        {std::string(256, 'a'), false, std::nullopt},
    };
    for (const auto& c : cases) {
        const cancel_target read = read_cancel_target(c.target);
        EXPECT_EQ(read.entry, c.entry) << escape_unprintable(c.target);
        EXPECT_EQ(read.exp_id, c.exp_id) << escape_unprintable(c.target);
    }
}

// Who may cancel the deployment under way, and what each is told: the
// first cancel takes effect, a later one finds it cancelled already.
TEST(CancelUnderway, TheOwnerOrRootCancelsItOnceOthersAreRefused) {
    struct row {
        const char* what;
        std::optional<uid_t> before;
        uid_t uid;
        std::string answer;
        std::optional<uid_t> after;
    } rows[] = {
        {"its owner", std::nullopt, ana, "stopping experiment 9 (n\\x1B): it is being deployed; its pushes end, its "
                                         "playbook is not started\n", ana},
        {"root", std::nullopt, 0, "stopping experiment 9 (n\\x1B): it is being deployed; its pushes end, its playbook "
                                  "is not started\n", 0},
        {"another user", std::nullopt, ben, "refused experiment 9 (n\\x1B): it belongs to uid 1201, not to uid 1202\n",
         std::nullopt},
        {"its owner again", 0, ana, "stopping experiment 9 (n\\x1B): it is cancelled already\n", 0},
        {"another user once cancelled", ana, ben,
         "refused experiment 9 (n\\x1B): it belongs to uid 1201, not to uid 1202\n", ana},
    };
    for (const row& r : rows) {
        deployment_underway underway{"experiment 9 (n\x1b)", 1, 2, ana, r.before};
        EXPECT_EQ(cancel_underway(underway, r.uid), r.answer) << r.what;
        EXPECT_EQ(underway.cancelled_by, r.after) << r.what;
    }
}

TEST(Cancel, AWaitingDescriptionIsWithdrawnWholeByItsOwnerAndRefusedToOthers) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
    fake_bed bed;
    const deploy_settings settings = bed.settings();
    const std::string text = description(81, "2999-01-01T00:00");
    drop_owned(bed, "later", text, ana);
    daemon_state state(settings);

    EXPECT_EQ(cancel_for(state, settings, "later", ben),
              "refused ./toflash/later: it belongs to uid 1201, not to uid 1202\n");
    EXPECT_EQ(read_whole(bed.root() / "toflash/later"), text) << "nothing changes";

    testing::internal::CaptureStderr();
    EXPECT_EQ(cancel_for(state, settings, "later", ana),
              "withdrawn ./toflash/later: moved to " + settings.state_dir + "withdrawn/later\n");
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fs::exists(bed.root() / "toflash/later"));
    EXPECT_EQ(read_whole(bed.root() / "state/withdrawn/later"), text);

    // A second one of that name does not replace the first.
    drop_owned(bed, "later", text + "\n", ana);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cancel_for(state, settings, "later", 0),
              "withdrawn ./toflash/later: moved to " + settings.state_dir + "withdrawn/later.1\n");
    testing::internal::GetCapturedStderr();

    record_reader reader(record_path(settings.state_dir));
    const auto withdrawn = reader.withdrawals();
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
    setenv("FAKE_PLAYBOOK_SLEEP", "600", 1);
    drop_owned(bed, "now", description(82, "2000-01-01T00:00"), ana);
    drop_owned(bed, "again", description(82, "2999-01-01T00:00"), ana);
    daemon_state state(settings);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    check_files(state, settings);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(state.running.count(), 1u);

    EXPECT_EQ(cancel_for(state, settings, "now.started", ben),
              "refused experiment 82 (n82): it belongs to uid 1201, not to uid 1202\n");
    EXPECT_EQ(cancel_for(state, settings, "82", ana),
              "stopping experiment 82 (n82): its run is ended (SIGTERM, SIGKILL 10 s later)\n"
              "withdrawn ./toflash/again: moved to " + settings.state_dir + "withdrawn/again\n");
    EXPECT_EQ(cancel_for(state, settings, "now.started", ana), "stopping experiment 82 (n82): it is ending already\n");
    testing_support::await_background(state);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(state.running.count(), 0u);
    EXPECT_NE(read_whole(bed.root() / "logs/exp_82.log").find("==> expdeployd: playbook cancelled by uid 1201: "),
              std::string::npos);
    record_reader reader(record_path(settings.state_dir));
    const auto recorded = reader.deployments();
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

// The drop folder is writable by the group: whatever a member puts at
// toflash/withdrawn (a folder of their own, a file, a link elsewhere) is not
// where withdrawals go, and stops none of them.
TEST(Cancel, ASquattedWithdrawnFolderInTheDropFolderStopsNoWithdrawal) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
    for (const std::string squat : {"folder", "file", "link"}) {
        SCOPED_TRACE(squat);
        fake_bed bed;
        const deploy_settings settings = bed.settings();
        const fs::path squatted = bed.root() / "toflash/withdrawn";
        fs::create_directory(bed.root() / "elsewhere");
        if (squat == "folder") fs::create_directory(squatted);
        if (squat == "file") testing_support::write_file(squatted, "mine\n");
        if (squat == "link") fs::create_directory_symlink(bed.root() / "elsewhere", squatted);
        if (squat != "link") {
            ASSERT_EQ(lchown(squatted.c_str(), ben, ben), 0);
        }
        const std::string text = description(83, "2999-01-01T00:00");
        drop_owned(bed, "later", text, ana);
        daemon_state state(settings);
        testing::internal::CaptureStderr();
        EXPECT_EQ(cancel_for(state, settings, "later", ana),
                  "withdrawn ./toflash/later: moved to " + settings.state_dir + "withdrawn/later\n");
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(fs::exists(bed.root() / "toflash/later"));
        EXPECT_EQ(read_whole(bed.root() / "state/withdrawn/later"), text);
        struct stat moved {};
        ASSERT_EQ(stat((bed.root() / "state/withdrawn/later").c_str(), &moved), 0);
        EXPECT_EQ(moved.st_uid, ana) << "the file keeps its owner";
        EXPECT_TRUE(fs::is_empty(bed.root() / "elsewhere"));
        EXPECT_TRUE(squat != "folder" || fs::is_empty(squatted));
        record_reader reader(record_path(settings.state_dir));
        const auto withdrawn = reader.withdrawals();
        ASSERT_TRUE(withdrawn && withdrawn->size() == 1u);
        EXPECT_EQ(withdrawn->at(0).moved_to, settings.state_dir + "withdrawn/later") << "expq shows where it went";
    }
}

// The state folder may lie on another file system than the drop folder: the
// description is then copied, with its owner, mode and times, and removed
// from the drop folder.
TEST(Cancel, AcrossFileSystemsTheDescriptionIsCopiedWholeAndLeavesTheDropFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
    fake_bed bed;
    deploy_settings settings = bed.settings();
    std::string other = "/dev/shm/expdeployd-test.XXXXXX";
    struct stat drop_fs {}, other_fs {};
    if (mkdtemp(other.data()) == nullptr) GTEST_SKIP() << "no folder can be made in /dev/shm";
    struct removed {
        std::string path;
        ~removed() { fs::remove_all(path); }
    } cleanup{other};
    ASSERT_EQ(stat((bed.root() / "toflash").c_str(), &drop_fs), 0);
    ASSERT_EQ(stat(other.c_str(), &other_fs), 0);
    if (drop_fs.st_dev == other_fs.st_dev) GTEST_SKIP() << "/dev/shm is on the drop folder's file system here";
    settings.state_dir = other + "/";
    const std::string text = description(88, "2999-01-01T00:00");
    drop_owned(bed, "later", text, ana);
    ASSERT_EQ(chmod((bed.root() / "toflash/later").c_str(), 0640), 0);
    struct stat before {};
    ASSERT_EQ(stat((bed.root() / "toflash/later").c_str(), &before), 0);
    daemon_state state(settings);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cancel_for(state, settings, "later", ana),
              "withdrawn ./toflash/later: moved to " + other + "/withdrawn/later\n");
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fs::exists(bed.root() / "toflash/later"));
    EXPECT_EQ(read_whole(other + "/withdrawn/later"), text);
    struct stat copy {};
    ASSERT_EQ(stat((other + "/withdrawn/later").c_str(), &copy), 0);
    EXPECT_EQ(copy.st_uid, ana);
    EXPECT_EQ(copy.st_mode & 07777, 0640u);
    EXPECT_EQ(copy.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(copy.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    record_reader reader(record_path(settings.state_dir));
    const auto withdrawn = reader.withdrawals();
    ASSERT_TRUE(withdrawn && withdrawn->size() == 1u);
    EXPECT_EQ(withdrawn->at(0).file.inode, before.st_ino) << "the record names the file that was withdrawn";
    EXPECT_EQ(withdrawn->at(0).exp_id, 88);
}

// The withdrawn folder under the state folder is taken only as the daemon's
// own folder is: a link there, or one others can write in, is refused.
TEST(Cancel, AWithdrawnFolderThatIsNotTheDaemonsIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
    for (const std::string fault : {"link", "writable by others"}) {
        SCOPED_TRACE(fault);
        fake_bed bed;
        const deploy_settings settings = bed.settings();
        fs::create_directory(bed.root() / "elsewhere");
        if (fault == "link") fs::create_directory_symlink(bed.root() / "elsewhere", bed.root() / "state/withdrawn");
        if (fault == "writable by others") {
            fs::create_directory(bed.root() / "state/withdrawn");
            fs::permissions(bed.root() / "state/withdrawn", fs::perms::all);
        }
        bed.drop("later", description(83, "2999-01-01T00:00"));
        daemon_state state(settings);
        testing::internal::CaptureStderr();
        const std::string answer = cancel_for(state, settings, "later", 0);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(answer.rfind("refused ./toflash/later: " + settings.state_dir + "withdrawn", 0), 0u) << answer;
        EXPECT_TRUE(fs::exists(bed.root() / "toflash/later"));
        EXPECT_TRUE(fs::is_empty(bed.root() / "elsewhere"));
    }
}

// A request names one entry of the drop folder: a path, a link, or a name
// cut short by a zero byte is not found, and nothing moves. The attack: a
// member links toflash/toflash to another folder and asks for
// ../toflash/FILE, which a path-built rename would move through the link.
TEST(Cancel, ATargetThatIsNotOneEntryOfTheDropFolderMovesNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
    fake_bed bed;
    const deploy_settings settings = bed.settings();
    const fs::path victim = bed.root() / "victim";
    fs::create_directory(victim);
    fs::create_directory(bed.root() / "state/withdrawn");
    fs::create_directory_symlink(victim, bed.root() / "toflash/toflash");
    fs::create_directory_symlink(victim, bed.root() / "state/withdrawn/toflash");
    const std::string text = description(85, "2999-01-01T00:00");
    drop_owned(bed, ".bash_profile", text, ana);
    fs::create_symlink(".bash_profile", bed.root() / "toflash/alias");
    daemon_state state(settings);
    const struct {
        std::string target, answer;
    } cases[] = {
        {"../toflash/.bash_profile", "not found ../toflash/.bash_profile\n"},
        {"./.bash_profile", "not found ./.bash_profile\n"},
        {"toflash/../.bash_profile", "not found toflash/../.bash_profile\n"},
        {std::string(".bash_profile\0/../toflash/x", 27), "not found .bash_profile\\x00/../toflash/x\n"},
        {"alias", "not found alias\n"},
        {"..", "not found ..\n"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(cancel_for(state, settings, c.target, ana), c.answer);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(read_whole(bed.root() / "toflash/.bash_profile"), text) << escape_unprintable(c.target);
        EXPECT_TRUE(fs::is_empty(victim)) << escape_unprintable(c.target);
    }
}

// Once a second description of a name has been deployed, NAME.started is
// its file: the cancel stops the experiment deployed from that file, in the
// daemon that deployed it and in one that took the runs up after a restart.
TEST(Cancel, ANameDotStartedStopsTheExperimentItsFileIsNow) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
    fake_bed bed;
    const deploy_settings settings = bed.settings();
    setenv("FAKE_PLAYBOOK_SLEEP", "600", 1);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        daemon_state before(settings);
        drop_owned(bed, "exp", description(86, "2000-01-01T00:00"), ana);
        check_files(before, settings);
        drop_owned(bed, "exp", description(87, "2000-01-01T00:00"), ana);
        check_files(before, settings);
    }  // the daemon goes; both playbooks run on under their keepers
    daemon_state state(settings);
    ASSERT_EQ(state.running.count(), 2u);
    ASSERT_TRUE(state.running.running_for(86) && state.running.running_for(87));

    EXPECT_EQ(cancel_for(state, settings, "exp.started", ana),
              "stopping experiment 87 (n87): its run is ended (SIGTERM, SIGKILL 10 s later)\n");
    EXPECT_EQ(state.running.running_for(86)->ending, end_reason::none) << "the first runs on";

    drop_owned(bed, "exp", description(89, "2000-01-01T00:00"), ana);
    check_files(state, settings);
    ASSERT_TRUE(state.running.running_for(89));
    EXPECT_EQ(cancel_for(state, settings, "exp.started", ana),
              "stopping experiment 89 (n89): its run is ended (SIGTERM, SIGKILL 10 s later)\n");
    EXPECT_EQ(state.running.running_for(86)->ending, end_reason::none) << "the first runs on";
    EXPECT_EQ(cancel_for(state, settings, "86", ana),
              "stopping experiment 86 (n86): its run is ended (SIGTERM, SIGKILL 10 s later)\n");
    for (const char* id : {"86", "87", "89"}) cancel_for(state, settings, id, 0);  // nothing is left running
    testing_support::await_background(state);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(state.running.count(), 0u);
}

// A cancel by id withdraws the descriptions the scans read with that id,
// each opened again only to be checked and moved; the other files of the
// folder are not opened (a FIFO among them changes nothing).
TEST(Cancel, ByIdWithdrawsWhatTheScansReadWithThatIdAndOpensNothingElse) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
    fake_bed bed;
    const deploy_settings settings = bed.settings();
    for (int i = 0; i < 40; ++i) drop_owned(bed, "other" + std::to_string(i), description(100 + i, "2999-01-01T00:00"), ana);
    drop_owned(bed, "a", description(90, "2999-01-01T00:00"), ana);
    drop_owned(bed, "b", description(90, "2999-02-01T00:00"), ana);
    drop_owned(bed, "turned", description(90, "2999-03-01T00:00"), ana);
    ASSERT_EQ(mkfifo((bed.root() / "toflash/pipe").c_str(), 0644), 0);
    daemon_state state(settings);
    testing::internal::CaptureStdout();
    check_files(state, settings);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Given another id since the scan read it.
    drop_owned(bed, "turned", description(91, "2999-03-01T00:00") + "\n", ana);

    const owned_fd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch.valid());
    ASSERT_GE(inotify_add_watch(watch.get(), (bed.root() / "toflash").c_str(), IN_OPEN), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cancel_for(state, settings, "90", ana),
              "withdrawn ./toflash/a: moved to " + settings.state_dir + "withdrawn/a\n"
              "withdrawn ./toflash/b: moved to " + settings.state_dir + "withdrawn/b\n");
    testing::internal::GetCapturedStderr();
    std::set<std::string> opened;
    alignas(inotify_event) char events[64 * 1024];
    for (ssize_t got; (got = read(watch.get(), events, sizeof events)) > 0;)
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            if (event->len > 0) opened.insert(event->name);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    EXPECT_EQ(opened, (std::set<std::string>{"a", "b", "turned"}));
    EXPECT_TRUE(fs::exists(bed.root() / "toflash/turned"));
    EXPECT_EQ(cancel_for(state, settings, "90", ana), "not found experiment 90\n") << "withdrawn once";
}

// Runs each request on the daemon's loop once a push has begun, as the
// control server would serve a request then; their answers, in order.
class requests_during_pushes {
public:
    using request = std::function<std::string()>;
    requests_during_pushes(daemon_state& state, const fs::path& log, std::vector<request> requests)
        : state_(state), log_(log), requests_(std::move(requests)) {
        arm();
    }
    const std::vector<std::string>& answers() const { return answers_; }

private:
    void arm() {
        state_.loop.at(event_loop::clock::now() + std::chrono::milliseconds(20), [this] {
            if (!testing_support::call_begun(log_, "ssh")) return arm();
            for (const request& ask : requests_) answers_.push_back(ask());
        });
    }
    daemon_state& state_;
    fs::path log_;
    std::vector<request> requests_;
    std::vector<std::string> answers_;
};

// Two due descriptions: the scan deploys one, and while its pushes run
// another user tries to cancel both, then their owner cancels both by id,
// then by name. The one under way is not moved: its pushes end, its
// playbook never starts, it gets its started name, and the record and its
// log say who cancelled it. The other, which the scan has still to reach,
// is not known by its id yet; withdrawn by its name, the scan passes over
// the gap without a report.
TEST(Cancel, AnExperimentBeingDeployedEndsAfterItsPushesWithoutItsPlaybook) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
    fake_bed bed;
    const deploy_settings settings = bed.settings();
    setenv("FAKE_SSH_SECONDS", "2", 1);
    drop_owned(bed, "one", description(84, "2000-01-01T00:00"), ana);
    drop_owned(bed, "two", description(85, "2000-01-01T00:00"), ana);
    daemon_state state(settings);
    const auto ask = [&](const std::string& target, uid_t uid) {
        return [&, target, uid] { return cancel_for(state, settings, target, uid); };
    };
    const requests_during_pushes during(state, bed.root() / "log",
                                        {ask("one", ben), ask("two", ben), ask("84", ana), ask("85", ana),
                                         ask("one", ana), ask("two", ana)});
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    check_files(state, settings);
    testing_support::await_background(state);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();

    ASSERT_EQ(during.answers().size(), 6u) << "no push ran";
    // Whichever the listing gave first is the one deployed.
    const bool one_first = out == "Starting deployment of \"[84] n84\" ...\n";
    const std::string deployed = one_first ? "one" : "two", other = one_first ? "two" : "one";
    const std::string id = one_first ? "84" : "85";
    const std::string experiment = "experiment " + id + " (n" + id + ")";
    ASSERT_EQ(out, "Starting deployment of \"[" + id + "] n" + id + "\" ...\n") << "the other is never deployed";
    const std::vector<std::string> answers = during.answers();
    EXPECT_EQ(answers[one_first ? 0 : 1], "refused " + experiment + ": it belongs to uid 1201, not to uid 1202\n");
    EXPECT_EQ(answers[one_first ? 1 : 0], "refused ./toflash/" + other + ": it belongs to uid 1201, not to uid 1202\n");
    EXPECT_EQ(answers[one_first ? 2 : 3],
              "stopping " + experiment + ": it is being deployed; its pushes end, its playbook is not started\n");
    // No scan has read the other yet, so its id names nothing; its name does.
    const std::string other_id = one_first ? "85" : "84";
    const std::string withdrawn_to = with_slash(settings.state_dir) + "withdrawn/" + other;
    EXPECT_EQ(answers[one_first ? 3 : 2], "not found experiment " + other_id + "\n");
    EXPECT_EQ(answers[one_first ? 4 : 5], "stopping " + experiment + ": it is cancelled already\n");
    EXPECT_EQ(answers[one_first ? 5 : 4], "withdrawn ./toflash/" + other + ": moved to " + withdrawn_to + "\n");
    EXPECT_EQ(testing_support::errors_only(err),
              "expdeployd: ./toflash/" + other + ": withdrawn by uid 1201, moved to " + withdrawn_to + "\n"
                  "expdeployd: " + experiment + ": cancelled by uid 1201 during its deployment; its playbook is not "
                  "started\n");

    std::vector<std::string> programs;
    for (const auto& call : bed.calls()) programs.push_back(call.program);
    EXPECT_EQ(programs, (std::vector<std::string>{"runuser", "ssh"})) << "its push ran to its end, and nothing after it";
    EXPECT_TRUE(fs::exists(bed.root() / "toflash" / (deployed + ".started")));
    EXPECT_FALSE(fs::exists(bed.root() / ("ansible/exp_" + id + ".hosts"))) << "no inventory for a playbook never started";
    const std::string log = read_whole(bed.root() / ("logs/exp_" + id + ".log"));
    EXPECT_NE(log.find("\n==> expdeployd: push to h1: ended 0\n"
                       "==> expdeployd: cancelled by uid 1201 during its deployment; playbook not started\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("playbook started"), std::string::npos) << log;

    record_reader reader(record_path(settings.state_dir));
    const auto recorded = reader.deployments();
    ASSERT_TRUE(recorded && recorded->size() == 1u);
    const deployment_view& view = recorded->at(0);
    EXPECT_FALSE(view.playbook);
    EXPECT_EQ(view.cancelled_by, ana);
    EXPECT_EQ(view.no_playbook_reason, "cancelled by uid 1201 during its deployment");
    EXPECT_EQ(view.rename, rename_state::done);
    EXPECT_TRUE(view.ended);

    // Given its started name, it is not deployed again.
    testing::internal::CaptureStdout();
    check_files(state, settings);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The scan lists the drop folder through a descriptor of its own: a request
// served meanwhile that lists the folder too (a cancel by id) leaves the
// scan's place in the listing where it was. The folder is large enough to
// take the listing several reads, and the due one is the first it gives.
TEST(Cancel, ACancelByIdDuringADeploymentLeavesTheScansListingWhole) {
    fake_bed bed;
    const deploy_settings settings = bed.settings();
    setenv("FAKE_SSH_SECONDS", "2", 1);
    constexpr int waiting = 3000;
    for (int i = 0; i < waiting; ++i)
        bed.drop("later-description-" + std::to_string(i), description(1000 + i, "2999-01-01T00:00"));
    std::string first;
    for (const auto& entry : fs::directory_iterator(bed.root() / "toflash")) {
        first = entry.path().filename().string();
        break;
    }
    bed.drop(first, description(86, "2000-01-01T00:00"));
    daemon_state state(settings);
    state.drop.folder.reset(open((bed.root() / "toflash").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const requests_during_pushes during(state, bed.root() / "log",
                                        {[&] { return cancel_for(state, settings, "77", 0); }});
    testing::internal::CaptureStdout();
    check_files(state, settings);
    testing_support::await_background(state);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Starting deployment of \"[86] n86\" ...\n");
    EXPECT_EQ(during.answers(), std::vector<std::string>{"not found experiment 77\n"});
    EXPECT_EQ(state.scan.queue.waiting, static_cast<std::size_t>(waiting - 1)) << "the scan lost its place";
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
