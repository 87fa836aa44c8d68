/*
 * Drives process_exp through whole deployments inside a fake_bed, which records the programs run
 * with their arguments, input and times. A test shapes the description, the settings or the FAKE_
 * environment variables first, since the programs run during the deployment, then compares the
 * recorded calls, the captured output and the inventory file. The sequence under check is compile,
 * pushes, inventory, playbook, and the tests pin down which failures stop it and which are just
 * reported. The deploy helpers wait for background work before they return, so the records can be
 * read straight after them. The Commands tests build commands and paths without running anything.
 */
#include "deploy/deploy.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "base/quote.hpp"
#include "control_client.hpp"
#include "deploy/commands.hpp"
#include "experiment/reader.hpp"
#include "fixture.hpp"
#include "runs/fan_out.hpp"

using namespace expdeployd;
using testing_support::fake_bed;
using testing_support::recorded_call;

namespace {

namespace fs = std::filesystem;

// Its date is long past, so the experiment is due. Tests change it by appending lines: a later
// date or arch replaces the earlier one, while a later nodes line adds its hosts to those already
// here.
const std::string worked_example =
    "exp_id: 12\nname: blink test\ndate: 2024-03-01T14:30\ntime: 01:30\narch: arm\n"
    "file: blink.c\ndir: blink\nnodes: [led@node1, button@node1, led@node2]\n";

// Built for id 12, so push_argv and ssh_argv fit the worked example alone; other ids need their
// own remote_push_command.
const std::string remote = remote_push_command(12);

// The playbook may still be running when process_exp returns, so the wait must come while state is
// alive and before the caller reads calls or captured output. The answer is the one process_exp
// gave, whatever the background work came to.
int deploy(const std::string& text, const deploy_settings& settings) {
    daemon_state state(settings);
    deploy_context context = state.context();
    const int answer = process_exp(testing_support::deployable_of(text), context, settings);
    testing_support::await_background(state);
    return answer;
}

// The compile's arguments with its container's name, which is new for each
// compile, replaced by NAME once it is seen to be the experiment's.
std::vector<std::string> compile_argv(const recorded_call& call, const std::string& exp_id) {
    std::vector<std::string> argv = call.argv;
    // The closing dash keeps ids apart: for id 1 the prefix is "expdeployd-exp1-", which does not
    // match a name that begins "expdeployd-exp12-". A name with a wrong id thus stays as it is and
    // the comparison fails.
    const std::string prefix = "expdeployd-exp" + exp_id + "-";
    for (std::string& arg : argv)
        if (arg.rfind(prefix, 0) == 0) arg = "NAME";
    return argv;
}

int deploy(const fake_bed& bed, const std::string& text) { return deploy(text, bed.settings()); }

// What runuser receives: the whole ssh command is a single string for the login shell, so the host
// and the remote command are each quoted to survive that shell as one word. The options have to
// stay the same as in ssh_argv.
std::vector<std::string> push_argv(const std::string& host) {
    return {"-l", "lorvan", "-c",
            "ssh -o BatchMode=yes -o ConnectTimeout=10 -o ServerAliveInterval=15 -o ServerAliveCountMax=3 'pi@" + host + "' " + sh_quote(remote)};
}

// What ssh receives once the login shell has taken the quotes away. The destination is at index 8
// and the remote command at index 9; call_to and the hostile-values test rely on these places.
std::vector<std::string> ssh_argv(const std::string& host) {
    return {"-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o", "ServerAliveInterval=15",
            "-o", "ServerAliveCountMax=3", "pi@" + host, remote};
}

// The seconds are quoted text, not a number. dir is inserted as given, so a caller whose value
// holds a quote or a backslash must escape it first. The !unsafe tag makes Ansible keep template
// braces in the value as plain text.
std::string extra_vars_for(const std::string& id, const std::string& seconds, const std::string& dir) {
    return "{\"servernames\": \"exp_" + id + "\", \"exp_duration\": \"" + seconds +
           "\", \"binary_dir\": !unsafe \"" + dir + "\"}";
}

// Keeps the order of the records. A push shows up as two names, runuser and then the ssh it
// starts, so two pushes one after the other give four.
std::vector<std::string> programs(const std::vector<recorded_call>& calls) {
    std::vector<std::string> names;
    for (const recorded_call& call : calls) names.push_back(call.program);
    return names;
}

TEST(ProcessExp, WorkedExampleRunsEveryStepInOrderOneAtATime) {
    fake_bed bed;
    deploy_settings settings = bed.settings();
    // With one push at a time the records have a fixed order; a larger fan-out could mix the
    // runuser and ssh entries of the two nodes.
    settings.push_fanout = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(deploy(worked_example, settings), DEPLOYED);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Starting deployment of \"[12] blink test\" ...\n");

