#include "deploy/deploy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include "deploy/commands.hpp"
#include "deploy/exec.hpp"
#include "deploy/inventory.hpp"
#include "deploy/schedule.hpp"
#include "report.hpp"
#include "stop.hpp"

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

}  // namespace

int process_exp(const deployable& exp, runner& commands, const deploy_settings& settings,
                std::string* failure) {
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
    if (exp.arch() == "arm" && binary_not_present(exp, settings) == 1) {
        if (!stop_requested()) commands.run(compile_command(exp, settings), settings.compile_timeout, stop_fd());
        if (stop_requested()) {
            report(severity::warning, "expdeployd: " + describe_exp(exp) +
                                          ": not pushed, as the daemon stops during its compile; it is "
                                          "deployed at the next start");
            return STOPPED;
        }
    }
    std::vector<command> pushes;
    pushes.reserve(exp.nodes().size());
    for (const exp_node& node : exp.nodes()) pushes.push_back(push_command(exp, node, settings));
    commands.run_all(pushes, settings.push_fanout, settings.push_timeout);
    if (!inventory->commit(error)) {
        hand_over(exp, error + "; playbook not started, tried again at the next scan", failure);
        return INVENTORY_FAILED;
    }
    commands.start_background(playbook_command(exp, settings), experiment_tag{id, describe_exp(exp)});
    return DEPLOYED;
}

}  // namespace expdeployd
