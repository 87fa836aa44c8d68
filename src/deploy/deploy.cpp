#include "deploy/deploy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>

#include "deploy/commands.hpp"
#include "deploy/exec.hpp"
#include "deploy/exp_log.hpp"
#include "deploy/inventory.hpp"
#include "deploy/schedule.hpp"
#include "base/report.hpp"
#include "watcher/stop.hpp"

namespace expdeployd {

bool cannot_read(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return true;
    close(fd);
    return false;
}

int binary_not_present(const deployable& exp, const deploy_settings& settings) {
    return cannot_read(program_path(settings, exp.dir())) ? 1 : 0;
}

namespace {

void hand_over(const deployable& exp, const std::string& text, std::string* failure) {
    const std::string line = describe_exp(exp) + ": " + text;
    if (failure != nullptr) {
        *failure = line;
    } else {
        report(severity::error, "expdeployd: " + line);
    }
}

// The experiment's log while it is deployed; when it cannot be opened, the
// programs write to the daemon's output and nothing is noted.
class open_exp_log {
public:
    open_exp_log(const deployable& exp, const deploy_settings& settings) : path_(log_path(settings, exp.exp_id())) {
        std::string error;
        fd_ = open_log(settings, exp.exp_id(), error);
        if (fd_ < 0)
            report(severity::warning, "expdeployd: " + describe_exp(exp) + ": " + error +
                                          "; its programs write to the daemon's output");
    }
    ~open_exp_log() {
        if (fd_ >= 0) close(fd_);
    }
    open_exp_log(const open_exp_log&) = delete;
    open_exp_log& operator=(const open_exp_log&) = delete;

    bool opened() const { return fd_ >= 0; }

    // A full disk loses the note, never the deployment.
    void note(std::string_view lines) const {
        if (fd_ >= 0) write_all(fd_, lines);
    }

    command& lead_output(command& cmd) const {
        if (fd_ >= 0) {
            cmd.output_fd = fd_;
            cmd.output_name = path_;
        }
        return cmd;
    }

private:
    std::string path_;
    int fd_;
};

// Notes how the playbook ended in its log, once it is collected.
runner::end_handler note_end(const deploy_settings& settings, std::int32_t exp_id) {
    return [log_dir = settings.log_dir, exp_id, started = std::chrono::steady_clock::now()](int wait_status) {
        deploy_settings where;
        where.log_dir = log_dir;
        std::string error;
        const int fd = open_log(where, exp_id, error);
        if (fd < 0) {
            report(severity::warning, "expdeployd: experiment " + std::to_string(exp_id) + ": " + error +
                                          "; how its playbook ended is not noted there");
            return;
        }
        const auto ran = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
        write_all(fd, log_footer(wait_status, std::time(nullptr), ran.count()));
        close(fd);
    };
}

}  // namespace

int process_exp(const deployable& exp, runner& commands, const deploy_settings& settings,
                std::string* failure, std::string_view entry) {
    if (!start_has_come(exp, std::time(nullptr))) return NOT_DUE;
    const std::int32_t id = exp.exp_id();
    // Two deployments of one id would share the inventory and the group.
    if (const experiment_tag* running = commands.running_for(id)) {
        hand_over(exp, "waits until the playbook of " + running->name +
                           " has ended; it is deployed at the first scan after that", failure);
        return WAITING;
    }
    // Written before anything else, so that an inventory folder that cannot
    // take it holds the whole deployment, not only its playbook.
    std::string error;
    std::optional<inventory_draft> inventory =
        inventory_draft::write(inventory_path(settings, id), inventory_text(exp, settings), error);
    if (!inventory) {
        hand_over(exp, error + "; nothing pushed, tried again at the next scan", failure);
        return INVENTORY_FAILED;
    }
    print_start_message(exp);
    const open_exp_log log(exp, settings);
    log.note(log_header(std::time(nullptr), entry, exp));
    if (exp.arch() != "arm") {
        log.note(log_step("compile", "not needed, the arch is not arm"));
    } else if (binary_not_present(exp, settings) == 0) {
        log.note(log_step("compile", "not needed, out.bin is there"));
    } else {
        std::string status = "not started, as the daemon stops";
        if (!stop_requested()) {
            command compile = compile_command(exp, settings);
            commands.run(log.lead_output(compile), settings.compile_timeout, stop_fd(), &status);
        }
        log.note(log_step("compile", status));
        if (stop_requested()) {
            const std::string why = "not pushed, as the daemon stops during its compile; it is deployed at the next start";
            log.note(log_line(why));
            report(severity::warning, "expdeployd: " + describe_exp(exp) + ": " + why);
            return STOPPED;
        }
    }
    std::vector<command> pushes;
    pushes.reserve(exp.nodes().size());
    for (const exp_node& node : exp.nodes()) {
        command push = push_command(exp, node, settings);
        pushes.push_back(std::move(log.lead_output(push)));
    }
    const std::vector<std::string> statuses = commands.run_all(pushes, settings.push_fanout, settings.push_timeout);
    for (std::size_t i = 0; i < statuses.size(); ++i)
        log.note(log_step("push to " + exp.nodes()[i].host, statuses[i]));
    if (!inventory->commit(error)) {
        const std::string why = error + "; playbook not started, tried again at the next scan";
        log.note(log_line(why));
        hand_over(exp, why, failure);
        return INVENTORY_FAILED;
    }
    command playbook = playbook_command(exp, settings);
    const pid_t pid = commands.start_background(log.lead_output(playbook), experiment_tag{id, describe_exp(exp)},
                                                log.opened() ? note_end(settings, id) : nullptr);
    log.note(pid > 0 ? log_playbook_started(pid) : log_line("playbook not started"));
    return DEPLOYED;
}

}  // namespace expdeployd