    const std::string root = bed.root().string();
    const auto calls = bed.calls();
    // Has to be an ASSERT, because the checks below index up to calls[6].
    ASSERT_EQ(programs(calls), (std::vector<std::string>{"docker", "runuser", "ssh", "runuser", "ssh",
                                                         "runuser", "ansible-playbook"}));
    EXPECT_EQ(compile_argv(calls[0], "12"),
              (std::vector<std::string>{"run", "--rm", "--name", "NAME", "--init", "-v", root + "/files/:/exp", "-e",
                                        "SRC_NAME=blink.c", "-e", "SRC_DIR=blink", "arm_compiler"}));
    EXPECT_EQ(calls[1].argv, push_argv("node1"));
    EXPECT_EQ(calls[2].argv, ssh_argv("node1"));
    // node1 appears twice in the nodes list, yet gets one push that carries both its lines in
    // their written order, closed by the end mark.
    EXPECT_EQ(calls[2].input, "led\nbutton\n@end\n");
    EXPECT_EQ(calls[3].argv, push_argv("node2"));
    EXPECT_EQ(calls[4].argv, ssh_argv("node2"));
    EXPECT_EQ(calls[4].input, "led\n@end\n");
    // 01:30 is 1 * 3600 + 30 * 60 = 5400 seconds. In the shell line below, each ":+" expansion
    // adds its separator and the old value just when the variable is already set and not empty, so
    // no stray colon or comma appears.
    const std::string vars = extra_vars_for("12", "5400", "blink");
    // The callback plugin's variables come after the login shell's profile.
    EXPECT_EQ(calls[5].argv, (std::vector<std::string>{
                                 "-l", "lorvan", "-c",
                                 "ANSIBLE_CALLBACK_PLUGINS='/usr/share/expdeployd/ansible/callback'"
                                 "\"${ANSIBLE_CALLBACK_PLUGINS:+:$ANSIBLE_CALLBACK_PLUGINS}\" "
                                 "ANSIBLE_CALLBACKS_ENABLED=expdeployd_hosts"
                                 "\"${ANSIBLE_CALLBACKS_ENABLED:+,$ANSIBLE_CALLBACKS_ENABLED}\" "
                                 "EXPDEPLOYD_HOST_REPORT_FD=3 ansible-playbook '" +
                                     root + "/playbook.yml' -i '" + root + "/ansible/exp_12.hosts' -e '" + vars + "'"}));
    // After the shell, the leading assignments have become environment variables and are no longer
    // arguments, and the variables' text arrives as one argument without its outer quotes.
    EXPECT_EQ(calls[6].argv,
              (std::vector<std::string>{root + "/playbook.yml", "-i", root + "/ansible/exp_12.hosts", "-e", vars}));
    // One line for each host, not for each configuration line: node1 has two of those and is still
    // listed once.
    EXPECT_EQ(testing_support::read_whole(bed.root() / "ansible/exp_12.hosts"),
              "[exp_12]\nnode1 ansible_user=pi\nnode2 ansible_user=pi\n");
}

