#include "deploy/deploy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <optional>

#include "base/accounts.hpp"
#include "base/log_line.hpp"
#include "base/report.hpp"
#include "base/whole_file.hpp"
#include "deploy/commands.hpp"
#include "deploy/experiment_log.hpp"
#include "deploy/inventory.hpp"
#include "deploy/outcome.hpp"
#include "experiment/exp_log.hpp"
#include "experiment/schedule.hpp"
#include "runs/fan_out.hpp"

namespace expdeployd {

int binary_not_present(const deployable& exp, const deploy_settings& settings) {
    return cannot_read(program_path(settings, exp.dir())) ? 1 : 0;
}

namespace {

// The text goes to one place only: into failure when given, else to the report, which alone gets
// the "expdeployd: " prefix.
void hand_over(const deployable& exp, const std::string& text, std::string* failure) {
    const std::string line = describe_exp(exp) + ": " + text;
    if (failure != nullptr) {
        *failure = line;
    } else {
        report(severity::error, "expdeployd: " + line);
    }
}

// A name for the compile's container that no other compile uses, so that
// the engine can be told to end that one.
std::string compile_container(std::int32_t exp_id) {
    // The count separates compiles that one process starts within the same second; process id and
    // time separate those of different runs. The third compile of process 4711 at 1700000000 gets
    // the unique part "4711-1700000000-3".
    static unsigned long long count = 0;
    return container_name(exp_id, std::to_string(getpid()) + "-" + std::to_string(std::time(nullptr)) + "-" +
                                      std::to_string(++count));
}

// What the notify command hears of the experiment.
notify_subject subject_of(const deployable& exp, const description_source& source, std::time_t booked_end,
                          const deploy_settings& settings, std::string status) {
    // Filled by position; the empty braces are the hosts, added below. booked_end is handed in, so
    // that each notice about a run names the same end.
    notify_subject subject{exp.exp_id(), exp.name(), std::string(source.entry), account_name(source.owner), {},
                           start_time(exp.date()), booked_end, std::move(status), log_path(settings, exp.exp_id())};
    for (const exp_node& node : exp.nodes()) subject.hosts.push_back(node.host);
    return subject;
}

// Notes in the log and the record that the deployment stops short, and reports why.
void give_up(const deployable& exp, deploy_context& context, deployment_id id, experiment_log& log,
             const std::string& why) {
    log.note(log_line(why));
    context.record.end_without_playbook(id, why, std::time(nullptr));
    report(severity::warning, "expdeployd: " + describe_exp(exp) + ": " + why);
}

// The compile's status, which the log and the record both keep.
void note_compile(deploy_context& context, deployment_id id, experiment_log& log, const std::string& status,
                  bool succeeded) {
    log.note(log_step("compile", status));
    context.record.end_compile(id, {status, succeeded, std::time(nullptr)});
}

// False when the daemon stops during the compile; it is then not pushed.
bool run_compile(const deployable& exp, deploy_context& context, const deploy_settings& settings, deployment_id id,
                 experiment_log& log, const std::function<void(const std::string&)>& failed) {
    context.record.begin_compile(id, std::time(nullptr));
    if (exp.arch() != "arm") {
        note_compile(context, id, log, "not needed, the arch is not arm", true);
        return true;
    }
    if (binary_not_present(exp, settings) == 0) {
        note_compile(context, id, log, "not needed, out.bin is there", true);
        return true;
    }
    std::string status = "not started, as the daemon stops";
    bool succeeded_now = false;
    if (!context.stop.asked()) {
        command compile = compile_command(exp, settings, compile_container(exp.exp_id()));
        compile.log = log.output();
        const command_end end = run_one(context.runs, compile, settings.compile_timeout, context.stop.fd);
        report_end(compile, end, settings.compile_timeout, {.step = "compile"});
        status = end_text(compile, end, settings.compile_timeout);
        succeeded_now = succeeded(end);
        count_result(context.metrics.compiles, end_result(end));
        if (!succeeded_now && !end.interrupted) failed("compile: " + status);
    }
    note_compile(context, id, log, status, succeeded_now);
    return !context.stop.asked();
}

// An end that has no push result of its own is recorded as failed.
push_result result_of(const command_end& end) {
    return push_result_of(end_result(end)).value_or(push_result::failed);
}

// False when a second stop signal cut the pushes short; nothing more is then done.
bool run_pushes(const deployable& exp, deploy_context& context, const deploy_settings& settings, deployment_id id,
                experiment_log& log, const std::function<void(const std::string&)>& failed) {
    std::vector<command> pushes;
    std::vector<std::string> hosts;
    pushes.reserve(exp.nodes().size());
    for (const exp_node& node : exp.nodes()) {
        command push = push_command(exp, node, settings);
        push.log = log.output();
        pushes.push_back(std::move(push));
        hosts.push_back(node.host);
    }
    context.record.begin_pushes(id, hosts, std::time(nullptr));
    const std::vector<command_end> ends =
        run_all(context.runs, pushes, settings.push_fanout, settings.push_timeout, context.stop.urgent_fd);
    // Reports in node order, once every push has ended.
    std::vector<push_end> recorded;
    for (std::size_t i = 0; i < ends.size(); ++i) {
        report_end(pushes[i], ends[i], settings.push_timeout, {.host = hosts[i], .step = "push"});
        const std::string status = end_text(pushes[i], ends[i], settings.push_timeout);
        log.note(log_step("push to " + hosts[i], status));
        recorded.push_back({hosts[i], status, result_of(ends[i])});
        count_result(context.metrics.pushes, end_result(ends[i]));
        if (!succeeded(ends[i]) && !ends[i].interrupted) failed("push to " + hosts[i] + ": " + status);
    }
    context.record.end_pushes(id, recorded, std::time(nullptr));
    return std::none_of(ends.begin(), ends.end(), [](const command_end& end) { return end.interrupted; });
}

// Ends a deployment that by cancelled while it was under way: nothing more
// starts, and the log, the record, the notify command and the daemon's
// report say who cancelled it.
int end_cancelled(const deployable& exp, deploy_context& context, const deploy_settings& settings,
                  const running_playbook& run, experiment_log& log, uid_t by, const description_source& source) {
    const std::string why = "cancelled by " + user_text(by) + " during its deployment";
    log.note(log_line(why + "; playbook not started"));
    context.record.end_cancelled(run.deployment, by, why, std::time(nullptr));
    context.notify.notify(notify_event::cancelled, subject_of(exp, source, run.booked_end, settings, why),
                          log.faults());
    report(severity::warning, "expdeployd: " + describe_exp(exp) + ": " + why + "; its playbook is not started");
    return CANCELLED;
}

}  // namespace

int process_exp(const deployable& exp, deploy_context& context, const deploy_settings& settings,
                std::string* failure, const description_source& source) {
    if (!start_has_come(exp, std::time(nullptr))) return NOT_DUE;
    const report_context about(exp.exp_id(), source.entry);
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
    const std::time_t began = std::time(nullptr);
    print_start_message(exp);
    log_faults faults;
    experiment_log log(settings, id, describe_exp(exp), faults, "its programs write to the daemon's output");
    log.note(log_header(began, source.entry, exp));
    if (!source.note.empty()) log.note(log_line(source.note));
    running_playbook run{id, describe_exp(exp), exp.name(), start_time(exp.date()), std::string(source.entry),
                         source.owner, {}, 0, booked_end_of(began, exp.duration())};
    run.file = source.file;
    for (const exp_node& node : exp.nodes()) run.hosts.push_back(node.host);
    ++context.metrics.deployments;
    const auto failed = [&](const std::string& what) {
        context.notify.notify(notify_event::failed, subject_of(exp, source, run.booked_end, settings, what),
                              log.faults());
    };
    run.deployment = context.record.begin_deployment({std::string(source.entry), source.file, id, exp.name(),
                                                      source.owner, run.hosts, start_time(exp.date()), exp.duration(),
                                                      run.booked_end, log_path(settings, id), began});
    context.deployment = run.deployment;
    // Requests are served while the compile and the pushes run; a cancel
    // comes into effect once the step in progress has ended.
    const deployment_in_progress::scope underway(
        context.in_progress, {describe_exp(exp), source.file.device, source.file.inode, source.owner});
    const bool compiled = run_compile(exp, context, settings, run.deployment, log, failed);
    if (const std::optional<uid_t> by = underway.cancelled_by())
        return end_cancelled(exp, context, settings, run, log, *by, source);
    if (!compiled) {
        give_up(exp, context, run.deployment, log,
                "not pushed, as the daemon stops during its compile; it is deployed at the next start");
        return STOPPED;
    }
    const bool pushed = run_pushes(exp, context, settings, run.deployment, log, failed);
    if (const std::optional<uid_t> by = underway.cancelled_by())
        return end_cancelled(exp, context, settings, run, log, *by, source);
    if (!pushed) {
        give_up(exp, context, run.deployment, log,
                "its pushes were stopped by a second stop signal; not marked started, it is deployed at the next start");
        return STOPPED;
    }
    // Nothing below waits: no request is served again before the playbook has started.
    if (!inventory->commit(error)) {
        const std::string why = error + "; playbook not started, tried again at the next scan";
        log.note(log_line(why));
        context.record.end_without_playbook(run.deployment, why, std::time(nullptr));
        failed("inventory: " + error);
        hand_over(exp, why, failure);
        return INVENTORY_FAILED;
    }
    context.record.note_inventory(run.deployment, inventory_path(settings, id), std::time(nullptr));
    command playbook = playbook_command(exp, settings);
    playbook.log = log.output();
    const notify_subject started = subject_of(exp, source, run.booked_end, settings, "");
    // The playbook's writers go on from what the deployment found of the log.
    run.log = log.faults();
    const pid_t pid = context.running.start(std::move(run), playbook, error);
    if (pid == 0) {
        report(severity::error, "expdeployd: " + describe_exp(exp) + ": playbook: " + error, {.step = "playbook"});
        failed("playbook: " + error);
    } else {
        context.notify.notify(notify_event::started, started, log.faults());
    }
    log.note(pid > 0 ? log_playbook_started(pid) : log_line("playbook not started: " + error));
    return DEPLOYED;
}

}  // namespace expdeployd
