// How a run under a keeper ended, as far as the daemon can tell.
#pragma once

#include <ctime>
#include <optional>

#include "runs/keeper_protocol.hpp"

namespace expdeployd {

struct run_finish {
    std::optional<run_end_report> report;  // the keeper's, when it left one
    std::optional<int> keeper_status;      // when the keeper was the daemon's own child
    bool seen_ending = false;              // the daemon saw the run's cgroup empty
    std::time_t noticed_at = 0;
    // The command's wait status, when known: from the report, else from a
    // keeper that ended by itself.
    std::optional<int> wait_status() const;
    // When the command ended: the report's time, else when its end was noticed.
    std::time_t ended_at() const;
};

}  // namespace expdeployd
