// The record after the daemon is killed at random moments of its writes:
// never corrupt, and every change either wholly there or not at all.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <sstream>

#include "record/reader.hpp"
#include "record/record.hpp"
#include "record/sqlite.hpp"
#include "support.hpp"

using namespace expdeployd;
using namespace record_testing;
using testing_support::scratch_dir;

namespace {

constexpr int trials = 25;

// Every fifth deployment fans out to 128 hosts, the others to 3.
int hosts_of(std::int32_t exp_id) { return exp_id % 5 == 0 ? 128 : 3; }

// Records deployments from first on, one step after the other, and writes
// "EXP STEP" on fd once each step has returned; never returns.
[[noreturn]] void write_deployments(const fs::path& state, std::int32_t first, int fd) {
    daemon_record record(state.string());
    for (std::int32_t exp_id = first;; ++exp_id) {
        const deployment_start start = sample_start(exp_id, hosts_of(exp_id), 1700000000 + exp_id * 100);
        deployment_id id = no_deployment;
        for (int step = 1; step <= deployment_steps; ++step) {
            id = record_step(record, step, id, start);
            if (!record.online()) _exit(3);
            const std::string line = std::to_string(exp_id) + " " + std::to_string(step) + "\n";
            if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
        }
    }
}

// Which of the steps of record_step the record holds for the deployment.
std::array<bool, deployment_steps> steps_held(const deployment_view& view) {
    const bool pushes_ended =
        !view.pushes.empty() && std::all_of(view.pushes.begin(), view.pushes.end(), [](const push_step& push) {
            return push.ended.has_value();
        });
    return {true,
            view.compile.has_value(),
            view.compile && view.compile->end,
            !view.pushes.empty(),
            pushes_ended,
            view.inventory.has_value(),
            view.playbook.has_value(),
            view.rename == rename_state::done,
            view.playbook && view.playbook->end};
}

struct last_step {
    std::int32_t exp_id = 0;
    int step = 0;
};

last_step last_reported(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
    last_step last;
    std::istringstream lines(text);
    for (last_step line; lines >> line.exp_id >> line.step;) last = line;
    return last;
}

TEST(RecordCrash, KilledAtRandomMomentsTheRecordKeepsWholeChangesOnly) {
    scratch_dir dir;
    const fs::path state = dir.path() / "state";
    const std::string path = record_path(state.string());
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay_us(1000, 150000);
    SCOPED_TRACE("seed " + std::to_string(seed));

    std::int32_t next_exp = 1;
    int deployments_cut = 0;
    // The steps held of each deployment written by an earlier trial, which
    // no later trial may change.
    std::map<std::int32_t, int> settled;
    for (int trial = 0; trial < trials; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            write_deployments(state, next_exp, fds[1]);
        }
        close(fds[1]);
        usleep(static_cast<useconds_t>(delay_us(random)));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself with status " << WEXITSTATUS(status);
        const last_step last = last_reported(fds[0]);
        close(fds[0]);

        // The daemon's next start rolls back what was cut off.
        {
            daemon_record reopened(state.string());
            ASSERT_TRUE(reopened.online());
        }
        sqlite::connection db(path, sqlite::connection::access::read_only, 1000);
        EXPECT_EQ(db.query_bytes("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(db.query_integer("SELECT count(*) FROM pragma_foreign_key_check"), 0);

        record_reader reader(path);
        const auto all = reader.deployments();
        ASSERT_TRUE(all) << reader.error();
        std::int32_t newest = next_exp - 1;
        for (const deployment_view& view : *all) {
            const std::int32_t exp_id = view.started.exp_id;
            SCOPED_TRACE("experiment " + std::to_string(exp_id));
            newest = std::max(newest, exp_id);
            EXPECT_EQ(view.started.hosts.size(), static_cast<std::size_t>(hosts_of(exp_id)));
            EXPECT_TRUE(view.pushes.empty() || view.pushes.size() == view.started.hosts.size());
            const auto held = steps_held(view);
            const int count = static_cast<int>(std::count(held.begin(), held.end(), true));
            // Held steps are those that came first: no later step without the earlier ones.
            EXPECT_TRUE(std::all_of(held.begin(), held.begin() + count, [](bool step) { return step; }));

            // Every step that returned is there; beyond it, at most the one it was in.
            int done_at_least = deployment_steps, done_at_most = deployment_steps;
            if (const auto earlier = settled.find(exp_id); earlier != settled.end()) {
                done_at_least = done_at_most = earlier->second;
            } else if (exp_id == last.exp_id) {
                done_at_least = last.step;
                done_at_most = std::min(last.step + 1, deployment_steps);
            } else if (exp_id > last.exp_id) {
                done_at_least = 1;
                done_at_most = 1;
            }
            EXPECT_GE(count, done_at_least);
            EXPECT_LE(count, done_at_most);
            if (count < deployment_steps && !settled.count(exp_id)) ++deployments_cut;
            settled.emplace(exp_id, count);
        }
        next_exp = newest + 1;
    }
    // The kills came in the middle of deployments, not only between them.
    EXPECT_GT(deployments_cut, 0);
    std::printf("record crash test: %d trials, %d deployments written, %d of them cut off (seed %u)\n", trials,
                next_exp - 1, deployments_cut, seed);
}

}  // namespace