TEST(ProcessExp, NotDueDoesNothing) {
    fake_bed bed;
    testing::internal::CaptureStdout();
    // The appended date replaces the one from 2024, which puts the start in the future. Nothing
    // may be printed, run or written at this stage, as a waiting experiment gives this answer each
    // time it is looked at.
    EXPECT_EQ(deploy(bed, worked_example + "date: 2999-01-01T00:00\n"), NOT_DUE);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(bed.calls().empty());
    EXPECT_FALSE(fs::exists(bed.root() / "ansible/exp_12.hosts"));
}

TEST(ProcessExp, CompilesOnlyForArmWhenTheProgramIsMissing) {
    // Each value replaces the example's own arch line. The match is exact: capitals, a trailing
    // space or a carriage return before the line's end all mean no compile.
    const std::pair<std::string, bool> cases[] = {
        {"arch: arm\n", true}, {"arch: ARM\n", false}, {"arch: arm \n", false},
        {"arch: arm\r\n", false}, {"arch: x86\n", false}};
    for (const auto& [arch, compiles] : cases) {
        fake_bed bed;
        testing::internal::CaptureStdout();
        deploy(bed, worked_example + arch);
        testing::internal::GetCapturedStdout();
        // The compile comes before the pushes, so the first call alone tells the two cases apart:
        // docker when it compiles, otherwise the runuser of the first push.
        EXPECT_EQ(programs(bed.calls()).front() == "docker", compiles) << arch;
    }
    fake_bed bed;
    fs::create_directories(bed.root() / "files/blink");
    // The file's presence under the experiment's dir is enough to skip the compile; its content
    // here is no real program.
    testing_support::write_file(bed.root() / "files/blink/out.bin", "program");
    testing::internal::CaptureStdout();
    deploy(bed, worked_example);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(programs(bed.calls()).front(), "runuser") << "out.bin present";
}

TEST(ProcessExp, WithoutNodesWritesOnlyTheGroupAndStillStartsThePlaybook) {
    fake_bed bed;
    testing::internal::CaptureStdout();
    // 00:45 gives 45 * 60 = 2700 seconds. With arch x86 the missing file key is no ground for
    // refusal, and without nodes there is nothing to push, which leaves the playbook's two calls.
    EXPECT_EQ(deploy(bed, "exp_id: 7\nname: n\ndate: 2000-01-01T00:00\ntime: 00:45\narch: x86\ndir: d\n"),
              DEPLOYED);
    testing::internal::GetCapturedStdout();
    const auto calls = bed.calls();
    ASSERT_EQ(programs(calls), (std::vector<std::string>{"runuser", "ansible-playbook"}));
    EXPECT_EQ(calls[1].argv.back(), extra_vars_for("7", "2700", "d"));
    EXPECT_EQ(testing_support::read_whole(bed.root() / "ansible/exp_7.hosts"), "[exp_7]\n");
}

