// The one way the daemon writes a line on standard error, or announces one on
// standard output; under the journal, with fields that name the experiment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace expdeployd {

enum class severity {
    error,    // a command failed, could not start or be awaited; a rename, an inventory, the
              // drop folder, its lock or the command line failed
    warning,  // a description was refused, could not be opened or read, or changed while deployed
    info,     // what the daemon is doing: its start, a playbook that ended well
};

// What one report call adds for the journal: the node it is about (HOST) and
// the step of the deployment (STEP: "compile", "push", "playbook"); empty
// ones are left out.
struct report_fields {
    std::string_view host{};
    std::string_view step{};
};

// The experiment the daemon's lines are about: its id and its description's
// name in the drop folder.
struct report_subject {
    std::optional<std::int32_t> exp_id{};
    std::string entry{};
};

// While it lives, every line reported or announced is about this experiment
// (EXP_ID and EXP_ENTRY in the journal); an inner one replaces an outer one
// until it ends.
class report_context {
public:
    report_context(std::int32_t exp_id, std::string_view entry);
    ~report_context();
    report_context(const report_context&) = delete;
    report_context& operator=(const report_context&) = delete;

private:
    report_subject outer_;
};

// The experiment the innermost living report_context names; no id and no
// entry outside every one.
const report_subject& current_subject();

// The bytes report writes for text: the text with its unprintable bytes
// escaped (escape_unprintable), so that it is always one line, ended by a
// line break and, for the journal, begun with the level's syslog priority
// ("<3>" for an error, "<4>" for a warning, "<6>" for information), which the journal takes off and
// keeps.
std::string report_line(severity level, std::string_view text, bool to_journal);

// The journal entry of a line: PRIORITY (3, 4 or 6), MESSAGE (the text
// escaped as report_line escapes it), SYSLOG_IDENTIFIER=expdeployd, then
// EXP_ID, EXP_ENTRY, HOST and STEP where the subject or the fields give them,
// their values escaped too.
std::vector<std::string> journal_fields(severity level, std::string_view text, const report_subject& subject,
                                        const report_fields& fields);

// Writes text and a line break on standard error, in one write. When
// standard error is the journal, sends the line's journal entry instead, or,
// when the journal takes no entries, writes the line with its priority
// before it.
void report(severity level, std::string_view text, const report_fields& fields = {});

// Writes text, escaped, and a line break on standard output, where the
// daemon says what it begins ("Starting deployment of ..."); when standard
// output is the journal and it takes entries, sends it at information
// priority with the subject's fields instead.
void announce(std::string_view text);

}  // namespace expdeployd
