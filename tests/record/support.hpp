// What the record's tests share: a deployment to record, each of its steps
// in turn, and the state folder of a scratch directory.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <grp.h>
#include <sched.h>

#include <cstdio>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "record/path.hpp"
#include "record/record.hpp"
#include "record/sqlite.hpp"

namespace record_testing {

namespace fs = std::filesystem;

// A deployment of exp_id on the hosts node1 ... nodeN, begun at began.
inline expdeployd::deployment_start sample_start(std::int32_t exp_id, int hosts, std::time_t began = 1700000000) {
    expdeployd::deployment_start start;
    start.entry = "exp" + std::to_string(exp_id);
    start.file = {2049, 1000 + static_cast<std::uint64_t>(exp_id), 1699999999123456789};
    start.exp_id = exp_id;
    start.name = "blink test";
    start.owner_uid = 1000;
    for (int i = 1; i <= hosts; ++i) start.hosts.push_back("node" + std::to_string(i));
    start.start = began - 60;
    start.duration_seconds = 5400;
    start.log_path = "./logs/exp_" + std::to_string(exp_id) + ".log";
    start.began = began;
    start.booked_end = began + start.duration_seconds;
    return start;
}

// The steps of a deployment in the order the daemon records them.
inline constexpr int deployment_steps = 9;

// Records step (1 to deployment_steps) of the deployment id, begun from start;
// step 1 begins it and answers its id.
inline expdeployd::deployment_id record_step(expdeployd::daemon_record& record, int step,
                                             expdeployd::deployment_id id,
                                             const expdeployd::deployment_start& start) {
    using namespace expdeployd;
    const std::time_t at = start.began + step;
    switch (step) {
        case 1:
            return record.begin_deployment(start);
        case 2:
            record.begin_compile(id, at);
            break;
        case 3:
            record.end_compile(id, {"ended 0", true, at});
            break;
        case 4:
            record.begin_pushes(id, start.hosts, at);
            break;
        case 5: {
            std::vector<push_end> ends;
            for (const std::string& host : start.hosts) ends.push_back({host, "ended 0", push_result::ok});
            record.end_pushes(id, ends, at);
            break;
        }
        case 6:
            record.note_inventory(id, "/etc/ansible/exp_" + std::to_string(start.exp_id) + ".hosts", at);
            break;
        case 7:
            record.note_playbook_started(id, {4242, 777, at});
            break;
        case 8:
            record.note_rename_done(id, at);
            break;
        case 9:
            record.note_playbook_ended(id, {0, at, playbook_end_kind::ended});
            break;
    }
    return id;
}

// Leaves the record at path, closed, as a writer of a rollback journal killed
// in the middle of a change leaves it (a daemon of before the write-ahead
// log): a journal that only a writer may roll back. True once the writer was
// killed so.
inline bool leave_a_half_written_change(const std::string& path) {
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        expdeployd::sqlite::connection writer(path, expdeployd::sqlite::connection::access::read_write_create, 1000);
        // A cache of a few pages spills the change to the file before its commit.
        writer.execute("PRAGMA journal_mode = persist; PRAGMA cache_size = 2; BEGIN IMMEDIATE");
        for (int i = 0; i < 2000; ++i)
            writer.execute(
                "INSERT INTO deployment (entry, device, inode, mtime_ns, exp_id, name, owner_uid, start, booked_end, "
                "log_path, began_at) VALUES (randomblob(200), 1, 2, 3, 4, x'62', 0, 5, 6, x'63', 7)");
        raise(SIGKILL);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Whether a playbook of exp_id is recorded as running.
inline std::optional<bool> exp_running(expdeployd::daemon_record& record, std::int32_t exp_id) {
    const auto running = record.running_playbooks();
    if (!running) return std::nullopt;
    for (const auto& one : *running)
        if (one.exp_id == exp_id) return true;
    return false;
}

inline mode_t mode_of(const fs::path& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// How many lines of text hold what.
inline int count_lines_with(const std::string& text, const std::string& what) {
    int count = 0;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        if (text.substr(start, end - start).find(what) != std::string::npos) ++count;
    return count;
}

// Writes beyond a file size limit fail, even for root, while it lasts.
class file_size_limit {
public:
    explicit file_size_limit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~file_size_limit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, old_handler_);
    }
    file_size_limit(const file_size_limit&) = delete;
    file_size_limit& operator=(const file_size_limit&) = delete;

private:
    rlimit saved_{};
    sighandler_t old_handler_;
};

// Standard error goes to a pipe while it lasts, so that what is reported can
// be read back even while writes to files are made to fail.
class stderr_capture {
public:
    stderr_capture() : saved_(dup(STDERR_FILENO)) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
        read_end_ = fds[0];
        std::fflush(stderr);
        dup2(fds[1], STDERR_FILENO);
        close(fds[1]);
    }
    ~stderr_capture() {
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        close(read_end_);
    }
    stderr_capture(const stderr_capture&) = delete;
    stderr_capture& operator=(const stderr_capture&) = delete;

