// How a POSIX shell reads a word made only of single-quoted runs and
// backslash-escaped characters; anything else in the word is shell syntax.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace expdeployd_checks {

// The bytes the shell gives for the word, or empty when the word holds a
// character that the shell would treat as syntax or leaves a quote open.
inline std::optional<std::string> read_quoted_word(std::string_view word) {
    std::string out;
    bool quoted = false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        const char c = word[i];
        if (quoted) {
            if (c == '\'') quoted = false;
            else out += c;
        } else if (c == '\'') {
            quoted = true;
        } else if (c == '\\' && i + 1 < word.size() && word[i + 1] != '\n') {
            out += word[++i];
        } else {
            return std::nullopt;
        }
    }
    if (quoted) return std::nullopt;
    return out;
}

}  // namespace expdeployd_checks