// If a shell or a template engine evaluated one of these values on its way, a touch would create
// the canary file. The same text takes different routes: straight into docker's arguments, over
// ssh's input, and through both a login shell and the quoted variables of the playbook.
TEST(ProcessExp, HostileValuesArriveLiterallyAndRunNothing) {
    fake_bed bed;
    const std::string canary = (bed.root() / "canary").string();
    const std::string evil = "it's \"$(touch " + canary + ")\" `touch " + canary + "`; touch " + canary +
                             " \\ {{ lookup('pipe','touch " + canary + "') }}";
    // A configuration line ends at a comma or a ']', so its own hostile text has neither.
    const std::string evil_line = "it's \"$(touch " + canary + ")\" `touch " + canary + "`; touch " + canary +
                                  " \\ {{ lookup('pipe' 'touch " + canary + "') }} $HOME";
    // A file name holds no '/': its commands name the canary in the working
    // directory, the bed's root. A host is a plain name or address.
    const std::string evil_file =
        "it's \"$(touch canary)\" `touch canary`; touch canary \\ {{ lookup('pipe','touch canary') }}";
    const std::string host = "h1";
    const std::string text = "exp_id: 5\nname: " + evil + "\ndate: 2000-01-01T00:00\ntime: 0:1\narch: arm\n" +
                             "file: " + evil_file + "\ndir: " + evil + "\nnodes: [" + evil_line + "@" + host + "]\n";
    testing::internal::CaptureStdout();
    EXPECT_EQ(deploy(bed, text), DEPLOYED);
    testing::internal::GetCapturedStdout();

    const auto calls = bed.calls();
    ASSERT_EQ(programs(calls), (std::vector<std::string>{"docker", "runuser", "ssh", "runuser", "ansible-playbook"}));
    // Indexes follow the compile's argument list: 8 is the value after the first -e and 10 the
    // value after the second. No quoting is expected, since no shell stands between the daemon and
    // docker.
    EXPECT_EQ(calls[0].argv[8], "SRC_NAME=" + evil_file);
    EXPECT_EQ(calls[0].argv[10], "SRC_DIR=" + evil);
    EXPECT_EQ(calls[2].argv[8], "pi@" + host);
    EXPECT_EQ(calls[2].argv[9], remote_push_command(5));
    // The line travels as input, not as part of a command, so even $HOME must arrive unexpanded.
    EXPECT_EQ(calls[2].input, evil_line + "\n@end\n");
    std::string escaped;
    // Within the double-quoted variable just the quote and the backslash need escaping: it's "$(
    // becomes it's \"$(, while the single quote, backticks and braces stay as they are.
    for (char c : evil) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    EXPECT_EQ(calls[4].argv[4], extra_vars_for("5", "60", escaped));
    EXPECT_EQ(testing_support::read_whole(bed.root() / "ansible/exp_5.hosts"), "[exp_5]\n" + host + " ansible_user=pi\n");
    // Covers the relative "touch canary" of the file name as well, but only as long as the working
    // directory is the bed's root, which the next check confirms.
    EXPECT_FALSE(fs::exists(canary));
    EXPECT_EQ(fs::current_path(), bed.root()) << "where the file's canary would appear";
}

// DEPLOYED says that the sequence was carried through, not that its commands succeeded. A failed
// compile does not stop the pushes, and failed pushes do not stop the playbook; each failure gets
// its own line, in the order of the steps.
TEST(ProcessExp, ReportsFailedCommandsAndStillCountsAsDeployed) {
    fake_bed bed;
    setenv("FAKE_SSH_STATUS", "255", 1);
    setenv("FAKE_DOCKER_STATUS", "125", 1);
    setenv("FAKE_PLAYBOOK_STATUS", "2", 1);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(deploy(bed, worked_example), DEPLOYED);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing_support::without_run_times(testing::internal::GetCapturedStderr()),
              "expdeployd: experiment 12 (blink test): compile ended with status 125 (log: ./logs/exp_12.log)\n"
              "expdeployd: experiment 12 (blink test): push to node1 ended with status 255 (log: ./logs/exp_12.log)\n"
              "expdeployd: experiment 12 (blink test): push to node2 ended with status 255 (log: ./logs/exp_12.log)\n"
              "expdeployd: experiment 12 (blink test): playbook ended 2 after N s (log: ./logs/exp_12.log)\n");
}

