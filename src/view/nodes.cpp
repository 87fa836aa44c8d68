/*
 * Works out for each host what runs on it, what comes next and how its latest pushes went, and
 * words that as a table or a warning. node_pushes_of keeps the pushes that have a result;
 * node_states folds the bookings and then the pushes per host into a node_index; nodes_text and
 * suspect_warning render the outcome. The pushes of a host must come newest first, since
 * node_states takes the front one as the last and counts failures from there.
 */
#include "view/nodes.hpp"

#include <algorithm>
#include <unordered_map>

#include "base/quote.hpp"
#include "base/times.hpp"
#include "view/text_width.hpp"

namespace expdeployd {

namespace {

bool not_yet_started(booking_state state) {
    return state == booking_state::waiting || state == booking_state::due || state == booking_state::settling ||
           state == booking_state::held;
}

booked_slot slot_of(const booking& item) {
    return {booking_label(item), item.name, item.start.value_or(0), item.booked_end.value_or(0)};
}

// The nodes by key, as they are first named.
class node_index {
public:
    // The reference holds only until the next call, since a new node may make nodes_ grow and move
    // its elements.
    node_health& at(const std::string& host) {
        auto [found, added] = index_.try_emplace(host_key(host), nodes_.size());
        if (added) {
            nodes_.emplace_back();
            nodes_.back().host = host;
        }
        return nodes_[found->second];
    }
    // Callable only on an expiring index, because it moves the nodes out of it.
    std::vector<node_health> sorted() && {
        std::vector<std::pair<std::string, std::size_t>> keys(index_.begin(), index_.end());
        std::sort(keys.begin(), keys.end());
        std::vector<node_health> out;
        out.reserve(keys.size());
        for (const auto& key : keys) out.push_back(std::move(nodes_[key.second]));
        return out;
    }

private:
    std::unordered_map<std::string, std::size_t> index_;
    std::vector<node_health> nodes_;
};

}  // namespace

std::vector<node_push> node_pushes_of(const std::vector<host_push>& recent) {
    std::vector<node_push> ended;
    for (const host_push& row : recent) {
        // A push without a result is neither a success nor a failure, so it must not end or
        // lengthen a row of failures.
        if (!row.push.result) continue;
        ended.push_back({row.push.ended.value_or(row.push.began), row.push.status.value_or(""), *row.push.result,
                         row.exp_id});
    }
    return ended;
}

std::string_view node_state_word(node_state state) { return state == node_state::suspect ? "suspect" : "ok"; }

std::vector<node_health> node_states(const std::vector<booking>& bookings, const std::vector<host_pushes>& pushes) {
    node_index nodes;
    for (const booking& item : bookings) {
        const bool running = item.state == booking_state::running;
        const bool coming = not_yet_started(item.state) && item.start;
        if (!running && !coming) {
            // Hosts of bookings that are over, or that are to come but have no start, still get a
            // node, only without a slot from this booking.
            for (const std::string& host : item.hosts) nodes.at(host);
            continue;
        }
        for (const std::string& host : item.hosts) {
            node_health& node = nodes.at(host);
            std::optional<booked_slot>& slot = running ? node.running : node.next;
            // The earliest start wins and a tie keeps the first one seen. A running booking
            // without a start counts as starting at 0.
            if (!slot || item.start.value_or(0) < slot->start) slot = slot_of(item);
        }
    }
    for (const host_pushes& recent : pushes) {
        node_health& node = nodes.at(recent.host);
        // A host without pushes is listed all the same, with the state a new node has.
        if (recent.pushes.empty()) continue;
        node.last_push = recent.pushes.front();
        node.failures.clear();
        for (const node_push& push : recent.pushes) {
            // The newest success ends the row: failed, failed, ok, failed counts as 2.
            if (push.result == push_result::ok) break;
            node.failures.push_back(push);
        }
        node.failed_in_a_row = static_cast<int>(node.failures.size());
        node.state = node.failed_in_a_row >= SUSPECT_AFTER_FAILURES ? node_state::suspect : node_state::ok;
    }
    return std::move(nodes).sorted();
}

std::string nodes_text(const std::vector<node_health>& nodes) {
    std::vector<std::string> hosts;
    std::size_t width = 0;
    for (const node_health& node : nodes) {
        hosts.push_back(escape_unprintable(node.host));
        width = std::max(width, text_columns(hosts.back()));
    }
    std::string out;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const node_health& node = nodes[i];
        out += hosts[i];
        // width is that of the widest host, so the subtraction cannot go below zero, and the
        // widest one is followed by two blanks.
        out.append(width - text_columns(hosts[i]) + 2, ' ');
        const std::string_view state = node_state_word(node.state);
        out += state;
        // Pads to 9 columns: suspect gets 2 blanks, ok gets 7. A state word longer than 9 would
        // wrap this unsigned subtraction to a huge count.
        out.append(9 - state.size(), ' ');
        out += "now: ";
        out += node.running ? escape_unprintable(node.running->id) + " until " +
                                  local_zone_minutes(node.running->booked_end)
                            : std::string("free");
        out += "; next: ";
        out += node.next ? escape_unprintable(node.next->id) + " at " + local_zone_minutes(node.next->start)
                         : std::string("none");
        out += "; last push: ";
        out += node.last_push ? local_zone_minutes(node.last_push->when) + ", " +
                                    escape_unprintable(node.last_push->status)
                              : std::string("none");
        out += "; failed in a row: " + std::to_string(node.failed_in_a_row) + "\n";
    }
    return out;
}

std::optional<std::string> suspect_warning(const node_health& node) {
    if (node.state != node_state::suspect) return std::nullopt;
    std::string text = escape_unprintable(node.host) + " is suspect: its last " +
                       std::to_string(node.failed_in_a_row) + " pushes failed (";
    // Names the newest failures, at most as many as it takes to make a node suspect, while the
    // number above counts them all.
    const std::size_t named = std::min<std::size_t>(node.failures.size(), SUSPECT_AFTER_FAILURES);
    for (std::size_t i = 0; i < named; ++i) {
        if (i > 0) text += ", ";
        text += escape_unprintable(node.failures[i].status) + " at " + local_zone_minutes(node.failures[i].when);
    }
    if (named < node.failures.size()) text += ", ...";
    return text + ")";
}

}  // namespace expdeployd
