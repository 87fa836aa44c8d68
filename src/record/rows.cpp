/*
 * Translates push results and playbook ends to the words stored in the database and back, and
 * reduces a stat result to the identity that record rows are matched by. Both directions search
 * the same table, so they cannot disagree.
 */
#include "record/rows.hpp"

#include <utility>

namespace expdeployd {

namespace {

constexpr std::pair<push_result, std::string_view> push_words[] = {
    {push_result::ok, "ok"},
    {push_result::failed, "failed"},
    {push_result::timeout, "timeout"},
};

// A new enumerator needs a row here; changing a word would leave rows already stored with the old
// one unreadable.
constexpr std::pair<playbook_end_kind, std::string_view> end_words[] = {
    {playbook_end_kind::ended, "ended"},
    {playbook_end_kind::no_end_recorded, "no_end_recorded"},
    {playbook_end_kind::booked_end, "booked_end"},
    {playbook_end_kind::cancelled, "cancelled"},
};

template <class Value, std::size_t N>
std::string_view word_of(const std::pair<Value, std::string_view> (&words)[N], Value value) {
    for (const auto& [known, word] : words)
        if (known == value) return word;
    // Reached only by a value that is not in the table.
    return {};
}

template <class Value, std::size_t N>
std::optional<Value> value_of(const std::pair<Value, std::string_view> (&words)[N], std::string_view word) {
    for (const auto& [value, known] : words)
        if (known == word) return value;
    return std::nullopt;
}

}  // namespace

description_file identity_of(const struct stat& st) {
    // Seconds are widened to 64 bits before multiplying: 5 s and 7 ns give 5000000007, too large
    // for 32 bits.
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::string_view push_result_word(push_result result) { return word_of(push_words, result); }
std::optional<push_result> push_result_of(std::string_view word) { return value_of(push_words, word); }
std::string_view playbook_end_word(playbook_end_kind how) { return word_of(end_words, how); }
std::optional<playbook_end_kind> playbook_end_of(std::string_view word) { return value_of(end_words, word); }

}  // namespace expdeployd
