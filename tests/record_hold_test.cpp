// The record under a reader who holds on to it: a user outside the group who
// keeps a read transaction and read locks on every file of the state folder
// it can open costs the daemon no change and no wait, and a daemon started
// afresh meanwhile knows everything the one before it did.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "daemon/cancel_request.hpp"
#include "daemon/scan.hpp"
#include "fixture.hpp"
#include "record/path.hpp"
#include "record/reader.hpp"
#include "record/support.hpp"
#include "supervise/cancel.hpp"

using namespace expdeployd;
using testing_support::fake_bed;

namespace {

namespace fs = std::filesystem;

std::string description(int id, const std::string& date) {
    return "exp_id: " + std::to_string(id) + "\nname: n" + std::to_string(id) + "\ndate: " + date +
           "\ntime: 01:00\narch: x86\ndir: d\nnodes: [l@h1, l@h2]\n";
}

// One scan; what it reported on standard error.
std::string scan(daemon_state& state, const deploy_settings& settings) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    check_files(state, settings);
    testing::internal::GetCapturedStdout();
    return testing_support::errors_only(testing::internal::GetCapturedStderr());
}

// Serves the daemon's loop until done answers true, a minute at most.
void serve_until(daemon_state& state, const std::function<bool()>& done) {
    const auto deadline = event_loop::clock::now() + std::chrono::minutes(1);
    while (!done() && event_loop::clock::now() < deadline) state.loop.run_once(deadline);
}

// The deployment of exp_id in what reader reads, or nothing.
std::optional<deployment_view> deployment_of(record_reader& reader, std::int32_t exp_id) {
    const auto all = reader.deployments();
    if (!all) return std::nullopt;
    for (const deployment_view& view : *all)
        if (view.started.exp_id == exp_id) return view;
    return std::nullopt;
}

// Every step of a deployment up to its running playbook, in what reader reads.
void expect_whole_up_to_its_playbook(record_reader& reader, std::int32_t exp_id) {
    const std::optional<deployment_view> view = deployment_of(reader, exp_id);
    ASSERT_TRUE(view) << "experiment " << exp_id << " is not in the record: " << reader.error();
    EXPECT_EQ(view->started.hosts, (std::vector<std::string>{"h1", "h2"}));
    ASSERT_TRUE(view->compile && view->compile->end);
    ASSERT_EQ(view->pushes.size(), 2u);
    for (const push_step& push : view->pushes) EXPECT_EQ(push.result, push_result::ok) << push.host;
    EXPECT_TRUE(view->inventory);
    EXPECT_TRUE(view->playbook);
}

class RecordHold : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to become a user outside the group";
        // Others may pass through the bed to its state folder, as on a machine.
        fs::permissions(bed_.root(), fs::perms(0711));
        // Long enough for the test; a run left by a failed test ends by itself.
        setenv("FAKE_PLAYBOOK_SLEEP", "120", 1);
    }
    void TearDown() override { unsetenv("FAKE_PLAYBOOK_SLEEP"); }

    fake_bed bed_;
    deploy_settings settings_ = bed_.settings();
};

TEST_F(RecordHold, AReaderHoldingEveryFileItCanOpenCostsTheRecordNoChange) {
    bed_.drop("first", description(91, "2000-01-01T00:00"));
    daemon_state state(settings_);
    const record_testing::hostile_reader holder(settings_.state_dir);
    ASSERT_TRUE(holder.holding());

    EXPECT_EQ(scan(state, settings_), "");
    bed_.drop("second", description(92, "2000-01-01T00:00"));
    EXPECT_EQ(scan(state, settings_), "");
    ASSERT_EQ(state.running.count(), 2u);
    // Requests are answered meanwhile, and what they change is recorded too.
    testing::internal::CaptureStderr();
    EXPECT_EQ(cancel_for(state, settings_, "91", 0).rfind("stopping experiment 91 (n91): ", 0), 0u);
    serve_until(state, [&] { return state.running.count() == 1; });
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(state.running.count(), 1u);
    EXPECT_EQ(scan(state, settings_), "");

    record_reader record(record_path(settings_.state_dir));
    expect_whole_up_to_its_playbook(record, 91);
    expect_whole_up_to_its_playbook(record, 92);
    const std::optional<deployment_view> cancelled = deployment_of(record, 91);
    ASSERT_TRUE(cancelled && cancelled->playbook->end);
    EXPECT_EQ(cancelled->playbook->end->how, playbook_end_kind::cancelled);
    // What the tools of others read has it all, as of the last scan.
    record_reader published(state_file_path(settings_.state_dir, PUBLISHED_RECORD_FILE_NAME));
    expect_whole_up_to_its_playbook(published, 91);
    expect_whole_up_to_its_playbook(published, 92);

    testing::internal::CaptureStderr();
    cancel_for(state, settings_, "92", 0);
    testing_support::await_background(state);
    testing::internal::GetCapturedStderr();
}

// The rename fails while the reader holds on; the daemon stops and starts
// again: the description is not deployed again and its running playbook is
// still the daemon's, to watch and to cancel.
TEST_F(RecordHold, ARenameThatFailedDuringTheHoldIsNotDeployedAgainAfterARestart) {
    fs::create_directory(bed_.root() / "toflash/blocked.started");
    testing_support::write_file(bed_.root() / "toflash/blocked.started/content", "x");
    bed_.drop("blocked", description(95, "2000-01-01T00:00"));
    std::optional<daemon_state> before(std::in_place, settings_);
    const record_testing::hostile_reader holder(settings_.state_dir);
    ASSERT_TRUE(holder.holding());

    EXPECT_EQ(scan(*before, settings_), "expdeployd: cannot rename ./toflash/blocked to ./toflash/blocked.started: "
                                        "Is a directory; it will not be deployed again\n");
    ASSERT_EQ(before->running.count(), 1u);
    before.reset();  // the daemon goes; its playbook runs on under its keeper

    daemon_state after(settings_);
    EXPECT_EQ(after.running.count(), 1u) << "taken up again from the record";
    EXPECT_EQ(scan(after, settings_), "");
    EXPECT_EQ(scan(after, settings_), "");
    EXPECT_EQ(after.running.count(), 1u) << "not deployed a second time";
    testing::internal::CaptureStderr();
    EXPECT_EQ(cancel_for(after, settings_, "95", 0).rfind("stopping experiment 95 (n95): ", 0), 0u);
    testing_support::await_background(after);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(after.running.count(), 0u);

    record_reader record(record_path(settings_.state_dir));
    const auto all = record.deployments();
    ASSERT_TRUE(all) << record.error();
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ(all->front().rename, rename_state::failed);
    ASSERT_TRUE(all->front().playbook && all->front().playbook->end);
    EXPECT_EQ(all->front().playbook->end->how, playbook_end_kind::cancelled);
}

}  // namespace
