/*
 * Finds which known key an unknown one was probably meant to be. nearest_key tries a table of
 * synonyms first and then the smallest edit distance, while plain_miss is a stricter test against
 * one known key, comparing both without case and separators.
 */
#include "expcheck/suggest.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "expcheck/text.hpp"
#include "experiment/keys.hpp"

namespace expcheck {

namespace {

// Edit distance counting a swap of two neighbours as one edit.
std::size_t distance(std::string_view a, std::string_view b) {
    // d[i][j] holds the edits that turn the first i letters of a into the first j of b, so the
    // first row and column are plain counts.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two crossed neighbours cost one edit on top of what precedes them: "dtae" is 1 from
            // "date", not 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// The key in small letters without separators.
std::string bare(std::string_view key) {
    // "Exp-ID" and "exp_id" both become "expid".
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
    // Needs no bounds test: the two have equal length and differ, so a differing letter must come.
    std::size_t first = 0;
    while (a[first] == b[first]) ++first;
    // The swap needs a second letter, so a difference in the last one alone is no match.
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
    const std::string wanted = lower(trim(key, " \t"));
    for (const auto& [word, known] : synonyms)
        if (wanted == word) return std::string(known);
    std::string best;
    // The limit grows with the word: 1 edit up to five letters, 2 from six, 3 from nine.
    std::size_t best_distance = std::max<std::size_t>(1, wanted.size() / 3);
    for (const expdeployd::description_key& known : expdeployd::description_keys) {
        const std::size_t d = distance(wanted, known.name);
        // The first key may lie right at the limit, later ones must be strictly nearer, so a tie
        // keeps the earlier key.
        if (d <= best_distance && (best.empty() || d < best_distance)) {
            best = known.name;
            best_distance = d;
        }
    }
    return best;
}

}  // namespace expcheck
