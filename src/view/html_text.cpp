/*
 * Makes arbitrary bytes fit for HTML or for one segment of a URL. append_html lets
 * escape_unprintable spell out the text when it holds a byte that may need it, then replaces the
 * markup characters; url_segment percent-encodes on its own.
 */
#include "view/html_text.hpp"

#include "base/quote.hpp"

namespace expdeployd {

namespace {

// Bytes that escape_unprintable may change: controls, backslash and all that
// is not ASCII.
bool may_need_escape(unsigned char byte) { return byte < 0x20 || byte >= 0x7F || byte == '\\'; }

// clean is the start of the text not yet written, so plain stretches are copied whole: for a&b the
// loop writes a and the reference, and the last append writes b.
void append_references(std::string& out, std::string_view text) {
    std::size_t clean = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char* reference = nullptr;
        switch (text[i]) {
            case '&': reference = "&amp;"; break;
            case '<': reference = "&lt;"; break;
            case '>': reference = "&gt;"; break;
            case '"': reference = "&quot;"; break;
            case '\'': reference = "&#39;"; break;
            case '/': reference = "&#47;"; break;
            case ':': reference = "&#58;"; break;
            default: continue;
        }
        out.append(text, clean, i - clean);
        out += reference;
        clean = i + 1;
    }
    out.append(text, clean);
}

}  // namespace

void append_html(std::string& out, std::string_view bytes) {
    for (char byte : bytes) {
        if (may_need_escape(static_cast<unsigned char>(byte))) {
            // The references come second, so that whatever the escape yields is made fit for HTML
            // too.
            append_references(out, escape_unprintable(bytes));
            return;
        }
    }
    append_references(out, bytes);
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
            // Two upper-case hex digits, high half first: a slash, 0x2F, becomes %2F, and the
            // UTF-8 bytes C3 A9 become %C3%A9.
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        }
    }
    return out;
}

}  // namespace expdeployd
