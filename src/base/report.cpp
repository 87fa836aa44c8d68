#include "base/report.hpp"

#include <cstdio>
#include <string>

#include "base/quote.hpp"
#include "base/journal.hpp"

namespace expdeployd {

namespace {

std::string_view priority_prefix(severity level) {
    switch (level) {
        case severity::error:
            return "<3>";
        case severity::warning:
            return "<4>";
        case severity::info:
            break;
    }
    return "<6>";
}

}  // namespace

std::string report_line(severity level, std::string_view text, bool to_journal) {
    // Escaped, the text stays one line of its own whatever a description put into it.
    std::string line = to_journal ? std::string(priority_prefix(level)) : std::string();
    line += escape_unprintable(text);
    line += '\n';
    return line;
}

void report(severity level, std::string_view text) {
    // Standard error does not change its file while the daemon runs.
    static const bool to_journal = stderr_is_journal();
    const std::string line = report_line(level, text, to_journal);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace expdeployd
