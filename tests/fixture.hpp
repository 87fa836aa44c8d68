// Shared test fixtures: scratch directories, stand-in programs first on PATH,
// the calls those stand-ins recorded, and a cgroup of the test process's own.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd_io.hpp"
#include "base/settings.hpp"
#include "daemon/scan.hpp"
#include "experiment/deployable.hpp"
#include "experiment/reader.hpp"
#include "runs/fan_out.hpp"
#include "runs/run_cgroup.hpp"

namespace testing_support {

namespace fs = std::filesystem;

inline std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The parts of bytes that each end in a zero byte, as /proc/PID/environ and
// /proc/PID/cmdline hold them.
inline std::vector<std::string> nul_separated(const std::string& bytes) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1)
        parts.push_back(bytes.substr(start, end - start));
    return parts;
}

// The description as the deployment takes it; throws, naming the refusals,
// when the rules refuse it.
inline expdeployd::deployable deployable_of(std::string_view text) {
    expdeployd::vetted_exp vetted = expdeployd::vet_exp(expdeployd::read_description(text));
    if (const auto* refusals = std::get_if<std::vector<expdeployd::refusal>>(&vetted))
        throw std::runtime_error("refused: " + expdeployd::join_messages(*refusals));
    return std::get<expdeployd::deployable>(std::move(vetted));
}

// The daemon's standard error without its lines of information (its start
// line, a playbook that ended well, which comes whenever the loop notices
// an end): what the daemon reported as a fault or a warning, in order.
inline std::string errors_only(const std::string& err) {
    std::string kept;
    std::size_t start = 0;
    while (start < err.size()) {
        std::size_t end = err.find('\n', start);
        end = end == std::string::npos ? err.size() : end + 1;
        const std::string_view line(err.data() + start, end - start);
        const bool info = (line.rfind("expdeployd: experiment ", 0) == 0 &&
                           line.find(": playbook ended 0 after ") != std::string_view::npos) ||
                          line.rfind("expdeployd " EXPDEPLOYD_VERSION " starting: ", 0) == 0;
        if (!info) kept.append(line);
        start = end;
    }
    return kept;
}

// What one scan printed: its standard output, and the faults and warnings
// of its standard error (errors_only).
struct scan_output {
    std::string out;
    std::string err;
};

// Runs one scan with its output captured.
inline scan_output scan(expdeployd::daemon_state& state, const expdeployd::deploy_settings& settings) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    expdeployd::check_files(state, settings);
    return {testing::internal::GetCapturedStdout(), errors_only(testing::internal::GetCapturedStderr())};
}

// The text with each "after N s" that tells how long a playbook ran written
// "after N s": a quick one may end in the second after the one it started in.
inline std::string without_run_times(std::string text) {
    static const std::string mark = " after ";
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
        std::size_t digits = at + mark.size();
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
        if (digits > at + mark.size() && text.compare(digits, 2, " s") == 0)
            text.replace(at + mark.size(), digits - at - mark.size(), "N");
    }
    return text;
}

// What a daemon working in root writes when its drop folder ./toflash/ is gone.
inline std::string drop_folder_gone(const fs::path& root) {
    return "Dossier toflash non trouvable: No such file or directory\n"
           "expdeployd: the drop folder tried: " + fs::canonical(root).string() + "/toflash/\n";
}

// Every test process runs in a cgroup (v2) of its own, made under the one it
// was started in: the daemons it runs (in it, or started from it) make the
// cgroups of their runs there, never among the machine's own. When the
// tests end, the process goes back, and the cgroup goes with what is left in
// it (killed: only the tests' own processes can be there).
class own_cgroup_environment : public testing::Environment {
public:
    void SetUp() override {
        std::string mountinfo, own;
        if (!expdeployd::read_bytes("/proc/self/mountinfo", 1 << 20, mountinfo) ||
            !expdeployd::read_bytes("/proc/self/cgroup", 1 << 16, own))
            return;
        const std::optional<std::string> mount = expdeployd::cgroup2_mount_point(mountinfo);
        const std::optional<std::string> path = expdeployd::unified_cgroup_of(own);
        if (!mount || !path) return;
        origin_ = *mount + (*path == "/" ? "" : *path);
        const std::string made = origin_ + "/expdeployd-test." + std::to_string(getpid());
        if (mkdir(made.c_str(), 0755) != 0) return;
        if (!enter(made)) {
            rmdir(made.c_str());
            return;
        }
        made_ = made;
    }

    void TearDown() override {
        if (made_.empty()) return;
        enter(origin_);
        remove_tree(made_);
    }

private:
    static bool enter(const std::string& cgroup) {
        std::ofstream procs(cgroup + "/cgroup.procs");
        procs << getpid() << std::flush;
        return procs.good();
    }

    static void remove_tree(const std::string& cgroup) {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(cgroup, ignored))
            if (entry.is_directory(ignored)) remove_tree(entry.path().string());
        if (rmdir(cgroup.c_str()) == 0) return;
        std::ofstream(cgroup + "/cgroup.kill") << "1" << std::flush;
        for (int tries = 0; tries < 500 && rmdir(cgroup.c_str()) != 0; ++tries) usleep(10000);
    }

    std::string origin_;
    std::string made_;
};

inline testing::Environment* const own_cgroup = testing::AddGlobalTestEnvironment(new own_cgroup_environment);

