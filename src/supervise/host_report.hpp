// What the playbook's callback plugin says it did on each host, read as
// nothing more than bytes a program wrote: every line, field and number is
// checked, and a report that is not whole and well-formed is dropped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/rows.hpp"
#include "runs/keeper_protocol.hpp"

namespace expdeployd {

// The report's first line; "end" is its last.
inline constexpr std::string_view HOST_REPORT_HEADER = "expdeployd host report 1";
// What one report may hold.
inline constexpr std::size_t HOST_REPORT_MAX_HOSTS = 1024;
inline constexpr std::size_t HOST_REPORT_MAX_HOST = 255;
inline constexpr std::size_t HOST_REPORT_MAX_TASK = 1024;
inline constexpr std::size_t HOST_REPORT_MAX_MESSAGE = 4096;
inline constexpr std::int64_t HOST_REPORT_MAX_COUNT = 999999999;

// The hosts of a report: after its header, one line per host, its fields
// apart by tabs: "host", the host, the counts of ok, changed, failed,
// unreachable and skipped tasks, the first failed task's name and its
// message; each text with '%', tabs, line ends and other control bytes
// written %XX. Nothing, with problem set ("line 3: ..."), when it is not one.
std::optional<std::vector<playbook_host>> parse_host_report(std::string_view bytes, std::string& problem);

// What the daemon keeps of a playbook's end report: the hosts, or why there are none.
struct host_results {
    std::vector<playbook_host> hosts;
    std::string note;  // for the experiment's log when there are none; empty: nothing to say
};

// The hosts that report holds, or why it holds none: the site runs the
// playbooks without the plugin (plugin_off), the plugin said nothing (the
// site replaced the callbacks), or its report was cut short, oversized or
// malformed. A command that never started says nothing of its hosts. Only
// the hosts the experiment books (booked, compared as the clash checks
// compare them) are kept; the note names the others.
host_results host_results_of(const std::optional<run_end_report>& report, bool plugin_off,
                             const std::vector<std::string>& booked);

// One host's line in the experiment's log: "node1: ok 3, changed 1, failed
// 1, unreachable 0, skipped 2; first failed task 'flash': no device".
std::string host_line(const playbook_host& host);

}  // namespace expdeployd
