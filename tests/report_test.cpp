#include "base/report.hpp"

#include <gtest/gtest.h>

namespace {

using expdeployd::report_line;
using expdeployd::severity;

TEST(ReportLine, OneEscapedLineWithThePriorityForTheJournalOnly) {
    struct row {
        severity level;
        const char* text;
        bool to_journal;
        const char* line;
    };
    for (const row& r : {
             row{severity::error, "expdeployd: push failed", true, "<3>expdeployd: push failed\n"},
             row{severity::warning, "expdeployd: refused", true, "<4>expdeployd: refused\n"},
             row{severity::error, "expdeployd: push failed", false, "expdeployd: push failed\n"},
             // Nothing in the text can begin a line of its own or colour the terminal.
             row{severity::warning, "x\n<3>forged", true, "<4>x\\x0A<3>forged\n"},
             row{severity::warning, "exp \"a\x1b[31mb\\c\"\r", false, "exp \"a\\x1B[31mb\\\\c\"\\x0D\n"},
             row{severity::warning, "caf\xc3\xa9 \xe2\x80\xa8", false, "caf\xc3\xa9 \\xE2\\x80\\xA8\n"},
             row{severity::error, "", true, "<3>\n"},
         })
        EXPECT_EQ(report_line(r.level, r.text, r.to_journal), r.line) << r.text;
}

}  // namespace
