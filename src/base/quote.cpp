/*
 * Rewrites text so that a shell, a log or a YAML or JSON reader takes it as plain data. The UTF-8
 * functions share one decoder, which gives the length of the sequence at the front; their loops
 * drop that many bytes and go on until nothing is left. A malformed sequence gives length 0, so a
 * loop must then stop or step one byte itself, or it would not end. sh_quote works on single bytes
 * and does not look at the encoding.
 */
#include "base/quote.hpp"

#include <cstdint>
#include <cstdio>

namespace expdeployd {

std::string sh_quote(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    out += '\'';
    for (char c : value) {
        if (c == '\'') {
            // A single-quoted shell word cannot hold a quote, so this closes the word, adds an
            // escaped quote and opens it again: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

namespace {

// Length of the UTF-8 sequence at the start of bytes and its code point, or 0
// when it is not well-formed.
std::size_t decode_utf8(std::string_view bytes, char32_t& code_point) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    // Reads the first byte unchecked, so bytes must not be empty; the callers' loops see to that.
    const unsigned char lead = byte(0);
    std::size_t length;
    char32_t minimum;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, minimum = 0x80, code_point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, minimum = 0x800, code_point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, minimum = 0x10000, code_point = lead & 0x07;
    } else {
        return 0;
    }
    if (bytes.size() < length) return 0;
    // Each continuation byte adds six bits. E2 82 AC starts as 0x02, becomes 0x82, then 0x20AC.
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        code_point = (code_point << 6) | (byte(i) & 0x3F);
    }
    // The minimum refuses overlong forms: C0 80 decodes to 0, which is below the 0x80 that two
    // bytes must reach.
    if (code_point < minimum || code_point > 0x10FFFF) return 0;
    if (code_point >= 0xD800 && code_point <= 0xDFFF) return 0;
    return length;
}

// Holds nothing above U+FFFF, which yaml_quote relies on to write an escape with four hex digits.
bool needs_escape(char32_t c) {
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
           c == 0xFEFF || c == 0xFFFE || c == 0xFFFF;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    char32_t code_point;
    while (!bytes.empty()) {
        const std::size_t length = decode_utf8(bytes, code_point);
        if (length == 0) return false;
        bytes.remove_prefix(length);
    }
    return true;
}

std::string escape_unprintable(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        char32_t c = 0;
        const std::size_t length = decode_utf8(bytes, c);
        // A sequence that is not well-formed is escaped one byte at a time.
        const std::size_t taken = length == 0 ? 1 : length;
        if (length == 1 && c == '\\') {
            // Doubling the backslash keeps a literal \x0A in the input distinct from the escape of
            // a real line feed.
            out += "\\\\";
        } else if (length == 0 || c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 ||
                   c == 0x2029) {
            // Escapes the bytes, not the code point: U+0085, stored as C2 85, becomes \xC2\x85.
            for (std::size_t i = 0; i < taken; ++i) {
                char escape[5];
                std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned char>(bytes[i]));
                out += escape;
            }
        } else {
            out.append(bytes.data(), taken);
        }
        bytes.remove_prefix(taken);
    }
    return out;
}

std::string yaml_quote(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size() + 2);
    out += '"';
    while (!utf8.empty()) {
        char32_t c;
        std::size_t length = decode_utf8(utf8, c);
        if (length == 0) {
            // Not reached for checked input; keeps the output well-formed for any bytes.
            out += "\\uFFFD";
            utf8.remove_prefix(1);
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (needs_escape(c)) {
            // Six characters and the final zero byte need seven places.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c));
            out += escape;
        } else {
            out.append(utf8.data(), length);
        }
        utf8.remove_prefix(length);
    }
    out += '"';
    return out;
}

}  // namespace expdeployd
