// The deployment under way. Requests are served while its compile and its
// pushes run; a cancel of it finds it here, as it has left the queue and
// has no playbook yet. It ends after the step in progress, before its
// playbook, and is marked started as a deployed one is.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace expdeployd {

// True when uid may cancel what owner's description booked.
bool may_cancel(uid_t uid, uid_t owner);

// The answer line to a cancel of what (shown as it is given) that uid may
// not make: "refused WHAT: it belongs to OWNER, not to UID".
std::string cancel_refused(const std::string& what, uid_t owner, uid_t uid);

struct deployment_underway {
    std::string description;  // "experiment 12 (blink test)"
    std::uint64_t device = 0;  // of its description file
    std::uint64_t inode = 0;
    uid_t owner = 0;
    std::optional<uid_t> cancelled_by{};
};

class deployment_in_progress {
public:
    // Holds the deployment as under way for as long as it lives.
    class scope {
    public:
        scope(deployment_in_progress* place, deployment_underway now);
        ~scope();
        scope(const scope&) = delete;
        scope& operator=(const scope&) = delete;

        // Who cancelled it, once someone has.
        std::optional<uid_t> cancelled_by() const;

    private:
        deployment_in_progress* place_;
    };

    // The answer line to a cancel by uid of the description file st, when
    // that file is the one being deployed (cancelling it when uid may);
    // nothing when it is not.
    std::optional<std::string> cancel(const struct stat& st, uid_t uid);

private:
    std::optional<deployment_underway> now_;
};

// The answer line to a cancel by uid of the deployment under way, which
// decides whether uid cancels it: "refused ...", or "stopping ..." once it
// is (or was already) cancelled.
std::string cancel_underway(deployment_underway& underway, uid_t uid);

}  // namespace expdeployd
