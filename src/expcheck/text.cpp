#include "expcheck/text.hpp"

#include <algorithm>
#include <cstdio>

namespace expcheck {

std::string escaped(std::string_view text, bool keep_line_breaks, bool quote_marks) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (quote_marks && (c == '"' || c == '\\')) {
            out += '\\';
            out += c;
        } else if (c == '\n' && keep_line_breaks) {
            out += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            switch (c) {
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\n': out += "\\n"; break;
                default: {
                    char hex[5];
                    std::snprintf(hex, sizeof hex, "\\x%02x", byte);
                    out += hex;
                }
            }
        } else {
            out += c;
        }
    }
    return out;
}

std::string quoted(std::string_view value) { return '"' + escaped(value, false, true) + '"'; }

std::string_view trim(std::string_view text, std::string_view bytes) {
    const std::size_t start = text.find_first_not_of(bytes);
    if (start == std::string_view::npos) return {};
    return text.substr(start, text.find_last_not_of(bytes) - start + 1);
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool only_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace expcheck
