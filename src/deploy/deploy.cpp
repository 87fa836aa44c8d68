#include "deploy/deploy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <optional>

#include "base/report.hpp"
#include "deploy/commands.hpp"
#include "deploy/exp_log.hpp"
#include "deploy/inventory.hpp"
#include "deploy/outcome.hpp"
#include "deploy/schedule.hpp"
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
class deployment_log {
public:
    deployment_log(const deployable& exp, const deploy_settings& settings)
        : description_(describe_exp(exp)),
          file_(open(exp, settings)),
          sink_(file_.get(), log_path(settings, exp.exp_id()), settings.log_limit,
                [this](const std::string& line) { report(severity::error, "expdeployd: " + description_ + ": " + line); }) {}

    void note(std::string_view lines) { sink_.note(lines); }

    command& lead_output(command& cmd) {
        if (file_.valid()) cmd.log = &sink_;
        return cmd;
    }

private:
    owned_fd open(const deployable& exp, const deploy_settings& settings) {
        std::string error;
        owned_fd fd = open_log(settings, exp.exp_id(), error);
        if (!fd.valid())
            report(severity::warning, "expdeployd: " + description_ + ": " + error + "; its programs write to the daemon's output");
        return fd;
    }

    std::string description_;
    owned_fd file_;
    log_sink sink_;
};

// A name for the compile's container that no other compile uses, so that
// the engine can be told to end that one.
std::string compile_container(std::int32_t exp_id) {
    static unsigned long long count = 0;
    return container_name(exp_id, std::to_string(getpid()) + "-" + std::to_string(std::time(nullptr)) + "-" +
                                      std::to_string(++count));
}

// False when the daemon stopped the compile; it is then not pushed.
bool run_compile(const deployable& exp, deploy_context& context, const deploy_settings& settings,
                 deployment_log& log) {
    if (exp.arch() != "arm") {
        log.note(log_step("compile", "not needed, the arch is not arm"));
        return true;
    }
    if (binary_not_present(exp, settings) == 0) {
        log.note(log_step("compile", "not needed, out.bin is there"));
        return true;
    }
    std::string status = "not started, as the daemon stops";
    if (!stop_requested()) {
        command compile = compile_command(exp, settings, compile_container(exp.exp_id()));
        const command_end end = context.commands.run(log.lead_output(compile), settings.compile_timeout, stop_fd());
        report_end(compile, end, settings.compile_timeout);
        status = end_text(compile, end, settings.compile_timeout);
    }
    log.note(log_step("compile", status));
    if (!stop_requested()) return true;
    const std::string why = "not pushed, as the daemon stops during its compile; it is deployed at the next start";
    log.note(log_line(why));
    report(severity::warning, "expdeployd: " + describe_exp(exp) + ": " + why);
    return false;
}

// False when a second stop signal cut the pushes short; nothing more is then done.
bool run_pushes(const deployable& exp, deploy_context& context, const deploy_settings& settings,
                deployment_log& log) {
    std::vector<command> pushes;
    pushes.reserve(exp.nodes().size());
    for (const exp_node& node : exp.nodes()) {
        command push = push_command(exp, node, settings);
        pushes.push_back(std::move(log.lead_output(push)));
    }
    const std::vector<command_end> ends =
        context.commands.run_all(pushes, settings.push_fanout, settings.push_timeout, urgent_stop_fd());
    // Reports in node order, once every push has ended.
    for (std::size_t i = 0; i < ends.size(); ++i) {
        report_end(pushes[i], ends[i], settings.push_timeout);
        log.note(log_step("push to " + exp.nodes()[i].host, end_text(pushes[i], ends[i], settings.push_timeout)));
    }
    if (std::none_of(ends.begin(), ends.end(), [](const command_end& end) { return end.interrupted; })) return true;
    const std::string why = "its pushes were stopped by a second stop signal; not marked started, it is deployed at the next start";
    log.note(log_line(why));
    report(severity::warning, "expdeployd: " + describe_exp(exp) + ": " + why);
    return false;
}

}  // namespace

int process_exp(const deployable& exp, deploy_context& context, const deploy_settings& settings,
                std::string* failure, const description_source& source) {
    if (!start_has_come(exp, std::time(nullptr))) return NOT_DUE;
    const std::int32_t id = exp.exp_id();
    // Two deployments of one id would share the inventory and the group.
    if (const running_playbook* running = context.running.running_for(id)) {
        hand_over(exp, "waits until the playbook of " + running->description +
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
    deployment_log log(exp, settings);
    log.note(log_header(std::time(nullptr), source.entry, exp));
    if (!run_compile(exp, context, settings, log)) return STOPPED;
    if (!run_pushes(exp, context, settings, log)) return STOPPED;
    if (!inventory->commit(error)) {
        const std::string why = error + "; playbook not started, tried again at the next scan";
        log.note(log_line(why));
        hand_over(exp, why, failure);
        return INVENTORY_FAILED;
    }
    command playbook = playbook_command(exp, settings);
    const pid_t pid = context.running.start(exp, source.entry, source.owner, log.lead_output(playbook), error);
    if (pid == 0) report(severity::error, "expdeployd: " + describe_exp(exp) + ": playbook: " + error);
    log.note(pid > 0 ? log_playbook_started(pid) : log_line("playbook not started: " + error));
    return DEPLOYED;
}

}  // namespace expdeployd
