// Writing description values into text that another program parses.
#pragma once

#include <string>
#include <string_view>

namespace expdeployd {

// The value as one word for a POSIX shell: in single quotes, each ' written '\''.
// The value must hold no zero byte.
std::string sh_quote(std::string_view value);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as one line that a terminal or a log shows as they are: bytes
// below 0x20, 0x7F, C1 controls, U+2028, U+2029 and bytes that are not
// well-formed UTF-8 become \xNN escapes, one for each byte, and a backslash
// becomes \\; everything else is kept byte for byte.
std::string escape_unprintable(std::string_view bytes);

// The UTF-8 text as a double-quoted string that YAML and JSON readers both
// take back to the same text: quotes, backslashes, control characters and
// the characters YAML treats as line breaks are escaped.
std::string yaml_quote(std::string_view utf8);

}  // namespace expdeployd
