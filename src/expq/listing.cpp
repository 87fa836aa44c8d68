/*
 * Turns queue entries into text to be read in a terminal: each line opens with what state_text
 * says of the entry's state, goes on with the id, name, duration and hosts as far as they are
 * known, and is followed by the refusals and clashes. Nothing is sorted or left out here, so the
 * order and choice of entries are the caller's.
 */
#include "expq/listing.hpp"

#include "base/quote.hpp"
#include "base/times.hpp"

namespace expdeployd {

namespace {

// A waiting entry must carry its start, which is read here without a test.
std::string state_text(const queue_entry& item, std::time_t now) {
    switch (item.state) {
        case queue_state::waiting:
            return "waiting, starts " + local_minutes(*item.start) + " (in " + span_text(*item.start - now) + ")";
        case queue_state::due:
            return "due, deployed at the next scan";
        case queue_state::settling:
            return "settling, read once it has gone unchanged for the settle time";
        case queue_state::refused:
            return "refused";
        case queue_state::started:
            break;
    }
    std::string text = "started";
    if (item.deployment) {
        text += " " + item.deployment->started;
        if (!item.deployment->pushes.empty()) {
            text += ", pushes:";
            // Each push adds its own comma and the last one is dropped, so two pushes read
            // "pushes: n1 ok, n2 failed".
            for (const auto& [host, status] : item.deployment->pushes) text += " " + host + " " + status + ",";
            text.pop_back();
        }
    }
    return text + "; " + item.run;
}

}  // namespace

std::string listing_text(const std::vector<queue_entry>& entries, std::time_t now) {
    std::string text;
    for (const queue_entry& item : entries) {
        text += state_text(item, now) + ": " + escape_unprintable(item.entry);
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
        // clash_notes is read in step with clashes, so it must hold a note for each.
        for (std::size_t i = 0; i < item.clashes.size(); ++i)
            text += "  clashes with " + escape_unprintable(item.clashes[i]) + ": " +
                    escape_unprintable(item.clash_notes[i]) + '\n';
    }
    return text;
}

}  // namespace expdeployd
