/*
 * Keeps the one deployment under way where a cancel can find it. A scope fills the slot and
 * empties it again, cancel matches a description file against the slot and writes the canceller's
 * uid into it, and the scope's holder reads that back through cancelled_by. Nothing is stopped
 * here, so the holder has to ask.
 */
#include "deploy/in_progress.hpp"

#include <utility>

#include "base/accounts.hpp"
#include "base/quote.hpp"

namespace expdeployd {

deployment_in_progress::scope::scope(deployment_in_progress* place, deployment_underway now) : place_(place) {
    // With a null place the scope does nothing and cancelled_by stays empty.
    if (place_ != nullptr) place_->now_ = std::move(now);
}

deployment_in_progress::scope::~scope() {
    if (place_ != nullptr) place_->now_.reset();
}

std::optional<uid_t> deployment_in_progress::scope::cancelled_by() const {
    if (place_ == nullptr || !place_->now_) return std::nullopt;
    return place_->now_->cancelled_by;
}

std::optional<std::string> deployment_in_progress::cancel(const struct stat& st, uid_t uid) {
    // Device and inode together identify the file, so a renamed description still matches.
    if (!now_ || now_->device != static_cast<std::uint64_t>(st.st_dev) || now_->inode != static_cast<std::uint64_t>(st.st_ino))
        return std::nullopt;
    return cancel_underway(*now_, uid);
}

bool may_cancel(uid_t uid, uid_t owner) { return uid == 0 || uid == owner; }

std::string cancel_refused(const std::string& what, uid_t owner, uid_t uid) {
    return "refused " + what + ": it belongs to " + escape_unprintable(user_text(owner)) + ", not to " +
           escape_unprintable(user_text(uid)) + "\n";
}

std::string cancel_underway(deployment_underway& underway, uid_t uid) {
    const std::string what = escape_unprintable(underway.description);
    if (!may_cancel(uid, underway.owner)) return cancel_refused(what, underway.owner, uid);
    if (underway.cancelled_by) return "stopping " + what + ": it is cancelled already\n";
    // Written once: a later cancel leaves the first uid standing.
    underway.cancelled_by = uid;
    return "stopping " + what + ": it is being deployed; its pushes end, its playbook is not started\n";
}

}  // namespace expdeployd
