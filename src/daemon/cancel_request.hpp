// The cancel requests as the daemon serves them: on its running
// experiments, its record and the drop folder as its scans know it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/settings.hpp"
#include "daemon/daemon_state.hpp"
#include "experiment/experiment.hpp"
#include "experiment/file_version.hpp"

namespace expdeployd {

// Carries out "cancel target" for uid (see cancel_for in supervise/cancel.hpp).
std::string cancel_for(daemon_state& state, const deploy_settings& settings, const std::string& target, uid_t uid);

// Notes, as a scan reads a description, the exp_id it gives and the version
// of its file, for a cancel by id.
void note_exp_id(description_memory& memory, std::string_view name, const experiment& exp, const file_version& version);

// Keeps the note of a description that a scan passed over unread, as it had
// not changed (a refused one).
void keep_exp_id(description_memory& memory, std::string_view name);

}  // namespace expdeployd
