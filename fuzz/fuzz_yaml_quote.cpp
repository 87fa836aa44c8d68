// is_valid_utf8 against the table of well-formed byte sequences, and
// yaml_quote: valid text comes back whole from its escapes, and the quoted
// text is itself well-formed, printable and free of YAML line breaks.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/quote.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_yaml_quote: %s\n", what);
    std::abort();
}

// Well-formed UTF-8 by the ranges of each byte of a sequence (first byte
// C2..DF, E0 A0.., ED ..9F, F0 90.., F4 ..8F).
bool reference_utf8(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const auto in = [](unsigned char c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; };
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = b(i);
        std::size_t n;
        unsigned lo = 0x80, hi = 0xBF;
        if (c <= 0x7F) n = 1;
        else if (in(c, 0xC2, 0xDF)) n = 2;
        else if (c == 0xE0) n = 3, lo = 0xA0;
        else if (in(c, 0xE1, 0xEC) || in(c, 0xEE, 0xEF)) n = 3;
        else if (c == 0xED) n = 3, hi = 0x9F;
        else if (c == 0xF0) n = 4, lo = 0x90;
        else if (in(c, 0xF1, 0xF3)) n = 4;
        else if (c == 0xF4) n = 4, hi = 0x8F;
        else return false;
        if (i + n > s.size()) return false;
        if (n > 1 && !in(b(i + 1), lo, hi)) return false;
        for (std::size_t k = 2; k < n; ++k)
            if (!in(b(i + k), 0x80, 0xBF)) return false;
        i += n;
    }
    return true;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Reads a double-quoted scalar using only the escapes \" \\ and \uXXXX.
std::optional<std::string> unquote(std::string_view quoted) {
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
    quoted = quoted.substr(1, quoted.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        const char c = quoted[i];
        if (c == '"') return std::nullopt;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i == quoted.size()) return std::nullopt;
        if (quoted[i] == '"' || quoted[i] == '\\') {
            out += quoted[i];
        } else if (quoted[i] == 'u') {
            if (i + 4 >= quoted.size()) return std::nullopt;
            const std::string hex(quoted.substr(i + 1, 4));
            if (hex.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos)
                return std::nullopt;
            append_utf8(out, static_cast<char32_t>(std::strtoul(hex.c_str(), nullptr, 16)));
            i += 4;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// Raw characters a YAML reader would not keep as they are inside a quoted
// scalar: C0 and C1 controls, DEL, U+2028, U+2029 and the byte order mark.
bool holds_raw_unsafe(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
        if (s.substr(i, 3) == "\xE2\x80\xA8" || s.substr(i, 3) == "\xE2\x80\xA9" ||
            s.substr(i, 3) == "\xEF\xBB\xBF")
            return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const bool valid = expdeployd::is_valid_utf8(bytes);
    if (valid != reference_utf8(bytes)) fail("is_valid_utf8 disagrees with the reference");
    const std::string quoted = expdeployd::yaml_quote(bytes);
    if (!reference_utf8(quoted)) fail("quoted text is not well-formed UTF-8");
    if (holds_raw_unsafe(quoted)) fail("quoted text holds a raw control or line-break character");
    const auto back = unquote(quoted);
    if (!back) fail("quoted text is not a plain double-quoted scalar");
    if (valid && *back != bytes) fail("quoted text does not give back the input");
    return 0;
}
