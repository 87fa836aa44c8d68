/*
 * Works out how each node of the bed is doing and words it for the terminal. node_pushes_of and
 * node_results_of turn recorded pushes and playbook runs into one kind of result. node_states
 * joins such results with the bookings and the optional node list, one node_health per host, and
 * judges each node by its latest unbroken run of failures. nodes_text and suspect_warning then
 * only format what node_states found. The results of a host must come newest first, as the run is
 * counted from the front.
 */
#include "bed/nodes.hpp"

#include <algorithm>
#include <deque>
#include <numeric>
#include <unordered_map>

#include "base/plural.hpp"
#include "base/quote.hpp"
#include "base/times.hpp"
#include "bed/chart_rows.hpp"
#include "bed/drain.hpp"
#include "bed/text_width.hpp"
#include "record/playbook_end_text.hpp"

namespace expdeployd {

namespace {

// States in which a booking still lies ahead; node_states takes these as candidates for a node's
// next slot, provided they have a start.
bool not_yet_started(bed_state state) {
    return state == bed_state::waiting || state == bed_state::due || state == bed_state::settling ||
           state == bed_state::held;
}

booked_slot slot_of(const bed_booking& item) {
    return {booking_label(item), item.name, item.start.value_or(0), item.booked_end.value_or(0)};
}

}  // namespace

std::vector<node_push> node_pushes_of(const std::vector<host_push>& recent) {
    std::vector<node_push> ended;
    for (const host_push& row : recent) {
        // A push without a result is still open and says nothing about the node yet.
        if (!row.push.result) continue;
        // The order of the input is kept, so rows given newest first come out newest first. A push
        // whose end was not recorded is dated by its beginning.
        ended.push_back({row.push.ended.value_or(row.push.began), row.push.status.value_or(""), *row.push.result,
                         row.exp_id});
    }
    return ended;
}

std::vector<node_push> node_results_of(const std::vector<host_push>& pushes, const std::vector<host_playbook>& playbooks) {
    std::vector<node_push> results = node_pushes_of(pushes);
    for (const host_playbook& row : playbooks) {
        const playbook_host& result = row.result;
        std::string status = "playbook ";
        // Unreachable is tested first, so a host with both counts above zero reads "playbook
        // unreachable". The words and the result are found separately: host_went_wrong alone
        // decides whether the run counts as failed.
        if (result.unreachable > 0) {
            status += "unreachable";
        } else if (result.failed > 0) {
            status += result.failed_task.empty() ? "failed" : "failed at task '" + result.failed_task + "'";
        } else {
            status += "ok";
        }
        results.push_back({row.ended, std::move(status),
                           host_went_wrong(result) ? push_result::failed : push_result::ok, row.exp_id, true});
    }
    // A playbook ends after the pushes of its own deployment.
    std::stable_sort(results.begin(), results.end(), [](const node_push& a, const node_push& b) {
        // Newest first, and on equal times the playbook goes in front, as the later of the two: a
        // push and a playbook both at 500 come out as playbook, push. The stable sort leaves other
        // ties in the order given.
        return a.when != b.when ? a.when > b.when : a.playbook && !b.playbook;
    });
    return results;
}

std::string_view node_state_word(node_state state) {
    switch (state) {
        case node_state::suspect:
            return "suspect";
        case node_state::drained:
            return "drained";
        case node_state::unknown:
            return "unknown";
        case node_state::ok:
            break;
    }
    return "ok";
}

std::vector<node_health> node_states(const std::vector<bed_booking>& bookings, const std::vector<host_pushes>& pushes,
                                     const site_nodes* list) {
    // The hosts of the bookings are the rows of their chart.
    chart_rows chart = chart_rows_of(bookings);
    // Node i belongs to chart row i from here until the final sort; nodes added later go behind
    // the rows.
    std::vector<node_health> nodes(chart.row_count());
    for (std::size_t row = 0; row < nodes.size(); ++row) nodes[row].host = chart.hosts[row];
    for (std::size_t i = 0; i < bookings.size(); ++i) {
        const bed_booking& item = bookings[i];
        const bool running = item.state == bed_state::running;
        if (!running && !(not_yet_started(item.state) && item.start)) continue;
        // The rows of booking i are the stretch of chart.rows from first[i] up to, but not
        // including, first[i + 1].
        for (std::size_t k = chart.first[i]; k < chart.first[i + 1]; ++k) {
            node_health& node = nodes[static_cast<std::size_t>(chart.rows[k])];
            std::optional<booked_slot>& slot = running ? node.running : node.next;
            // Keeps the earliest start, and the first booking met when starts are equal. Starts of
            // 300, 100 and 200 leave the one at 100 as next.
            if (!slot || item.start.value_or(0) < slot->start) slot = slot_of(item);
        }
    }

    // The map holds views, not copies, so chart.keys and extra_keys must neither change nor move
    // their strings while it is in use.
    std::unordered_map<std::string_view, std::size_t> node_of_key;
    for (std::size_t row = 0; row < chart.keys.size(); ++row) node_of_key.emplace(chart.keys[row], row);
    std::deque<std::string> extra_keys;  // keeps its strings in place as it grows
    // The node of host, added when no booking books it.
    const auto node_of = [&](const std::string& host) -> node_health& {
        // The reference returned is good only until the next call, since adding a node may move
        // the whole vector.
        std::string key = host_key(host);
        auto found = node_of_key.find(key);
        if (found == node_of_key.end()) {
            nodes.emplace_back().host = host;
            extra_keys.push_back(std::move(key));
            // The view must be of the string in extra_keys; key itself has been moved from and
            // ends with this call.
            found = node_of_key.emplace(extra_keys.back(), nodes.size() - 1).first;
        }
        return nodes[found->second];
    };
    if (list)
        for (const listed_node& listed : list->nodes()) {
            node_health& node = node_of(listed.host);
            // The spelling of the list replaces the one a booking used.
            node.host = listed.host;
            node.listed = true;
            node.attributes = listed.attributes;
        }
    for (const host_pushes& recent : pushes) {
        node_health& node = node_of(recent.host);
        // A host without results still gets its node, but its state and counts stay as they were.
        if (recent.pushes.empty()) continue;
        node.last_push.reset();
        node.last_playbook.reset();
        for (const node_push& push : recent.pushes) {
            std::optional<node_push>& last = push.playbook ? node.last_playbook : node.last_push;
            // Only the first of each kind is taken, which is the latest because the results come
            // newest first.
            if (!last) last = push;
        }
        node.failures.clear();
        for (const node_push& push : recent.pushes) {
            // The first success ends the run. Results of failed, failed, ok, failed give
            // failed_in_a_row = 2. Pushes and playbooks count alike, so a good playbook also ends
            // a run of failed pushes.
            if (push.result == push_result::ok) break;
            node.failures.push_back(push);
        }
        node.failed_in_a_row = static_cast<int>(node.failures.size());
        node.state = node.failed_in_a_row >= SUSPECT_AFTER_FAILURES ? node_state::suspect : node_state::ok;
    }
    // Done after the results so that it overrides them: a host missing from the list is unknown
    // even if its pushes would make it suspect, though its failures are kept. Without a list no
    // node becomes unknown here.
    if (list)
        for (node_health& node : nodes)
            if (!node.listed) node.state = node_state::unknown;
    if (extra_keys.empty()) return nodes;

    // Hosts that only pushes or the list name go among the others, in the same order.
    std::vector<std::string_view> keys(chart.keys.begin(), chart.keys.end());
    // extra_keys grew in step with the nodes added behind the rows, so keys[i] is now the key of
    // nodes[i] for the whole vector.
    keys.insert(keys.end(), extra_keys.begin(), extra_keys.end());
    std::vector<std::size_t> order(nodes.size());
    std::iota(order.begin(), order.end(), 0);
    // Sorts places instead of nodes, because the keys lie in a separate vector that has to stay
    // aligned during the sort.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return natural_less(keys[a], keys[b]); });
    std::vector<node_health> sorted;
    sorted.reserve(nodes.size());
    for (std::size_t place : order) sorted.push_back(std::move(nodes[place]));
    return sorted;
}

std::string nodes_text(const std::vector<node_health>& nodes) {
    std::vector<std::string> hosts;
    std::size_t width = 0;
    for (const node_health& node : nodes) {
        // Widths are measured on the escaped names, as these are what is printed. width is the
        // largest of them, so the padding below cannot go under zero.
        hosts.push_back(escape_unprintable(node.host));
        width = std::max(width, text_columns(hosts.back()));
    }
    zone_minutes_memo clock;
    std::string out;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const node_health& node = nodes[i];
        out += hosts[i];
        out.append(width - text_columns(hosts[i]) + 2, ' ');
        const std::string_view state = node_state_word(node.state);
        out += state;
        // The state column is nine wide: "suspect" gets two blanks and "ok" seven. A state word
        // longer than nine would make the unsigned difference wrap, so widen the column before
        // adding one.
        out.append(9 - state.size(), ' ');
        out += "now: ";
        if (node.running) {
            out += escape_unprintable(node.running->id) + " until ";
            clock.append(out, node.running->booked_end);
        } else {
            out += "free";
        }
        out += "; next: ";
        if (node.next) {
            out += escape_unprintable(node.next->id) + " at ";
            clock.append(out, node.next->start);
        } else {
            out += "none";
        }
        out += "; last push: ";
        if (node.last_push) {
            clock.append(out, node.last_push->when);
            out += ", " + escape_unprintable(node.last_push->status);
        } else {
            out += "none";
        }
        if (node.last_playbook) {
            out += "; last playbook: ";
            clock.append(out, node.last_playbook->when);
            out += ", " + escape_unprintable(node.last_playbook->status);
        }
        out += "; failed in a row: " + std::to_string(node.failed_in_a_row);
        if (node.drain) out += "; " + drain_text(*node.drain);
        out += "\n";
    }
    return out;
}

std::optional<std::string> suspect_warning(const node_health& node) {
    // Nodes in another state give no warning, including an unknown one that has failures.
    if (node.state != node_state::suspect) return std::nullopt;
    const bool playbooks = std::any_of(node.failures.begin(), node.failures.end(),
                                       [](const node_push& failure) { return failure.playbook; });
    std::string text = escape_unprintable(node.host) + " is suspect: its last " +
                       (playbooks ? std::to_string(node.failed_in_a_row) + " pushes and playbooks"
                                  : counted(node.failed_in_a_row, "push", "pushes")) +
                       " failed (";
    // Names the latest failures only, as failures is newest first, and ", ..." stands for the
    // rest. The count in front still covers the whole run.
    const std::size_t named = std::min<std::size_t>(node.failures.size(), SUSPECT_AFTER_FAILURES);
    for (std::size_t i = 0; i < named; ++i) {
        if (i > 0) text += ", ";
        text += escape_unprintable(node.failures[i].status) + " at " + local_zone_minutes(node.failures[i].when);
    }
    if (named < node.failures.size()) text += ", ...";
    return text + ")";
}

}  // namespace expdeployd
