/*
 * Turns queue entries into plain text lines and decides which entries belong in a listing. The two
 * public functions are independent: listing_text prints whatever entries it is handed, so a caller
 * that wants a filter applies is_listed first. For an entry's opening words it calls state_text,
 * which adds deployment_text for a started one. Names, paths and statuses pass through
 * escape_unprintable as they are added, so control bytes in them cannot break the line layout.
 */
#include "bed/listing.hpp"

#include "base/accounts.hpp"
#include "base/quote.hpp"
#include "base/times.hpp"
#include "bed/daemon_place.hpp"
#include "bed/owners.hpp"

namespace expdeployd {

namespace {

// Begins with a blank because state_text joins it directly to "started". A compile without an end,
// or a push without a status, reads "not ended".
std::string deployment_text(const deployment_view& deployment) {
    std::string text(1, ' ');
    text += utc_stamp(deployment.started.began);
    if (deployment.compile) {
        text += ", compile: ";
        text += deployment.compile->end ? escape_unprintable(deployment.compile->end->status) : "not ended";
    }
    if (!deployment.pushes.empty()) {
        text += ", pushes:";
        for (const push_step& push : deployment.pushes) {
            text += ' ';
            text += escape_unprintable(push.host);
            text += ' ';
            text += push.status ? escape_unprintable(*push.status) : "not ended";
            text += ',';
        }
        // Each push leaves a comma behind it, and the last one goes here; pushes is not empty, so
        // there is one to remove. Hosts a and b, both with status ok, give ", pushes: a ok, b ok".
        text.pop_back();
    }
    return text;
}

// The state tells which optional must be set: start for waiting, held_for for held, withdrawn for
// withdrawn. Whoever builds an entry has to fill these together with its state.
std::string state_text(const queue_entry& item, std::time_t now, const listing_context& context) {
    switch (item.state) {
        case queue_state::waiting:
            return "waiting, starts " + local_minutes(*item.start) + " (in " + span_text(*item.start - now) + ")";
        case queue_state::due:
            if (!context.daemon_watches) return "due; " + escape_unprintable(no_daemon_text(context.drop_dir));
            return "due, deployed at the next scan";
        case queue_state::held:
            return "held, " + escape_unprintable(hold_text(*item.held_for));
        case queue_state::settling:
            return "settling, read once it has gone unchanged for the settle time";
        case queue_state::refused:
            return "refused";
        case queue_state::withdrawn:
            return "withdrawn " + utc_stamp(item.withdrawn->when) + " by " +
                   escape_unprintable(user_text(item.withdrawn->by_uid)) + ", now in " +
                   escape_unprintable(item.withdrawn->moved_to);
        case queue_state::started:
            break;
    }
    std::string text = "started";
    if (item.deployment) text += deployment_text(*item.deployment);
    return text + "; " + escape_unprintable(item.run.text);
}

}  // namespace

bool is_listed(const queue_entry& item, const entry_filter& filter, std::time_t now) {
    // An entry without an owner never matches a wanted one, so filtering by owner drops it.
    if (filter.owner && item.owner != filter.owner) return false;
    if (filter.all || item.active()) return true;
    if (item.state != queue_state::started && item.state != queue_state::withdrawn) return true;
    // The limit is inclusive: at now = 1000000 an entry from 913600 is still listed, one from
    // 913599 is not. An entry with no known time stays listed.
    return !item.since || *item.since >= now - LISTED_FOR_SECONDS;
}

std::string listing_text(const std::vector<queue_entry>& entries, std::time_t now, const listing_context& context) {
    std::string text;
    for (const queue_entry& item : entries) {
        text += state_text(item, now, context) + ": " + escape_unprintable(item.entry);
        if (!item.in_folder && item.state == queue_state::started) text += " (its file has gone)";
        if (item.owner) text += ", owner " + escape_unprintable(user_name(*item.owner));
        text += item.exp_id ? ", id " + std::to_string(*item.exp_id) : std::string(", no id");
        if (item.name) text += " \"" + escape_unprintable(*item.name) + "\"";
        if (item.duration_s) text += ", for " + span_text(*item.duration_s);
        if (!item.hosts.empty()) {
            text += ", on";
            for (const std::string& host : item.hosts) {
                text += ' ';
                text += escape_unprintable(host);
            }
        }
        text += '\n';
        for (const std::string& reason : item.reasons) text += "  refused: " + escape_unprintable(reason) + '\n';
        // clash_notes runs parallel to clashes: note i explains clash i, so both must have the
        // same length.
        for (std::size_t i = 0; i < item.clashes.size(); ++i)
            text += "  clashes with " + escape_unprintable(item.clashes[i]) + ": " +
                    escape_unprintable(item.clash_notes[i]) + '\n';
    }
    return text;
}

}  // namespace expdeployd
