/*
 * Small text helpers for the checker: some make text from a description fit to show or to paste
 * into a shell, the others trim, fold and classify characters when keys and values are read. They
 * look at bytes and use no locale.
 */
#include "expcheck/text.hpp"

#include <algorithm>

#include "base/quote.hpp"

namespace expcheck {

std::string shown_lines(std::string_view text) {
    std::string out;
    // Line ends are split off before the escaping and put back after it, so the text keeps its
    // lines. A last line without one gets none.
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        out += expdeployd::escape_unprintable(text.substr(0, end));
        if (end == std::string_view::npos) break;
        out += '\n';
        text.remove_prefix(end + 1);
    }
    return out;
}

std::string quoted(std::string_view value) {
    std::string out = "\"";
    // Escaping comes first, so the backslashes added before quotes are not themselves escaped.
    for (const char c : expdeployd::escape_unprintable(value)) {
        if (c == '"') out += '\\';
        out += c;
    }
    return out + '"';
}

std::string shell_word(std::string_view path) {
    // An empty path is not plain: unquoted, it would vanish from the command.
    const bool plain = !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("_-./+,:@%=").find(c) != std::string_view::npos;
    });
    return plain ? std::string(path) : expdeployd::sh_quote(path);
}

std::string_view trim(std::string_view text, std::string_view bytes) {
    const std::size_t start = text.find_first_not_of(bytes);
    if (start == std::string_view::npos) return {};
    // With blanks trimmed, "  ab " has its first kept byte at 2 and its last at 3, so 3 - 2 + 1 =
    // 2 bytes remain.
    return text.substr(start, text.find_last_not_of(bytes) - start + 1);
}

std::string lower(std::string_view text) {
    std::string out(text);
    // Only A to Z change; bytes of other letters, as in UTF-8, stay as they are.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool only_digits(std::string_view text) {
    // Without this test an empty text would pass, as all_of is true for no characters.
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace expcheck
