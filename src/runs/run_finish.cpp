/*
 * Settles how and when a run ended, the keeper's report outranking what the daemon saw.
 */
#include "runs/run_finish.hpp"

#include <sys/wait.h>

namespace expdeployd {

std::optional<int> run_finish::wait_status() const {
    if (report) return report->wait_status;
    // A keeper killed by a signal tells nothing of the command.
    if (keeper_status && WIFEXITED(*keeper_status)) return *keeper_status;
    return std::nullopt;
}

std::time_t run_finish::ended_at() const {
    // Cut to whole seconds: 1999999999 ns gives 1.
    return report ? static_cast<std::time_t>(report->ended_ns / 1000000000) : noticed_at;
}

}  // namespace expdeployd
