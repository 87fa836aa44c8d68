// The bed's node list against a description: each host it books that the
// list does not name is an error at its line, as the daemon refuses it.
#pragma once

#include <vector>

#include "bed/node_list.hpp"
#include "expcheck/check.hpp"

namespace expcheck {

// An error at the line that first names each host of the result that list
// does not name, with the nearest listed names ("node9 is not a node of this
// bed; did you mean node1 or node3?").
std::vector<diagnostic> unknown_node_errors(const check_result& result, const expdeployd::site_nodes& list);

}  // namespace expcheck
