#include "report.hpp"

#include <gtest/gtest.h>

namespace {

using expdeployd::report_line;
using expdeployd::severity;

TEST(ReportLine, ThePriorityGoesBeforeEachLineForTheJournalOnly) {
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
             row{severity::warning, "first\nsecond", true, "<4>first\n<4>second\n"},
             row{severity::warning, "first\nsecond", false, "first\nsecond\n"},
             row{severity::error, "", true, "<3>\n"},
         })
        EXPECT_EQ(report_line(r.level, r.text, r.to_journal), r.line) << r.text;
}

}  // namespace