TEST(ProcessExp, ReportsCommandsThatCannotStart) {
    fake_bed bed;
    const fs::path empty = bed.root() / "bin";
    fs::create_directory(empty);
    // Copied into a string, because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    const std::string old_path = std::getenv("PATH");
    setenv("PATH", empty.c_str(), 1);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    event_loop loop;
    run_set commands(loop);
    // Runs the compile command once by itself to see start_error, which process_exp does not hand
    // back; its answer is DEPLOYED even though no program could be started.
    const command_end compile =
        run_one(commands, compile_command(testing_support::deployable_of(worked_example), bed.settings(), "c"), COMPILE_TIMEOUT);
    // PATH may be put back only after this call: it waits for the background work, so the
    // playbook's keeper also meets the empty folder.
    const int answer = deploy(bed, worked_example);
    setenv("PATH", old_path.c_str(), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(compile.start_error, ENOENT);
    EXPECT_EQ(answer, DEPLOYED);
    const std::string prefix = "experiment 12 (blink test): ";
    // The playbook's keeper is found by its path; it is the one that cannot start runuser.
    EXPECT_EQ(testing_support::without_run_times(testing::internal::GetCapturedStderr()),
              "expdeployd: " + prefix + "compile: cannot start docker: No such file or directory (log: ./logs/exp_12.log)\n" +
              "expdeployd: " + prefix + "push to node1: cannot start runuser: No such file or directory (log: ./logs/exp_12.log)\n" +
              "expdeployd: " + prefix + "push to node2: cannot start runuser: No such file or directory (log: ./logs/exp_12.log)\n" +
              "expdeployd-keeper: " + prefix + "playbook: cannot start runuser: No such file or directory\n" +
              "expdeployd: " + prefix + "playbook ended 127 after N s (log: ./logs/exp_12.log)\n");
    // Pushes that never started do not keep the inventory from being written.
    EXPECT_TRUE(fs::exists(bed.root() / "ansible/exp_12.hosts"));
}

// Without its keeper no playbook starts: the cause named is the keeper, by
// the path it was looked for at, not the program it would have run.
TEST(ProcessExp, AKeeperThatCannotStartIsNamedWithItsPath) {
    fake_bed bed;
    deploy_settings settings = bed.settings();
    // An absolute path that leads nowhere. PATH is left alone, so the compile and the pushes still
    // run and the keeper is the one thing missing.
    settings.keeper_path = (bed.root() / "libexec/expdeployd-keeper").string();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(deploy(worked_example, settings), DEPLOYED);
    testing::internal::GetCapturedStdout();
    const std::string cause = "cannot start the keeper " + settings.keeper_path + ": No such file or directory";
    // Compared without removing run times: a playbook that was not started has no line with its
    // end and duration.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "expdeployd: experiment 12 (blink test): playbook: " + cause + "\n");
    // The same cause must also stand in the experiment's own log, not just on standard error.
    EXPECT_NE(testing_support::read_whole(bed.root() / "logs/exp_12.log").find("==> expdeployd: playbook not started: " + cause + "\n"),
              std::string::npos)
        << testing_support::read_whole(bed.root() / "logs/exp_12.log");
    // The earlier steps may be in this list, so the check counts the playbook alone instead of
    // asking for no calls.
    const std::vector<std::string> ran = programs(bed.calls());
    EXPECT_EQ(std::count(ran.begin(), ran.end(), "ansible-playbook"), 0) << testing::PrintToString(ran);
}

TEST(ProcessExp, InventoryFolderThatCannotBeWrittenHoldsTheWholeDeployment) {
    fake_bed bed;
    deploy_settings settings = bed.settings();
    // The folder "missing" does not exist, so the failure shows before the first command. That
    // early check matters: pushing first would send the same lines to the nodes again at each scan
    // that retries.
    settings.inventory_path_format = (bed.root() / "missing/exp_%d.hosts").string();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    daemon_state state(settings);
    deploy_context context = state.context();
    // Called directly and without await_background, since this answer means that no playbook was
    // started.
    EXPECT_EQ(process_exp(testing_support::deployable_of(worked_example), context, settings), INVENTORY_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing_support::without_run_times(testing::internal::GetCapturedStderr()),
              "expdeployd: experiment 12 (blink test): cannot write inventory " + bed.root().string() +
                  "/missing/exp_12.hosts: No such file or directory; nothing pushed, tried again at the next scan\n");
    EXPECT_TRUE(bed.calls().empty());
}

TEST(ProcessExp, InventoryThatCannotBePutInPlaceStopsBeforeThePlaybookAndLeavesNoDraft) {
    fake_bed bed;
    const fs::path inventories = bed.root() / "ansible";
    // A folder stands at the inventory's own path. Its parent can be written, so the early check
    // passes and the pushes run; the failure comes only when the finished file should take its
    // final name.
    fs::create_directory(inventories / "exp_12.hosts");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    daemon_state state(bed.settings());
    deploy_context context = state.context();
    EXPECT_EQ(process_exp(testing_support::deployable_of(worked_example), context, bed.settings()),
              INVENTORY_FAILED);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing_support::without_run_times(testing::internal::GetCapturedStderr()),
              "expdeployd: experiment 12 (blink test): cannot write inventory " + inventories.string() +
                  "/exp_12.hosts: Is a directory; playbook not started, tried again at the next scan\n");
    // The last call is a push, so not even the runuser that would start the playbook was run.
    EXPECT_EQ(programs(bed.calls()).back(), "ssh");
    // Counts the entries of the folder: the one left is exp_12.hosts itself, and a forgotten draft
    // would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(inventories), fs::directory_iterator()), 1);
}