// A directory of its own for one test, removed with everything in it.
class scratch_dir {
public:
    scratch_dir() {
        std::string pattern = (fs::temp_directory_path() / "expdeployd-test.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    // A child that is still ending (a stand-in recording its call) can add a
    // file while the tree is being removed; the removal is tried again then.
    ~scratch_dir() {
        std::error_code ignored;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
        for (int attempt = 0; attempt < 100 && fs::exists(path_, ignored); ++attempt) {
            if (attempt > 0) usleep(20000);
            fs::remove_all(path_, ignored);
        }
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Runs the daemon's loop until every playbook it runs has ended and been
// noted, or a minute has passed.
inline void await_background(expdeployd::daemon_state& state) {
    const auto deadline = expdeployd::event_loop::clock::now() + std::chrono::minutes(1);
    while (state.runs.count() > 0 && expdeployd::event_loop::clock::now() < deadline)
        state.loop.run_once(deadline);
}

// True once the process has ended (a zombie counts as ended), waiting up to
// a few seconds for it.
inline bool process_ends(pid_t pid) {
    for (int tries = 0; tries < 250; ++tries) {
        const std::string stat = read_whole("/proc/" + std::to_string(pid) + "/stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.compare(close, 3, ") Z") == 0) return true;
        usleep(20000);
    }
    return false;
}

struct recorded_call {
    std::string program;
    std::vector<std::string> argv;
    std::optional<std::string> input;
    long long start_ns = 0;
    std::optional<long long> end_ns;  // recorded by stand-ins told to last a while
    std::vector<pid_t> pids;          // of a stand-in that hangs: itself and what it waits on
};

// The calls recorded under log, in the order they were made.
inline std::vector<recorded_call> read_calls(const fs::path& log) {
    std::vector<fs::path> argv_files;
    for (const auto& entry : fs::directory_iterator(log))
        if (entry.path().extension() == ".argv") argv_files.push_back(entry.path());
    std::sort(argv_files.begin(), argv_files.end());
    std::vector<recorded_call> calls;
    for (const fs::path& file : argv_files) {
        recorded_call call;
        const std::string stem = file.stem().string();  // <stamp>-<program>.<random>
        const std::size_t dash = stem.find('-');
        call.program = stem.substr(dash + 1, stem.rfind('.') - dash - 1);
        call.start_ns = std::stoll(stem.substr(0, dash));
        call.argv = nul_separated(read_whole(file));
        fs::path input = file;
        input.replace_extension(".stdin");
        if (fs::exists(input)) call.input = read_whole(input);
        fs::path end = file;
        if (fs::exists(end.replace_extension(".end"))) call.end_ns = std::stoll(read_whole(end));
        fs::path pids = file;
        std::istringstream pid_list(read_whole(pids.replace_extension(".pids")));
        for (pid_t pid; pid_list >> pid;) call.pids.push_back(pid);
        calls.push_back(std::move(call));
    }
    return calls;
}

// A scratch test bed: the working directory holds toflash/, files/ (the files
// root), ansible/ (the inventories) and log/ (the recorded calls), and the
// stand-in programs come first on PATH. Restores both when it ends.
class fake_bed {
public:
    fake_bed() : old_cwd_(fs::current_path()), old_path_(std::getenv("PATH")) {
        for (const char* sub : {"toflash", "files", "ansible", "log", "state"}) fs::create_directory(root() / sub);
        setenv("PATH", (std::string(FAKES_DIR) + ":" + old_path_).c_str(), 1);
        setenv("FAKE_LOG", (root() / "log").c_str(), 1);
        fs::current_path(root());
    }
    ~fake_bed() {
        wait_for_children();
        fs::current_path(old_cwd_);
        setenv("PATH", old_path_.c_str(), 1);
        for (const char* name : {"FAKE_LOG", "FAKE_SSH_STATUS", "FAKE_SSH_NO_READ", "FAKE_SSH_SECONDS",
                                 "FAKE_SSH_HANG", "FAKE_SSH_IGNORE_TERM", "FAKE_DOCKER_STATUS", "FAKE_DOCKER_HANG",
                                 "FAKE_DOCKER_STOP_SECONDS",
                                 "FAKE_PLAYBOOK_STATUS", "FAKE_SSH_SAY", "FAKE_PLAYBOOK_SLEEP", "FAKE_PLAYBOOK_IGNORE_TERM",
                                 "FAKE_PLAYBOOK_ESCAPE", "FAKE_STOP_PLAYBOOK", "FAKE_STOP_FIFO", "FAKE_SSH_FAIL_HOST",
                                 "FAKE_SESSION_SCOPE"})
            unsetenv(name);
    }
    fake_bed(const fake_bed&) = delete;
    fake_bed& operator=(const fake_bed&) = delete;

    const fs::path& root() const { return dir_.path(); }

    expdeployd::deploy_settings settings() const {
        expdeployd::deploy_settings settings;
        settings.files_root = (root() / "files").string() + "/";
        settings.playbook_path = (root() / "playbook.yml").string();
        settings.inventory_path_format = (root() / "ansible" / "exp_%d.hosts").string();
        settings.state_dir = (root() / "state").string() + "/";
        settings.keeper_path = KEEPER_BIN;
        // The bed's own node list, none until a test writes one: never the machine's.
        settings.nodes_file = (root() / "nodes").string();
        // Tests drop a description and scan at once.
        settings.settle_seconds = 0;
        return settings;
    }

    void drop(const std::string& name, std::string_view text) const {
        write_file(root() / "toflash" / name, text);
    }

    std::vector<recorded_call> calls() const { return read_calls(root() / "log"); }

private:
    // A playbook started in the background may still be recording its call;
    // removing the bed under it would leave the directory behind.
    static void wait_for_children() {
        for (int waited_ms = 0; waited_ms < 10000;) {
            const pid_t pid = waitpid(-1, nullptr, WNOHANG);
            if (pid > 0) continue;
            if (pid < 0 && errno != EINTR) return;
            usleep(10000);
            waited_ms += 10;
        }
    }

    scratch_dir dir_;
    fs::path old_cwd_;
    std::string old_path_;
};

}  // namespace testing_support
