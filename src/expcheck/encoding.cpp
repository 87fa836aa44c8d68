/*
 * Words the diagnostics for two ways of saving a file that change what the daemon reads.
 * byte_order_mark_note judges the first line alone, and its severity depends on whether a known
 * key is hidden behind the mark. line_ends_note works from the finished record instead, so it can
 * only be called once the description has been read, and it names the values that really ended up
 * with a carriage return.
 */
#include "expcheck/encoding.hpp"

#include <optional>
#include <string>

#include "base/quote.hpp"
#include "expcheck/text.hpp"
#include "experiment/keys.hpp"
#include "experiment/reader.hpp"

namespace expcheck {

namespace {

// The mark as the messages show it; the terminal would show nothing.
constexpr std::string_view shown_mark = "\\xEF\\xBB\\xBF";

}  // namespace

// first_line must begin with the mark, because its length is cut off unchecked. The remainder is
// split as an ordinary line: with "name: x" behind the mark the result is an error, while text
// that holds no known key gives only a warning.
diagnostic byte_order_mark_note(std::string_view first_line) {
    const std::string start = "the file begins with a UTF-8 byte order mark, " + std::string(shown_mark);
    constexpr std::string_view fix = "; save without a byte order mark";
    const auto split = expdeployd::split_line(first_line.substr(byte_order_mark.size()));
    if (!split || expdeployd::find_key(split->key) == nullptr) return {1, severity::warning, start + std::string(fix)};
    return {1, severity::error,
            start + ", which the daemon takes as part of the first key: it does not see the key " +
                quoted(split->key) + " and ignores the line" + std::string(fix)};
}

diagnostic line_ends_note(int crlf_lines, int lines, const expdeployd::experiment& exp, std::string_view path) {
    // With 3 of 10 lines affected this reads "3 of its 10 lines have Windows line ends"; the plain
    // wording needs both counts to be equal.
    std::string text = crlf_lines == lines ? std::string("the file has Windows line ends")
                                           : std::to_string(crlf_lines) + " of its " + std::to_string(lines) +
                                                 (crlf_lines == 1 ? " lines has" : " lines have") +
                                                 " Windows line ends";
    text += ": the daemon keeps the carriage return before each line break in the value";
    std::string effects;
    expdeployd::for_each_text_field(exp, [&](const expdeployd::description_key& key,
                                             const std::optional<std::string>& value) {
        // Text fields other than these four are passed over, even when their value ends with a
        // carriage return.
        const bool kept = key.name == "name" || key.name == "dir" || key.name == "arch" || key.name == "file";
        if (!kept || !value || !value->ends_with('\r')) return;
        // The first affected value opens the clause with ", so " and later ones follow after a
        // comma; with none, effects stays empty and the sentence still reads whole.
        effects += effects.empty() ? ", so " : ", ";
        effects += std::string(key.name) + " is " + quoted(*value);
        if (key.name == "arch" && *value == "arm\r") effects += " (the program is not compiled)";
    });
    // The path is made a shell word first and escaped for display second, as the command is meant
    // for pasting.
    return {0, severity::warning,
            text + effects + "; convert with `sed -i 's/\\r$//' " + expdeployd::escape_unprintable(shell_word(path)) + "`"};
}

}  // namespace expcheck
