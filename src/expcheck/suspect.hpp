// The bed's word on a description's nodes: a warning for each host it books
// whose latest pushes all failed, or that is drained, as the daemon's record
// holds them. These
// say how the bed stands, not what is wrong with the description, so they
// never fail a strict check.
#pragma once

#include <string>
#include <vector>

#include "bed/nodes.hpp"
#include "record/rows.hpp"
#include "expcheck/check.hpp"

namespace expcheck {

// The hosts the checked description books, each once, as first written.
std::vector<std::string> booked_hosts(const check_result& result);

// A warning at the line that first names each suspect host of the result.
std::vector<diagnostic> suspect_host_warnings(const check_result& result,
                                              const std::vector<expdeployd::host_pushes>& pushes);

// A warning at the line that first names each drained host of the result,
// with its reason.
std::vector<diagnostic> drained_host_warnings(const check_result& result,
                                              const std::vector<expdeployd::node_drain>& drains);

// Diagnostics merged into the result's, which stay ordered by line.
void add_diagnostics(check_result& result, const std::vector<diagnostic>& more);

}  // namespace expcheck
