// escape_unprintable: whatever the bytes, the result is one line of
// well-formed UTF-8 without a control character or a line separator, it
// reads back to the bytes it came from, and printable text stays as it is.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/quote.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_escape: %s\n", what);
    std::abort();
}

// The bytes behind the escapes: \\ and \xNN, every other byte as it is.
std::optional<std::string> unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == '\\') {
            out += '\\';
            ++i;
        } else if (i + 3 < text.size() && text[i + 1] == 'x') {
            const std::string hex(text.substr(i + 2, 2));
            if (hex.find_first_not_of("0123456789ABCDEF") != std::string::npos) return std::nullopt;
            out += static_cast<char>(std::strtoul(hex.c_str(), nullptr, 16));
            i += 3;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// A raw byte or sequence that a terminal or a log viewer acts upon.
bool holds_raw_control(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
        if (s.substr(i, 3) == "\xE2\x80\xA8" || s.substr(i, 3) == "\xE2\x80\xA9") return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string shown = expdeployd::escape_unprintable(bytes);
    if (!expdeployd::is_valid_utf8(shown)) fail("the result is not well-formed UTF-8");
    if (holds_raw_control(shown)) fail("the result holds a raw control or line separator");
    if (unescape(shown) != bytes) fail("the result does not read back to the input");
    const bool printable = expdeployd::is_valid_utf8(bytes) && !holds_raw_control(bytes) &&
                           bytes.find('\\') == std::string_view::npos;
    if (printable && shown != bytes) fail("printable text was changed");
    return 0;
}
