// SIGKILL at random moments of thirty deployments, each time followed by a
// restart: the record is never corrupt, it never says a step ended that did
// not, and no experiment is deployed twice.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <map>
#include <random>
#include <set>

#include "record/path.hpp"
#include "record/reader.hpp"
#include "record/sqlite.hpp"
#include "support.hpp"

namespace {

using namespace reliability;
using testing_support::fake_bed;

pid_t start_daemon(const fake_bed& bed) {
    const auto settings = bed.settings();
    const std::vector<std::string> argv = {RELIABILITY_DAEMON, "0", "1", settings.files_root, settings.playbook_path,
                                           settings.inventory_path_format};
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        const int err = open((bed.root() / "daemon.err").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// What SQLite says of the record's consistency, once a half-done change
// has been rolled back (as the daemon's next start does).
std::string integrity(const fs::path& path) {
    expdeployd::sqlite::connection db(path.string(), expdeployd::sqlite::connection::access::read_write_create, 5000);
    return db.query_bytes("PRAGMA integrity_check");
}

std::string exp_of_ssh_call(const testing_support::recorded_call& call) {
    // The remote command names the node folder exp_<id>.
    const std::string& remote = call.argv.back();
    const std::size_t at = remote.find("d=exp_");
    return at == std::string::npos ? "" : remote.substr(at + 6, remote.find(';', at) - at - 6);
}

TEST(KillTest, SigkillAtRandomMomentsNeverCorruptsNorRepeatsNorInventsAStep) {
    fake_bed bed;
    // Each push takes a moment, so that most kills land inside a deployment.
    setenv("FAKE_SSH_SECONDS", "0.05", 1);
    constexpr int experiments = 30;
    for (int id = 1; id <= experiments; ++id)
        bed.drop("exp" + std::to_string(id), description(id, PAST, "nodes: [a@h1, b@h2]\n"));
    const fs::path record = expdeployd::record_path(bed.settings().state_dir);
    std::mt19937 random(1729);
    int trials = 0, started = 0;
    const auto all_started = [&] {
        started = 0;
        for (int id = 1; id <= experiments; ++id) started += fs::exists(bed.root() / "toflash" / ("exp" + std::to_string(id) + ".started"));
        return started == experiments;
    };
    while (!all_started() && trials < 200) {
        const pid_t daemon = start_daemon(bed);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(10, 150)(random)));
        kill(daemon, SIGKILL);
        waitpid(daemon, nullptr, 0);
        ++trials;
        if (fs::exists(record)) {
            ASSERT_EQ(integrity(record), "ok") << "after trial " << trials;
        }
    }
    // A last run that is not killed deploys what is left, however slowly a
    // loaded machine lets the trials before it get on.
    const pid_t last = start_daemon(bed);
    wait_for(all_started, 120);
    kill(last, SIGTERM);
    waitpid(last, nullptr, 0);
    std::printf("kill test: %d trials, %d of %d started\n", trials, started, experiments);
    ASSERT_TRUE(all_started());
    ASSERT_TRUE(wait_for([&] {
        const auto calls = bed.calls();
        return count_calls(calls, "ansible-playbook") >= experiments;
    }, 120));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(integrity(record), "ok");

    // Each experiment's playbook ran once.
    std::map<std::string, int> playbooks;
    std::set<std::pair<std::string, std::string>> pushed;  // exp id, host
    for (const auto& call : bed.calls()) {
        if (call.program == "ansible-playbook") {
            const std::string& vars = call.argv.back();
            const std::size_t at = vars.find("exp_");
            ++playbooks[vars.substr(at + 4, vars.find('"', at) - at - 4)];
        }
        if (call.program == "ssh" && call.end_ns) pushed.insert({exp_of_ssh_call(call), call.argv[call.argv.size() - 2]});
    }
    EXPECT_EQ(playbooks.size(), static_cast<std::size_t>(experiments));
    for (const auto& [id, count] : playbooks) EXPECT_EQ(count, 1) << "experiment " << id << " ran more than once";

    // What the record says ended did happen.
    expdeployd::record_reader reader(record.string());
    const auto deployments = reader.deployments();
    ASSERT_TRUE(deployments) << reader.error();
    for (const expdeployd::deployment_view& view : *deployments) {
        const std::string id = std::to_string(view.started.exp_id);
        for (const expdeployd::push_step& push : view.pushes) {
            if (push.ended) {
                EXPECT_TRUE(pushed.count({id, "pi@" + push.host})) << "a push recorded ended never ran";
            }
        }
        if (view.playbook && view.playbook->start.pid != 0) {
            EXPECT_EQ(playbooks[id], 1) << id;
        }
    }
}

}  // namespace
