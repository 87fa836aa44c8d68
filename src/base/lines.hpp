// Walking a text line by line without copying it.
#pragma once

#include <string_view>

namespace expdeployd {

// Calls take with each line of text, the last one with or without its line
// break, until take answers true.
template <typename each_line>
void for_lines(std::string_view text, each_line&& take) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (take(text.substr(0, end))) return;
        if (end == std::string_view::npos) return;
        text.remove_prefix(end + 1);
    }
}

}  // namespace expdeployd
