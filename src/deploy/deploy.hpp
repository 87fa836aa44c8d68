// The deployment sequence of one experiment.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/settings.hpp"
#include "deploy/events.hpp"
#include "deploy/handover.hpp"
#include "deploy/in_progress.hpp"
#include "deploy/metrics.hpp"
#include "experiment/deployable.hpp"
#include "record/record.hpp"
#include "runs/run_set.hpp"

namespace expdeployd {

// Answers of process_exp.
inline constexpr int DEPLOYED = 0;
inline constexpr int NOT_DUE = 1;
inline constexpr int INVENTORY_FAILED = 2;  // not deployed; tried again at the next scan
inline constexpr int STOPPED = 3;           // the daemon stops during the compile or its pushes; not deployed
inline constexpr int WAITING = 4;           // a playbook of the same id still runs; nothing done
inline constexpr int CANCELLED = 5;         // cancelled while under way: no playbook; marked started

// The description an experiment was read from.
struct description_source {
    std::string_view entry;  // its name in the drop folder
    description_file file{};
    uid_t owner = 0;  // who owns the file: who may cancel the experiment
    std::string note{};  // a line for the log's header (why it starts late)
};

// The daemon's stop signals as a deployment sees them: whether a stop was
// asked for, and descriptors that become readable at a stop and at an
// urgent one (-1: none).
struct stop_signals {
    bool (*requested)() = nullptr;
    int fd = -1;
    int urgent_fd = -1;
    bool asked() const { return requested != nullptr && requested(); }
};

// What a deployment works with: the set that runs its commands, the
// playbooks that run, and the record it notes each step in.
struct deploy_context {
    run_set& runs;
    playbook_starter& running;
    daemon_record& record;
    daemon_metrics& metrics;
    event_hook& notify;
    stop_signals stop;
    deployment_id deployment = no_deployment;  // set by process_exp to the deployment it recorded
    deployment_in_progress* in_progress = nullptr;  // where a cancel finds the deployment under way
};

// Deploys the experiment once its start time has come: start message,
// compile step, pushes to the nodes (fanned out), inventory, playbook in the
// background under its keeper. Its programs' output goes into the
// experiment's log, where the daemon notes each step and how the playbook
// ended; source is the description it was read from. A cancel served while
// its compile or pushes run lets the step in progress end and starts
// nothing more. Answers DEPLOYED, NOT_DUE (nothing done), STOPPED, WAITING,
// CANCELLED or INVENTORY_FAILED; why it waits or failed is reported on
// standard error or, when failure is given, stored there.
int process_exp(const deployable& exp, deploy_context& context, const deploy_settings& settings = {},
                std::string* failure = nullptr, const description_source& source = {});

// 1 when the experiment's out.bin cannot be opened for reading, else 0.
int binary_not_present(const deployable& exp, const deploy_settings& settings = {});

}  // namespace expdeployd
