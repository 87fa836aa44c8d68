/*
 * Compares a key that the format does not know with those it does, in two ways. One is strict and
 * answers yes or no for a given pair; the other looks for the best guess, first in a table of
 * words with the same meaning, then by edit distance.
 */
#include "expcheck/suggest.hpp"

#include <algorithm>
#include <utility>

#include "base/edit_distance.hpp"
#include "expcheck/text.hpp"
#include "experiment/keys.hpp"

namespace expcheck {

namespace {

// The key in small letters without separators.
std::string bare(std::string_view key) {
    std::string out;
    for (const char c : lower(key))
        if (std::string_view("-_. \t").find(c) == std::string_view::npos) out += c;
    return out;
}

}  // namespace

bool plain_miss(std::string_view key, std::string_view known) {
    const std::string a = bare(key), b = bare(known);
    if (a == b) return true;
    if (a.size() != b.size()) return false;
    // Ends before the strings do, as they have the same length and differ somewhere.
    std::size_t first = 0;
    while (a[first] == b[first]) ++first;
    // "dtae" against "date" differs first at 1; 't' and 'a' are crossed there and the rest, "e",
    // agrees. A difference in the last letter alone has no neighbour to swap with and fails.
    return first + 1 < a.size() && a[first] == b[first + 1] && a[first + 1] == b[first] &&
           a.substr(first + 2) == b.substr(first + 2);
}

std::string nearest_key(std::string_view key) {
    static constexpr std::pair<std::string_view, std::string_view> synonyms[] = {
        {"id", "exp_id"},        {"start", "date"},       {"begin", "date"},    {"when", "date"},
        {"duration", "time"},    {"length", "time"},      {"program", "file"},  {"source", "file"},
        {"src", "file"},         {"directory", "dir"},    {"folder", "dir"},    {"architecture", "arch"},
        {"platform", "arch"},    {"node", "nodes"},       {"hosts", "nodes"},   {"host", "nodes"},
        {"title", "name"}};
    // Synonyms go first because spelling would not find them: "begin" is nowhere near "date".
    const std::string wanted = lower(trim(key, " \t"));
    for (const auto& [word, known] : synonyms)
        if (wanted == word) return std::string(known);
    std::string best;
    // About one wrong letter in three is allowed, but at least one: 1 for a key of 4 letters, 2
    // for one of 7.
    std::size_t best_distance = std::max<std::size_t>(1, wanted.size() / 3);
    for (const expdeployd::description_key& known : expdeployd::description_keys) {
        const std::size_t d = expdeployd::edit_distance(wanted, known.name);
        // The first key within the limit is taken, later ones only if strictly nearer, so a tie
        // goes to the earlier key.
        if (d <= best_distance && (best.empty() || d < best_distance)) {
            best = known.name;
            best_distance = d;
        }
    }
    return best;
}

}  // namespace expcheck
