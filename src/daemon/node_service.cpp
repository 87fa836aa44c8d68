/*
 * Takes nodes out of service and back, on request or after failed pushes. A request is first
 * worked out by change_nodes on a copy of the drains, without touching the daemon;
 * node_request_for then records and reports each change and puts the new list in place.
 * drain_failing works on the daemon's list directly. Both paths store hosts in normalised spelling
 * and keep the list sorted by host.
 */
#include "daemon/node_service.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/accounts.hpp"
#include "base/quote.hpp"
#include "base/report.hpp"
#include "bed/drain.hpp"
#include "experiment/host.hpp"

namespace expdeployd {

namespace {

// Cuts target at single blanks and skips empty pieces, so extra blanks name no host. "a  b" gives
// "a", then a blank at position 0 that is only removed, then "b". An empty or blank target gives
// an empty list.
std::vector<std::string> hosts_in(std::string_view target) {
    std::vector<std::string> hosts;
    while (!target.empty()) {
        const std::size_t blank = target.find(' ');
        if (blank != 0) hosts.emplace_back(target.substr(0, blank));
        target.remove_prefix(blank == std::string_view::npos ? target.size() : blank + 1);
    }
    return hosts;
}

void keep_sorted(std::vector<node_drain>& drains) {
    std::sort(drains.begin(), drains.end(), [](const node_drain& a, const node_drain& b) { return a.host < b.host; });
}

// "since 2027-01-04 19:30 UTC by ana: REASON".
std::string since_text(const node_drain& drain) { return drain_text(drain).substr(8); }

// Sorting moves elements, so iterators into drains must not be used after this call.
void add_drain(std::vector<node_drain>& drains, node_drain drain) {
    drains.push_back(std::move(drain));
    keep_sorted(drains);
}

}  // namespace

// Each host is checked against the copy as changed so far, so a name given twice in a drain
// request is drained once and then answered as drained already. The caller gets the changes to
// record in drained and resumed.
node_change change_nodes(std::span<const node_drain> drains, const control_request& request, uid_t uid,
                         std::string_view who, bool may, std::string_view operators_group, std::time_t now) {
    node_change made{{drains.begin(), drains.end()}, {}, {}, {}};
    if (!may) {
        made.answer = "refused " + request.verb + ": " + escape_unprintable(who) +
                      " is neither root nor a member of the group " + escape_unprintable(operators_group) +
                      "; nothing was changed\n";
        return made;
    }
    const std::vector<std::string> hosts = hosts_in(request.target);
    if (hosts.empty()) made.answer = "refused " + request.verb + ": no node named\n";
    for (const std::string& host : hosts) {
        const std::string shown = escape_unprintable(host);
        // A malformed name costs only its own line; the hosts after it are still handled.
        if (const std::optional<std::string> fault = host_form_fault(host)) {
            made.answer += "refused " + shown + ": " + *fault + "\n";
            continue;
        }
        // The list holds normalised names, so the search uses spelt, while the answer shows the
        // host as it was written.
        const std::string spelt = normalise_host(host);
        const auto drained = std::find_if(made.drains.begin(), made.drains.end(),
                                          [&](const node_drain& drain) { return drain.host == spelt; });
        if (request.verb == "drain") {
            if (drained != made.drains.end()) {
                made.answer += "drained " + shown + " already, " + since_text(*drained) + "\n";
                continue;
            }
            node_drain drain{spelt, request.reason, uid, now};
            // The copy for the record is taken first, because the next line moves drain away.
            made.drained.push_back(drain);
            add_drain(made.drains, std::move(drain));
            made.answer += "drained " + shown + ": " + escape_unprintable(request.reason) + "\n";
        } else {
            // Every verb other than "drain" is handled as a resume, so the caller must pass only
            // these two.
            if (drained == made.drains.end()) {
                made.answer += "not found " + shown + ": it is not drained\n";
                continue;
            }
            // The answer reads the drain through its iterator, so it has to be built before the
            // erase below.
            made.answer += "resumed " + shown + " (drained " + since_text(*drained) + ")\n";
            made.resumed.push_back(spelt);
            made.drains.erase(drained);
        }
    }
    return made;
}

std::string node_request_for(daemon_state& state, const deploy_settings& settings, const control_request& request,
                             uid_t uid) {
    // Root skips the group lookup.
    const bool may = may_operate(uid, uid != 0 && in_group(uid, settings.operators_group));
    const std::string who = user_text(uid);
    node_change made = change_nodes(state.drains, request, uid, who, may, settings.operators_group, std::time(nullptr));
    // For a refused request both change lists are empty, so nothing is recorded and the drains are
    // replaced by an equal copy.
    for (const node_drain& drain : made.drained) {
        state.record.note_drain(drain);
        report(severity::warning, "expdeployd: node " + escape_unprintable(drain.host) + " drained by " +
                                      escape_unprintable(who) + ": " + escape_unprintable(drain.reason) +
                                      "; no experiment is deployed onto it until it is resumed");
    }
    for (const std::string& host : made.resumed) {
        state.record.note_resume(host, uid, std::time(nullptr));
        report(severity::warning, "expdeployd: node " + escape_unprintable(host) + " resumed by " + escape_unprintable(who));
    }
    state.drains = std::move(made.drains);
    return made.answer;
}

void drain_failing(daemon_state& state, const deploy_settings& settings, std::span<const std::string> hosts) {
    if (settings.drain_after <= 0) return;
    for (const std::string& host : hosts) {
        if (drain_of(host, state.drains) != nullptr) continue;
        const std::optional<std::vector<host_push>> pushes = state.record.recent_pushes(host, settings.drain_after);
        // Without an answer from the record the host stays in service.
        if (!pushes) continue;
        const std::optional<std::string> reason = drain_after_reason(*pushes, settings.drain_after);
        if (!reason) continue;
        // The empty account marks a drain made by the daemon itself; one made on request holds the
        // uid there.
        node_drain drain{normalise_host(host), *reason, std::nullopt, std::time(nullptr)};
        state.record.note_drain(drain);
        report(severity::error, "expdeployd: node " + escape_unprintable(drain.host) + " drained: " +
                                    escape_unprintable(*reason) +
                                    "; no experiment is deployed onto it until an operator resumes it (expnode resume " +
                                    escape_unprintable(drain.host) + ")");
        add_drain(state.drains, std::move(drain));
    }
}

}  // namespace expdeployd