TEST(ProcessExp, InventoryOfTheSameIdIsReplaced) {
    fake_bed bed;
    testing::internal::CaptureStdout();
    deploy(bed, worked_example);
    // The added nodes line joins the first one, so the second deployment has three hosts.
    // Appending to the old file instead of replacing it would leave a second [exp_12] group in the
    // text below.
    deploy(bed, worked_example + "nodes: [x@node3]\n");
    testing::internal::GetCapturedStdout();
    const fs::path inventory = bed.root() / "ansible/exp_12.hosts";
    EXPECT_EQ(testing_support::read_whole(inventory),
              "[exp_12]\nnode1 ansible_user=pi\nnode2 ansible_user=pi\nnode3 ansible_user=pi\n");
    // An exact comparison: a mode that is wider or narrower than 0644 fails as well.
    EXPECT_EQ(fs::status(inventory).permissions(), fs::perms(0644)) << "the deploy account reads it";
}

TEST(Commands, PushCarriesTheLinesOfItsNodeOnly) {
    // Two hosts give two nodes, in order of first appearance. The date "d" gets through because
    // vetting does not parse it, and nothing here asks whether the experiment is due.
    const deployable exp = testing_support::deployable_of(
        "exp_id: 3\nname: n\ndate: d\ntime: 0:1\narch: x86\ndir: d\nnodes: [a@h1, b@h1, c@h2]\n");
    EXPECT_EQ(push_command(exp, exp.nodes()[0], {}).input, "a\nb\n@end\n");
    EXPECT_EQ(push_command(exp, exp.nodes()[1], {}).input, "c\n@end\n");
    // config_text joins the lines without a final newline or end mark; push_command adds both, as
    // the two inputs above show.
    EXPECT_EQ(config_text(exp.nodes()[0]), "a\nb");
}

TEST(Commands, PathsHoldTheWholeValues) {
    const std::string dir(1000, 'd');
    // Read but not vetted, so the other keys may be missing; just dir is used.
    const exp_ptr exp = read_description("exp_id: 3\ndir: " + dir + "\n");
    deploy_settings settings;
    // The root already ends in a slash, so dir follows it directly, and all 1000 characters must
    // come through uncut.
    EXPECT_EQ(program_path(settings, *exp->dir), std::string(FILES_ROOT) + dir + "/out.bin");
    EXPECT_EQ(inventory_path(settings, -5), "/etc/ansible/exp_-5.hosts");
}

TEST(Commands, TheIdGoesIntoTheFileNameEvenWhenTheFolderHoldsAPercentD) {
    deploy_settings settings;
    settings.inventory_path_format = "/srv/100%d/exp_%d.hosts";
    // Of the two places only the one in the file name takes the id. Filling the first one would
    // give /srv/1007/, a different folder.
    EXPECT_EQ(inventory_path(settings, 7), "/srv/100%d/exp_7.hosts");
}

// A count of 2 gives "nodes: [line1@node1, line2@node2]". Each host has a line of its own, so
// input that reached the wrong node would be noticed.
std::string nodes_list(int count) {
    std::string list = "nodes: [";
    for (int i = 1; i <= count; ++i) {
        if (i > 1) list += ", ";
        list += "line" + std::to_string(i) + "@node" + std::to_string(i);
    }
    return list + "]\n";
}

