// What the record holds of the nodes, read alike by the daemon and the
// tools: those out of service and the latest pushes to each.
#pragma once

#include <string_view>
#include <vector>

#include "record/rows.hpp"
#include "record/sqlite.hpp"

namespace expdeployd {

// Every node drained and not resumed, by host.
std::vector<node_drain> drained_nodes_in(sqlite::connection& db);

// The latest pushes to host (as written), newest first, at most limit of them.
std::vector<host_push> recent_pushes_in(sqlite::connection& db, std::string_view host, int limit);

}  // namespace expdeployd
