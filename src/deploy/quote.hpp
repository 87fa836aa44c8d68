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

// The UTF-8 text as a double-quoted string that YAML and JSON readers both
// take back to the same text: quotes, backslashes, control characters and
// the characters YAML treats as line breaks are escaped.
std::string yaml_quote(std::string_view utf8);

}  // namespace expdeployd