// The result refers into calls, which must outlive it. A host without a push throws, which fails
// the test instead of letting it go on with a wrong record.
const recorded_call& call_to(const std::vector<recorded_call>& calls, const std::string& host) {
    for (const recorded_call& call : calls)
        if (call.program == "ssh" && call.argv[8] == "pi@" + host) return call;
    throw std::runtime_error("no push to " + host);
}

TEST(FanOut, PushesRunAtMostFanoutAtATimeEachWithItsOwnInputAndAllEndBeforeThePlaybook) {
    fake_bed bed;
    deploy_settings settings = bed.settings();
    settings.push_fanout = 4;
    // Each push lasts long enough for others to start beside it; ten nodes at four a time need at
    // least three rounds.
    setenv("FAKE_SSH_SECONDS", "0.3", 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(deploy("exp_id: 4\nname: n\ndate: 2000-01-01T00:00\ntime: 0:1\narch: x86\ndir: d\n" +
                         nodes_list(10), settings),
              DEPLOYED);
    testing::internal::GetCapturedStdout();

    const auto calls = bed.calls();
    std::vector<std::pair<long long, int>> edges;  // +1 at each start, -1 at each end
    for (int i = 1; i <= 10; ++i) {
        const recorded_call& push = call_to(calls, "node" + std::to_string(i));
        EXPECT_EQ(push.input, "line" + std::to_string(i) + "\n" + std::string(PUSH_END_MARK) + "\n");
        // The end is optional in a record, so it is checked before it is read below.
        ASSERT_TRUE(push.end_ns);
        edges.push_back({push.start_ns, +1});
        edges.push_back({*push.end_ns, -1});
    }
    // Pairs sort by time and then by change, so at equal times -1 comes before +1: a push that
    // starts at the very moment another ends is not counted as running beside it.
    std::sort(edges.begin(), edges.end());
    int running = 0;
    int most = 0;
    // running is updated inside the call. Two starts followed by an end take it through 1, 2, 1
    // and leave most at 2.
    for (const auto& [at, change] : edges) most = std::max(most, running += change);
    // The upper bound is the rule that must hold. The lower one asks just for some overlap, since
    // a busy machine need not reach four at once.
    EXPECT_LE(most, 4);
    EXPECT_GE(most, 2) << "the pushes did not overlap at all";

    ASSERT_EQ(calls.back().program, "ansible-playbook");
    // The entry before the playbook is the runuser that starts it, so its start is the earliest
    // sign of that step. The loop holds every recorded end against it; the playbook's own two
    // entries can pass only without an end, as theirs would lie later.
    const recorded_call& playbook_runner = calls[calls.size() - 2];
    for (const recorded_call& call : calls) {
        if (call.end_ns) {
            EXPECT_LT(*call.end_ns, playbook_runner.start_ns);
        }
    }
}

TEST(FanOut, HungPushIsStoppedAtItsLimitAndReportedInNodeOrder) {
    fake_bed bed;
    deploy_settings settings = bed.settings();
    // node1 hangs until this limit while node2 and node3 fail by themselves, so node1 ends last.
    // The report still names it first, because it follows the nodes' order and not the order of
    // ending.
    settings.push_timeout = std::chrono::milliseconds(400);
    setenv("FAKE_SSH_HANG", "node1", 1);
    setenv("FAKE_SSH_STATUS", "255", 1);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(deploy("exp_id: 4\nname: n\ndate: 2000-01-01T00:00\ntime: 0:1\narch: x86\ndir: d\n" +
                         nodes_list(3), settings),
              DEPLOYED);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing_support::without_run_times(testing::internal::GetCapturedStderr()),
              "expdeployd: experiment 4 (n): push to node1: stopped at its time limit of 400 ms (log: ./logs/exp_4.log)\n"
              "expdeployd: experiment 4 (n): push to node2 ended with status 255 (log: ./logs/exp_4.log)\n"
              "expdeployd: experiment 4 (n): push to node3 ended with status 255 (log: ./logs/exp_4.log)\n"
              "expdeployd: experiment 4 (n): playbook ended 0 after N s\n");
    const auto calls = bed.calls();
    EXPECT_EQ(programs(calls).back(), "ansible-playbook");
    // Hosts whose push failed or was stopped stay in the inventory, so the playbook still covers
    // them.
    EXPECT_EQ(testing_support::read_whole(bed.root() / "ansible/exp_4.hosts"),
              "[exp_4]\nnode1 ansible_user=pi\nnode2 ansible_user=pi\nnode3 ansible_user=pi\n");
    const recorded_call& hung = call_to(calls, "node1");
    ASSERT_EQ(hung.pids.size(), 2u);
    // The stop must reach both recorded processes of the hung push; ending only the first would
    // leave the other running.
    for (pid_t pid : hung.pids) EXPECT_TRUE(testing_support::process_ends(pid)) << pid;
    int status;
    // With WNOHANG, waitpid gives -1 when there is no child at all, 0 when one is still running
    // and a pid when one has ended uncollected, so -1 rules out both kinds of leftover.
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "a child was left to collect";
}

