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

namespace expdeployd {

int binary_not_present(const experiment& exp, const deploy_settings& settings) {
    const int fd = open(program_path(settings, exp).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return 1;
    close(fd);
    return 0;
}

namespace {

void hand_over(const experiment& exp, const std::string& text, std::string* failure) {
    const std::string line = describe_exp(exp) + ": " + text;
    if (failure != nullptr) {
        *failure = line;
    } else {
        report(severity::error, "expdeployd: " + line);
    }
}

}  // namespace

int process_exp(const experiment& exp, runner& commands, const deploy_settings& settings,
                std::string* failure) {
    if (!start_has_come(exp, std::time(nullptr))) return NOT_DUE;
    // Written before anything else, so that an inventory folder that cannot
    // take it holds the whole deployment, not only its playbook.
    std::string error;
    std::optional<inventory_draft> inventory =
        inventory_draft::write(inventory_path(settings, exp.exp_id.value_or(0)), inventory_text(exp, settings), error);
    if (!inventory) {
        hand_over(exp, error + "; nothing pushed, tried again at the next scan", failure);
        return INVENTORY_FAILED;
    }
    print_start_message(exp);
    if (exp.arch == "arm" && binary_not_present(exp, settings) == 1)
        commands.run(compile_command(exp, settings), settings.compile_timeout);
    const int duration = process_time(exp);
    std::vector<command> pushes;
    pushes.reserve(static_cast<std::size_t>(exp.node_count));
    for (int i = 0; i < exp.node_count; ++i) pushes.push_back(push_command(exp, exp.nodes[i], settings));
    commands.run_all(pushes, settings.push_fanout, settings.push_timeout);
    if (!inventory->commit(error)) {
        hand_over(exp, error + "; playbook not started, tried again at the next scan", failure);
        return INVENTORY_FAILED;
    }
    commands.start_background(playbook_command(exp, settings, duration));
    return DEPLOYED;
}

}  // namespace expdeployd