    // Everything written since the capture began.
    const std::string& text() {
        char buffer[4096];
        for (ssize_t got; (got = read(read_end_, buffer, sizeof buffer)) > 0;)
            text_.append(buffer, static_cast<std::size_t>(got));
        return text_;
    }

private:
    int saved_;
    int read_end_ = -1;
    std::string text_;
};

// A user outside every group of the bed (uid and gid 65534) who holds on to
// everything of the state folder it can open, for as long as it lives: a
// read transaction (BEGIN; SELECT) on every file that is a database, and a
// POSIX read lock on every byte of every file, taken again on each file
// that appears or replaces another. The folder above the state folder must
// let others pass (mode 0711). A child process, ended by its pid.
class hostile_reader {
public:
    explicit hostile_reader(const fs::path& state) {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        std::fflush(nullptr);
        child_ = fork();
        if (child_ < 0) throw std::runtime_error("fork failed");
        if (child_ == 0) {
            close(ready[0]);
            hold(state, ready[1]);
        }
        close(ready[1]);
        char byte = 0;
        // One pass over the folder is done before the test goes on.
        started_ = read(ready[0], &byte, 1) == 1 && byte == 'h';
        close(ready[0]);
    }
    ~hostile_reader() {
        kill(child_, SIGKILL);
        int status = 0;
        while (waitpid(child_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    hostile_reader(const hostile_reader&) = delete;
    hostile_reader& operator=(const hostile_reader&) = delete;

    // True once it holds what it could open of the folder, as that user.
    bool holding() const { return started_; }

private:
    [[noreturn]] static void hold(const fs::path& state, int ready) {
        const gid_t nobody = 65534;
        if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
            setresuid(nobody, nobody, nobody) != 0)
            _exit(2);
        struct held {
            int fd;
            std::unique_ptr<expdeployd::sqlite::connection> reading;
        };
        std::map<std::pair<dev_t, ino_t>, held> files;  // kept open: a close would drop the locks
        bool told = false;
        for (;;) {
            if (DIR* folder = opendir(state.c_str())) {
                while (const dirent* entry = readdir(folder)) {
                    const std::string path = (state / entry->d_name).string();
                    // Looked at before it is opened: closing a descriptor of a
                    // file held already would drop every lock on it.
                    struct stat st {};
                    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || files.count({st.st_dev, st.st_ino}) != 0)
                        continue;
                    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                    if (fd < 0) continue;
                    if (fstat(fd, &st) != 0 || files.count({st.st_dev, st.st_ino}) != 0) {
                        close(fd);
                        continue;
                    }
                    held kept{fd, nullptr};
                    try {
                        auto db = std::make_unique<expdeployd::sqlite::connection>(
                            path, expdeployd::sqlite::connection::access::read_only, 0);
                        db->execute("BEGIN; SELECT count(*) FROM sqlite_schema");
                        kept.reading = std::move(db);
                    } catch (const std::exception&) {
                        // Not a database, or one it cannot read: its bytes are locked all the same.
                    }
                    struct flock lock {};
                    lock.l_type = F_RDLCK;
                    lock.l_whence = SEEK_SET;
                    lock.l_start = 0;
                    lock.l_len = 0;  // to the end of the file and past it, lock bytes included
                    fcntl(fd, F_SETLK, &lock);
                    files.emplace(std::make_pair(st.st_dev, st.st_ino), std::move(kept));
                }
                closedir(folder);
            }
            if (!told) told = write(ready, "h", 1) == 1;
            usleep(20000);
        }
    }

    pid_t child_ = -1;
    bool started_ = false;
};

}  // namespace record_testing