TEST(FanOut, CompileThatNeverEndsIsStoppedAndTheSequenceGoesOn) {
    fake_bed bed;
    deploy_settings settings = bed.settings();
    // The pushes that follow succeed and are not reported, so just the stopped compile and the
    // playbook's end appear. The limit is printed in whole seconds here, where the 400 ms above
    // kept its milliseconds.
    settings.compile_timeout = std::chrono::seconds(1);
    setenv("FAKE_DOCKER_HANG", "yes", 1);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(deploy(worked_example, settings), DEPLOYED);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing_support::without_run_times(testing::internal::GetCapturedStderr()),
              "expdeployd: experiment 12 (blink test): compile: stopped at its time limit of 1 s (log: ./logs/exp_12.log)\n"
              "expdeployd: experiment 12 (blink test): playbook ended 0 after N s\n");
    EXPECT_EQ(programs(bed.calls()).back(), "ansible-playbook");
}

// The engine's stop of a compile's container runs on the daemon's loop,
// which serves the tools' requests meanwhile.
TEST(FanOut, ARequestIsAnsweredWhileTheCompilesContainerIsBeingStopped) {
    fake_bed bed;
    deploy_settings settings = bed.settings();
    settings.run_dir = (bed.root() / "run").string() + "/";
    settings.compile_timeout = std::chrono::milliseconds(300);
    setenv("FAKE_DOCKER_HANG", "yes", 1);
    // Makes the engine's stop last far longer than an answer should take, which leaves a clear gap
    // between the two times compared at the end.
    setenv("FAKE_DOCKER_STOP_SECONDS", "5", 1);
    daemon_state state(settings);
    testing::internal::CaptureStderr();
    open_control(state, settings);
    // Set up before process_exp, which keeps this thread busy until the compile has been stopped;
    // the request has to arrive during that call.
    testing_support::late_request request(bed.root() / "log", "docker", "stop", bed.root() / "run/control", "77",
                                          0, bed.root() / "answer");
    testing::internal::CaptureStdout();
    deploy_context context = state.context();
    EXPECT_EQ(process_exp(testing_support::deployable_of(worked_example), context, settings), DEPLOYED);
    testing::internal::GetCapturedStdout();
    const std::optional<testing_support::heard_answer> answer = request.answer();
    testing_support::await_background(state);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answer) << "no answer heard";
    // No experiment 77 exists, but a "not found" is a full answer and shows that the loop read and
    // served the request.
    EXPECT_EQ(answer->text, "not found experiment 77\n");
    std::optional<long long> stop_ended;
    // Picks the stop out from the compile, which is also a docker call, by its first argument.
    for (const recorded_call& call : bed.calls())
        if (call.program == "docker" && call.argv.at(0) == "stop") stop_ended = call.end_ns;
    ASSERT_TRUE(stop_ended);
    EXPECT_LT(answer->at_ns, *stop_ended) << "answered only after the engine's stop had ended";
    EXPECT_EQ(programs(bed.calls()).back(), "ansible-playbook") << "the deployment went on";
}

}  // namespace
