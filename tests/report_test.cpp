/*
 * Pins the exact text that reports take on their two ways out. One test compares whole output
 * lines for standard error, with and without a journal priority prefix; another compares the
 * ordered list of journal fields built from a message, a subject and the call's extras. The last
 * follows the current subject through nested scopes and passes it into the field list, as a report
 * made inside a scope would carry it.
 */
#include "base/report.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace {

using expdeployd::report_line;
using expdeployd::severity;

TEST(ReportLine, OneEscapedLineWithThePriorityForTheJournalOnly) {
    struct row {
        severity level;
        const char* text;
        // True puts the priority in angle brackets before the text: 3 for an error, 4 for a
        // warning.
        bool to_journal;
        const char* line;
    };
    for (const row& r : {
             // The prefix is added after escaping: a newline inside the text becomes the four
             // characters \x0A, so the "<3>" behind it stays plain text. A backslash is doubled,
             // which keeps a literal \x0A in a message distinct from an escaped newline. Valid
             // UTF-8 such as é passes through, yet the line separator U+2028 is escaped byte by
             // byte.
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

using expdeployd::current_subject;
using expdeployd::journal_fields;
using expdeployd::report_context;
using expdeployd::report_fields;
using expdeployd::report_subject;

using fields = std::vector<std::string>;

TEST(JournalFields, PriorityMessageAndWhatTheSubjectAndTheCallGive) {
    struct row {
        severity level;
        const char* text;
        report_subject subject;
        report_fields extra;
        fields entry;
    };
    // Puts the identifier between the message and the optional fields; vectors compare by
    // position, so the order of fields is checked too.
    const auto with = [](std::initializer_list<std::string> head, std::initializer_list<std::string> tail) {
        fields all(head);
        all.push_back("SYSLOG_IDENTIFIER=expdeployd");
        all.insert(all.end(), tail);
        return all;
    };
    // An empty string or an unset id leaves its field out altogether, while a negative id such as
    // -4 is still written.
    const std::vector<row> rows = {
        {severity::info, "expdeployd 0.1.0 starting", {}, {}, with({"PRIORITY=6", "MESSAGE=expdeployd 0.1.0 starting"}, {})},
        {severity::error, "expdeployd: push failed", {12, "exp12"}, {"node1", "push"},
         with({"PRIORITY=3", "MESSAGE=expdeployd: push failed"},
              {"EXP_ID=12", "EXP_ENTRY=exp12", "HOST=node1", "STEP=push"})},
        {severity::warning, "w", {-4, ""}, {"", "compile"}, with({"PRIORITY=4", "MESSAGE=w"}, {"EXP_ID=-4", "STEP=compile"})},
        {severity::warning, "w", {}, {"node2", ""}, with({"PRIORITY=4", "MESSAGE=w"}, {"HOST=node2"})},
        // Every value stays one line, escaped as the lines on standard error are.
        {severity::error, "a\nb", {7, "exp\n7\x1b"}, {"no\tde", ""},
         with({"PRIORITY=3", "MESSAGE=a\\x0Ab"}, {"EXP_ID=7", "EXP_ENTRY=exp\\x0A7\\x1B", "HOST=no\\x09de"})},
    };
    for (const row& r : rows) EXPECT_EQ(journal_fields(r.level, r.text, r.subject, r.extra), r.entry) << r.text;
}

TEST(ReportContext, NamesTheExperimentWhileItLivesTheInnerOneFirst) {
    EXPECT_EQ(current_subject().exp_id, std::nullopt);
    {
        const report_context outer(12, "exp12");
        EXPECT_EQ(current_subject().exp_id, 12);
        EXPECT_EQ(current_subject().entry, "exp12");
        {
            const report_context inner(13, "exp13");
            EXPECT_EQ(current_subject().exp_id, 13);
            EXPECT_EQ(current_subject().entry, "exp13");
        }
        // The inner scope's end must bring back 12, not clear the subject.
        EXPECT_EQ(current_subject().exp_id, 12);
        // The extra parentheses keep the macro from splitting the braced list at its commas.
        EXPECT_EQ(journal_fields(severity::info, "x", current_subject(), {}),
                  (fields{"PRIORITY=6", "MESSAGE=x", "SYSLOG_IDENTIFIER=expdeployd", "EXP_ID=12", "EXP_ENTRY=exp12"}));
    }
    EXPECT_EQ(current_subject().exp_id, std::nullopt);
    EXPECT_EQ(current_subject().entry, "");
}

}  // namespace
