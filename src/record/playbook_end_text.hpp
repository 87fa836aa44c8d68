// How a playbook ended, in the words its log's footer and the tools' listings share.
#pragma once

#include <optional>
#include <string>

#include "record/rows.hpp"

namespace expdeployd {

// How a playbook ended, as its footer and the listings say it: "ended 0",
// "ended at its booked end: ended by signal 15", "cancelled by ana: ended by
// signal 15"; wait_status is none when its status is unknown.
std::string playbook_end_text(playbook_end_kind how, const std::optional<int>& wait_status,
                              const std::optional<std::string>& cancelled_by);

}  // namespace expdeployd
