// Withdrawing and stopping experiments at their owners' request: a waiting
// or due description leaves the queue whole (moved into the drop folder's
// withdrawn/ folder, which scans never enter); a running experiment is
// ended as at its booked end. Only the owner of the description, or root,
// may do either.
#pragma once

#include <sys/types.h>

#include <string>

namespace expdeployd {

class daemon_state;
struct deploy_settings;

inline constexpr std::string_view WITHDRAWN_FOLDER = "withdrawn";

// True when uid may cancel what owner's description booked.
bool may_cancel(uid_t uid, uid_t owner);

// Carries out "cancel target" for uid, where target is a drop-folder entry
// (a description, or NAME.started for the experiment it started) or an
// experiment id. The answer's lines, one per experiment or description
// concerned, each beginning with what became of it: "withdrawn", "stopping",
// "refused" or "not found".
std::string cancel_for(daemon_state& state, const deploy_settings& settings, const std::string& target, uid_t uid);

}  // namespace expdeployd
