/*
 * Explains what is lost when a description line is longer than the daemon reads at once.
 * cut_line_note finds the key in the piece that was read and chooses the message by it: a general
 * warning without a known key, an error with a byte count for a plain value, and nodes_note for a
 * node list. nodes_note walks both the piece and the whole list with the same entry walker and
 * compares the two results.
 */
#include "expcheck/long_line.hpp"

#include <set>
#include <string>
#include <vector>

#include "base/constants.hpp"
#include "base/plural.hpp"
#include "expcheck/text.hpp"
#include "experiment/keys.hpp"
#include "experiment/reader.hpp"

namespace expcheck {

namespace {

using expdeployd::line_splitter;

// Holds copies, so entries stay valid after the walk that delivered them.
struct walked_entry {
    std::string text;  // as written
    std::string host;  // empty when the entry is not taken
};

std::vector<walked_entry> walk(std::string_view value) {
    std::vector<walked_entry> entries;
    expdeployd::walk_node_entries(value, [&](const expdeployd::node_entry& entry) {
        entries.push_back({std::string(entry.text), std::string(entry.host)});
    });
    return entries;
}

// Counts distinct hosts among the first end entries, which must not exceed the size of the list.
// Entries not taken are skipped, and "led@node1, button@node1, led@node2" gives 2.
std::size_t host_count(const std::vector<walked_entry>& entries, std::size_t end) {
    std::set<std::string_view> hosts;
    for (std::size_t i = 0; i < end; ++i)
        if (!entries[i].host.empty()) hosts.insert(entries[i].host);
    return hosts.size();
}

std::string nodes_note(std::string_view piece_value, std::string_view whole_value) {
    const std::vector<walked_entry> kept = walk(piece_value);
    const std::vector<walked_entry> written = walk(whole_value);
    // If "led@node1, led@node12" is cut after "node1", the last entry differs from the written
    // one. It is then left out of the count, giving 1 of 2 hosts, and is quoted below in both
    // forms.
    const std::size_t last = kept.size();
    // The cut falls inside the last entry read unless it ends where the written one does.
    const bool entry_cut = last > 0 && last <= written.size() && kept[last - 1].text != written[last - 1].text;
    const std::size_t hosts_written = host_count(written, written.size());
    std::string text = "it reads the list only that far and keeps " +
                       std::to_string(host_count(kept, entry_cut ? last - 1 : last)) + " of the " +
                       expdeployd::counted(static_cast<long long>(hosts_written), "host", "hosts") + " written here";
    if (entry_cut)
        text += ", and reads the entry " + quoted(written[last - 1].text) + " as " + quoted(kept[last - 1].text);
    text += "; a description holds at most " + std::to_string(expdeployd::MAX_NODES) + " hosts with at most " +
            std::to_string(expdeployd::MAX_CONFIG_LINES) +
            " lines each: spread the list over several nodes lines, each at most " +
            std::to_string(line_splitter::max_line) + " bytes long";
    // Spreading the list over more lines does not help beyond MAX_NODES hosts, since that limit
    // holds for the description as a whole.
    if (hosts_written > static_cast<std::size_t>(expdeployd::MAX_NODES))
        text += ", and give the hosts past " + std::to_string(expdeployd::MAX_NODES) + " another description";
    return text;
}

}  // namespace

// piece must be the beginning of whole: the key is looked up in piece, and the nodes case then
// counts on whole splitting as well.
diagnostic cut_line_note(int line, std::string_view piece, std::string_view whole) {
    // The line feed is not part of the length reported to the reader.
    if (whole.ends_with('\n')) whole.remove_suffix(1);
    const std::string limit = std::to_string(line_splitter::max_line);
    const auto split = expdeployd::split_line(piece);
    const expdeployd::description_key* key = split ? expdeployd::find_key(split->key) : nullptr;
    if (key == nullptr)
        return {line, severity::warning,
                "this line is longer than " + limit +
                    " bytes: the daemon reads it in pieces of that size and takes each further piece as a line "
                    "of its own"};
    std::string text = "this " + std::string(key->name) + " line is " + std::to_string(whole.size()) +
                       " bytes long, more than the " + limit + " bytes the daemon reads of a line: ";
    if (key->kind == expdeployd::key_kind::nodes) {
        text += nodes_note(split->value, expdeployd::split_line(whole)->value);
    } else {
        // The size is unsigned, so an empty value is handled apart to keep the subtraction from
        // wrapping round.
        const std::size_t kept = split->value.empty() ? 0 : split->value.size() - 1;
        text += "it keeps the first " + expdeployd::counted(static_cast<long long>(kept), "byte", "bytes") + " of the value and takes the rest as a line "
                "of its own";
    }
    return {line, severity::error, std::move(text)};
}

}  // namespace expcheck
