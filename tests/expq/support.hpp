// What expq's tests share: descriptions, deployments as the record holds
// them, a scratch bed of drop, log, state and run folders, and expq itself
// run over it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/owned_fd.hpp"
#include "base/proc_stat.hpp"
#include "bed/run_info.hpp"
#include "experiment/schedule.hpp"
#include "fixture.hpp"
#include "record/path.hpp"
#include "record/record.hpp"
#include "record/rows.hpp"

extern char** environ;

namespace expq_testing {

namespace fs = std::filesystem;
using namespace expdeployd;

inline std::string description(int id, const std::string& date, const std::string& time, const std::string& nodes) {
    return "exp_id: " + std::to_string(id) + "\nname: e" + std::to_string(id) + "\ndate: " + date + "\ntime: " + time +
           "\narch: x86\ndir: d\nnodes: [" + nodes + "]\n";
}

// A deployment of exp_id on hosts, begun at began, as the record reads it
// back: its pushes ended 0, its playbook started (keeper pid, start ticks),
// ended when end is given.
inline deployment_view deployment(std::int32_t exp_id, std::vector<std::string> hosts, std::time_t began,
                                  pid_t pid = 4242, std::uint64_t ticks = 777,
                                  std::optional<playbook_end> end = std::nullopt) {
    deployment_view view;
    view.id = exp_id;
    view.started.entry = "exp" + std::to_string(exp_id);
    view.started.file = {2049, 1000 + static_cast<std::uint64_t>(exp_id), 1};
    view.started.exp_id = exp_id;
    view.started.name = "e" + std::to_string(exp_id);
    view.started.owner_uid = 1000;
    view.started.hosts = hosts;
    view.started.start = began - 5;
    view.started.duration_seconds = 3600;
    view.started.began = began;
    view.booked_end = began + 3600;
    view.started.booked_end = view.booked_end;
    view.ended = began + 2;
    for (const std::string& host : hosts) view.pushes.push_back({host, began + 1, began + 2, "ended 0", push_result::ok});
    view.playbook = playbook_step{{pid, ticks, began + 2}, end};
    view.rename = rename_state::done;
    return view;
}

// A process that sleeps until it is killed, standing for a playbook's keeper.
class sleeper {
public:
    sleeper() {
        char sleep[] = "/bin/sleep", seconds[] = "300";
        char* argv[] = {sleep, seconds, nullptr};
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0) pid_ = 0;
    }
    ~sleeper() { end(); }
    sleeper(const sleeper&) = delete;
    sleeper& operator=(const sleeper&) = delete;

    pid_t pid() const { return pid_; }
    std::uint64_t start_ticks() const { return read_proc_stat(pid_).value_or(proc_stat{}).start_ticks; }
    void end() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

private:
    pid_t pid_ = 0;
};

// What a run of expq printed and how it ended.
struct expq_result {
    int status = -1;  // the exit status, or 128 + the signal
    std::string out, err;
};

// A scratch bed: toflash/, logs/, state/ (the record) and run/ (the run
// folder, empty until a daemon is made to stand there).
class expq_bed {
public:
    expq_bed() {
        for (const char* sub : {"toflash", "logs", "state", "run", "elsewhere"}) fs::create_directory(root() / sub);
    }

    const fs::path& root() const { return dir_.path(); }
    fs::path drop_dir() const { return root() / "toflash"; }
    std::string drop_dir_text() const { return drop_dir().string() + "/"; }

    // A description that has been there a while: it has settled.
    void drop(const std::string& name, const std::string& text) const {
        drop_fresh(name, text);
        set_mtime(name, std::time(nullptr) - 60);
    }
    void drop_fresh(const std::string& name, const std::string& text) const {
        testing_support::write_file(drop_dir() / name, text);
    }
    void set_mtime(const std::string& name, std::time_t when) const {
        const timespec times[2] = {{when, 0}, {when, 0}};
        utimensat(AT_FDCWD, (drop_dir() / name).c_str(), times, 0);
    }
    struct stat status_of(const std::string& name) const {
        struct stat st {};
        lstat((drop_dir() / name).c_str(), &st);
        return st;
    }

    // The record the daemon would keep in state/.
    daemon_record& record() {
        if (!record_) record_.emplace((root() / "state").string() + "/");
        return *record_;
    }

    // The daemon stops: the record is closed.
    void stop_record() { record_.reset(); }

