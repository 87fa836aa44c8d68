#include "bed/html_text.hpp"

#include <array>

#include "base/quote.hpp"

namespace expdeployd {

namespace {

// What each byte needs: nothing, a character reference, or escaping as
// escape_unprintable does first (controls, backslash, all that is not ASCII).
enum : unsigned char { plain, reference, unprintable };

constexpr auto byte_needs = [] {
    std::array<unsigned char, 256> needs{};
    for (int byte = 0; byte < 256; ++byte)
        needs[static_cast<std::size_t>(byte)] = byte < 0x20 || byte >= 0x7F || byte == '\\' ? unprintable : plain;
    for (unsigned char byte : {'&', '<', '>', '"', '\'', '/', ':'}) needs[byte] = reference;
    return needs;
}();

const char* reference_of(char byte) {
    switch (byte) {
        case '&': return "&amp;";
        case '<': return "&lt;";
        case '>': return "&gt;";
        case '"': return "&quot;";
        case '\'': return "&#39;";
        case '/': return "&#47;";
        default: return "&#58;";
    }
}

// Appends text with its references; false, having appended nothing, when
// it holds a byte that escape_unprintable changes, unless it is printable
// already (escape_unprintable's output, whose backslashes stay).
bool append_references(std::string& out, std::string_view text, bool printable) {
    const std::size_t before = out.size();
    std::size_t clean = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char needs = byte_needs[static_cast<unsigned char>(text[i])];
        if (needs == plain) continue;
        if (needs == unprintable) {
            if (printable) continue;
            out.resize(before);
            return false;
        }
        out.append(text, clean, i - clean);
        out += reference_of(text[i]);
        clean = i + 1;
    }
    out.append(text, clean);
    return true;
}

}  // namespace

void append_html(std::string& out, std::string_view bytes) {
    if (!append_references(out, bytes, false)) append_references(out, escape_unprintable(bytes), true);
}

std::string url_segment(std::string_view bytes) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
        if (plain) {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        }
    }
    return out;
}

}  // namespace expdeployd
