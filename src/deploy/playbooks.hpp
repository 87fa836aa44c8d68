// The experiments whose playbooks run now, at most one per id: each under a
// keeper (deploy/background.hpp), its end noted in its log within a second
// of coming, however long the daemon pauses between scans.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <string_view>

#include "deploy/background.hpp"
#include "deploy/deployable.hpp"
#include "deploy/settings.hpp"

namespace expdeployd {

struct running_playbook {
    std::int32_t exp_id = 0;
    std::string description;  // "experiment 12 (blink test)"
    std::string entry;        // the description's name in the drop folder
    std::time_t started = 0;
    std::time_t booked_end = 0;  // start plus duration
};

class playbooks {
public:
    playbooks(background_runs& runs, const deploy_settings& settings) : runs_(runs), settings_(settings) {}
    playbooks(const playbooks&) = delete;
    playbooks& operator=(const playbooks&) = delete;

    // Starts the experiment's playbook command under a keeper, its output
    // into log. The keeper's pid, or 0 with error naming the problem.
    pid_t start(const deployable& exp, std::string_view entry, const command& playbook, std::string& error);

    // The playbook that runs for exp_id, or null when none does.
    const running_playbook* running_for(std::int32_t exp_id) const;

    std::size_t count() const { return running_.size(); }

private:
    void ended(pid_t pid, const run_finish& finish);

    background_runs& runs_;
    const deploy_settings settings_;
    std::map<pid_t, running_playbook> running_;
    std::uint64_t started_count_ = 0;
};

}  // namespace expdeployd
