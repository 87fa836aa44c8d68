// What the daemon makes, at its start, of the playbooks its record holds as
// running: the process is either still the one it started, or gone.
#pragma once

#include <ctime>
#include <optional>
#include <vector>

#include "record/record.hpp"

namespace expdeployd {

// Looks at each playbook the record holds as running (same_process_alive
// on its pid and start time): those whose process is gone are marked as
// ended with no end recorded, at when; those still running are answered,
// for the daemon to watch again. Nothing when the record cannot be read.
std::optional<std::vector<recorded_playbook>> reconcile_playbooks(daemon_record& record, std::time_t when);

}  // namespace expdeployd
