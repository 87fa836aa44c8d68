/*
 * Counts and cuts UTF-8 text by code points, finding where each begins by skipping continuation
 * bytes, so that a cut does not split a well-formed character.
 */
#include "bed/text_width.hpp"

namespace expdeployd {

namespace {

// Continuation bytes have the form 10xxxxxx: 'é' is C3 A9, and only A9 matches.
bool continues(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

std::size_t text_columns(std::string_view utf8) {
    std::size_t columns = 0;
    for (char byte : utf8) columns += continues(byte) ? 0 : 1;
    return columns;
}

std::size_t prefix_bytes(std::string_view utf8, std::size_t columns) {
    std::size_t at = 0;
    for (std::size_t taken = 0; at < utf8.size() && taken < columns; ++taken) {
        ++at;
        while (at < utf8.size() && continues(utf8[at])) ++at;
    }
    return at;
}

std::string fit_columns(std::string_view utf8, std::size_t columns) {
    if (text_columns(utf8) <= columns) return std::string(utf8);
    if (columns == 0) return {};
    // One column is kept for the '~': "node12" cut to 4 gives "nod~".
    return std::string(utf8.substr(0, prefix_bytes(utf8, columns - 1))) + '~';
}

}  // namespace expdeployd