    // Records the deployment of the drop-folder file name (as it is now),
    // deployed as entry, of exp_id on hosts, begun at began, with its
    // playbook's keeper pid and start ticks; its id.
    deployment_id deploy(const std::string& name, const std::string& entry, std::int32_t exp_id,
                         const std::vector<std::string>& hosts, std::time_t began, pid_t pid, std::uint64_t ticks,
                         const std::string& compile = "ended 0", const std::string& cgroup = "",
                         const std::string& session_scopes = "") {
        const struct stat st = status_of(name);
        deployment_start start{entry, identity_of(st), exp_id, "e" + std::to_string(exp_id), st.st_uid, hosts,
                               began - 5, 3600, began + 3600, "./logs/exp_" + std::to_string(exp_id) + ".log", began};
        const deployment_id id = record().begin_deployment(start);
        record().begin_compile(id, began);
        record().end_compile(id, {compile, true, began});
        record().begin_pushes(id, hosts, began);
        std::vector<push_end> ends;
        for (const std::string& host : hosts) ends.push_back({host, "ended 0", push_result::ok});
        record().end_pushes(id, ends, began + 1);
        record().note_inventory(id, "/etc/ansible/exp_" + std::to_string(exp_id) + ".hosts", began + 1);
        record().note_playbook_started(id, {pid, ticks, began + 2, cgroup});
        if (!session_scopes.empty()) record().note_playbook_scopes(id, session_scopes);
        return id;
    }

    // A daemon stands here: this process holds the drop folder's lock, and
    // the run folder tells its folders.
    void stand_in_daemon(bool exclusive_nodes = false, int settle_seconds = expdeployd::SETTLE_SECONDS) {
        lock_.reset(open(drop_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        flock(lock_.get(), LOCK_EX);
        write_run_info(getpid(), exclusive_nodes, settle_seconds);
    }
    // The run folder of a daemon that is gone.
    void write_run_info(pid_t pid, bool exclusive_nodes = false, int settle_seconds = expdeployd::SETTLE_SECONDS,
                        const std::string& nodes_file = "") const {
        testing_support::write_file(root() / "run" / "daemon",
                                    format_run_info({drop_dir_text(), (root() / "logs").string() + "/",
                                                     (root() / "state").string() + "/", pid, exclusive_nodes,
                                                     settle_seconds, nodes_file}));
    }
    void daemon_leaves() { lock_.reset(); }

    // The options that point expq at this bed without a run folder.
    std::vector<std::string> folder_options() const {
        return {"--drop-dir", drop_dir().string(), "--log-dir", (root() / "logs").string(), "--state-dir",
                (root() / "state").string(), "--run-dir", (root() / "run").string()};
    }

    // Starts expq with args in the folder cwd (the bed's elsewhere/ when
    // empty), its output going to files; its pid.
    pid_t start(const std::vector<std::string>& args, const fs::path& cwd = {}) {
        ++runs_;
        out_ = root() / ("out." + std::to_string(runs_));
        err_ = root() / ("err." + std::to_string(runs_));
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const fs::path dir = cwd.empty() ? root() / "elsewhere" : cwd;
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        std::vector<std::string> words = {EXPQ_PATH};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        std::vector<std::string> env = {"TZ=UTC0", "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawn(&pid, EXPQ_PATH, &actions, nullptr, argv.data(), envp.data()) != 0) pid = 0;
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    // Waits up to seconds for the expq started last to end (killing it
    // then); what it printed.
    expq_result finish(pid_t pid, double seconds = 20) {
        expq_result result;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        int status = 0;
        for (;;) {
            const pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) break;
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                result.err = "(killed: it did not end in time)\n";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result.out = testing_support::read_whole(out_);
        result.err += testing_support::read_whole(err_);
        return result;
    }

    // Runs expq with the bed's folders and args, and waits for its end.
    expq_result run(const std::vector<std::string>& args, double seconds = 20) {
        std::vector<std::string> all = folder_options();
        all.insert(all.end(), args.begin(), args.end());
        return finish(start(all), seconds);
    }

    // What expq started last has printed so far.
    std::string out_so_far() const { return testing_support::read_whole(out_); }

private:
    testing_support::scratch_dir dir_;
    std::optional<daemon_record> record_;
    owned_fd lock_;
    fs::path out_, err_;
    int runs_ = 0;
};

}  // namespace expq_testing
