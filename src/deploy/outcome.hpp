// How a command ended, in words: for the experiment's log, the record and
// the daemon's reports.
#pragma once

#include <chrono>
#include <string>

#include "base/report.hpp"
#include "runs/command.hpp"
#include "runs/run_set.hpp"

namespace expdeployd {

// "60 s", "15 min", "250 ms".
std::string limit_text(std::chrono::milliseconds limit);

// How the command ended, as one short text: "ended 0", "stopped at its time
// limit of 60 s", "cannot start docker: ...", "stopped, as the daemon stops".
std::string end_text(const command& cmd, const command_end& end, std::chrono::milliseconds limit);

// Why a background run did not start, its keeper being what could not:
// "cannot start the keeper /usr/libexec/expdeployd/expdeployd-keeper: No such
// file or directory".
std::string keeper_start_failure(const std::string& keeper_path, int error);

// What the run set could not do, as the daemon reports it: "expdeployd:
// experiment 12 (blink): playbook: cannot make its cgroup PATH: ...; only its
// keeper keeps the run".
std::string run_fault_text(const run_fault& fault);

// The result a count of outcomes files it under: "ok", "failed" or "timeout".
std::string_view end_result(const command_end& end);

// Reports the command's end on standard error when it did not succeed,
// naming its log; fields (its node, its step) go with it to the journal.
void report_end(const command& cmd, const command_end& end, std::chrono::milliseconds limit,
                const report_fields& fields = {});

}  // namespace expdeployd
