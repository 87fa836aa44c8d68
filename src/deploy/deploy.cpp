#include "deploy/deploy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "deploy/commands.hpp"
#include "deploy/exec.hpp"
#include "deploy/schedule.hpp"

namespace expdeployd {

int binary_not_present(const experiment& exp, const deploy_settings& settings) {
    const int fd = open(program_path(settings, exp).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return 1;
    close(fd);
    return 0;
}

bool write_inventory(const experiment& exp, const deploy_settings& settings) {
    const std::string path = inventory_path(settings, exp.exp_id.value_or(0));
    const std::string text = inventory_text(exp, settings);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool whole = fd >= 0 && write_all(fd, text);
    if (fd >= 0 && close(fd) != 0) whole = false;
    if (!whole)
        std::fprintf(stderr, "expdeployd: %s: cannot write inventory %s: %s; playbook not started\n",
                     describe_exp(exp).c_str(), path.c_str(), std::strerror(errno));
    return whole;
}

int process_exp(const experiment& exp, runner& commands, const deploy_settings& settings) {
    if (check_date(exp) == 1) return NOT_DUE;
    if (exp.arch == "arm" && binary_not_present(exp, settings) == 1)
        commands.run(compile_command(exp, settings), settings.compile_timeout);
    const int duration = process_time(exp);
    std::vector<command> pushes;
    pushes.reserve(static_cast<std::size_t>(exp.node_count));
    for (int i = 0; i < exp.node_count; ++i) pushes.push_back(push_command(exp, exp.nodes[i], settings));
    commands.run_all(pushes, settings.push_fanout, settings.push_timeout);
    if (!write_inventory(exp, settings)) return INVENTORY_FAILED;
    commands.start_background(playbook_command(exp, settings, duration));
    return DEPLOYED;
}

}  // namespace expdeployd
