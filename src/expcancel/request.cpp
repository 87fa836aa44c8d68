/*
 * Splits the daemon's answer into lines typed by their first words, from which the exit status is
 * later reckoned, and escapes control bytes in text bound for the terminal.
 */
#include "expcancel/request.hpp"

#include <algorithm>
#include <charconv>

#include "base/quote.hpp"

namespace expcancel {

std::vector<answer_line> read_answer(std::string_view answer) {
    std::vector<answer_line> lines;
    while (!answer.empty()) {
        const std::size_t end = answer.find('\n');
        answer_line line;
        line.text = std::string(answer.substr(0, end));
        // A last line without a break gives npos, and npos + 1 wraps to 0, which would remove
        // nothing and loop for ever.
        answer.remove_prefix(end == std::string_view::npos ? answer.size() : end + 1);
        const std::string_view text = line.text;
        if (text.starts_with("withdrawn ")) line.what = outcome::withdrawn;
        if (text.starts_with("refused ")) line.what = outcome::refused;
        if (text.starts_with("not found ")) line.what = outcome::not_found;
        constexpr std::string_view stopping = "stopping experiment ";
        if (text.starts_with(stopping)) {
            line.what = outcome::stopping;
            const std::string_view id = text.substr(stopping.size());
            std::int32_t value = 0;
            // from_chars stops at the first character that is no digit, so "7 (...)" gives 7.
            const auto [at, error] = std::from_chars(id.data(), id.data() + id.size(), value);
            if (error == std::errc{} && at != id.data()) line.stopping = value;
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

int exit_status(const std::vector<answer_line>& lines, bool every_stop_ended) {
    // all_of holds for no lines at all, so without this an empty answer would pass for success.
    if (lines.empty()) return status_not_done;
    const bool all_done = std::all_of(lines.begin(), lines.end(), [](const answer_line& line) {
        return line.what == outcome::withdrawn || line.what == outcome::stopping;
    });
    return all_done && every_stop_ended ? status_done : status_not_done;
}

std::string shown(std::string_view line) {
    const bool plain = std::none_of(line.begin(), line.end(), [](char c) {
        // Where char is signed, the bytes of UTF-8 letters would be negative, hence below 0x20,
        // and be escaped.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
    return plain ? std::string(line) : expdeployd::escape_unprintable(line);
}

}  // namespace expcancel
