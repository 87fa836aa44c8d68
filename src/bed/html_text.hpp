// Text from descriptions and the record, made safe for a web page.
#pragma once

#include <string>
#include <string_view>

namespace expdeployd {

// Appends the bytes to out as HTML text or attribute value: made printable
// as escape_unprintable does, then &, <, >, ", ', / and : written as
// character references (so that no text of a description can end an
// element, open a tag or spell a URL in the page).
void append_html(std::string& out, std::string_view bytes);

// The bytes as one segment of a URL path: every byte but letters, digits,
// '-', '.', '_' and '~' percent-encoded.
std::string url_segment(std::string_view bytes);

}  // namespace expdeployd
