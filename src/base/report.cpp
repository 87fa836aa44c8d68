/*
 * Sends a line to the journal as an entry with fields, or writes it to a standard stream as
 * escaped text. Both report and announce take the experiment from one shared subject, which
 * report_context sets for its scope and puts back afterwards. When an entry cannot be sent, the
 * text goes to the stream instead, without the host, step and experiment. Where the streams lead
 * is worked out on first use and kept for the rest of the run.
 */
#include "base/report.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

#include "base/journal.hpp"
#include "base/quote.hpp"
#include "base/service.hpp"

namespace expdeployd {

namespace {

// The daemon runs one deployment at a time, in one thread.
report_subject current;

char syslog_priority(severity level) {
    switch (level) {
        case severity::error:
            return '3';
        case severity::warning:
            return '4';
        case severity::info:
            break;
    }
    return '6';
}

}  // namespace

// The old subject moves into outer_ as the new one takes its place. Contexts must therefore end in
// the reverse order of their start, or a finished experiment's subject would come back. The entry
// is copied, so the view need not outlive this call.
report_context::report_context(std::int32_t exp_id, std::string_view entry)
    : outer_(std::exchange(current, report_subject{exp_id, std::string(entry)})) {}

report_context::~report_context() { current = std::move(outer_); }

// Refers to the shared subject itself: a context that begins or ends later changes what a kept
// reference shows.
const report_subject& current_subject() { return current; }

std::string report_line(severity level, std::string_view text, bool to_journal) {
    // Escaped, the text stays one line of its own whatever a description put into it.
    std::string line = to_journal ? std::string{'<', syslog_priority(level), '>'} : std::string();
    line += escape_unprintable(text);
    line += '\n';
    return line;
}

std::vector<std::string> journal_fields(severity level, std::string_view text, const report_subject& subject,
                                        const report_fields& fields) {
    std::vector<std::string> entry = {std::string("PRIORITY=") + syslog_priority(level),
                                      "MESSAGE=" + escape_unprintable(text), "SYSLOG_IDENTIFIER=expdeployd"};
    // Tests whether an id is set, not its value, so an id of 0 still gives EXP_ID=0.
    if (subject.exp_id) entry.push_back("EXP_ID=" + std::to_string(*subject.exp_id));
    if (!subject.entry.empty()) entry.push_back("EXP_ENTRY=" + escape_unprintable(subject.entry));
    if (!fields.host.empty()) entry.push_back("HOST=" + escape_unprintable(fields.host));
    if (!fields.step.empty()) entry.push_back("STEP=" + escape_unprintable(fields.step));
    return entry;
}

void report(severity level, std::string_view text, const report_fields& fields) {
    // Standard error does not change its file while the daemon runs.
    static const bool to_journal = stderr_is_journal();
    static const bool entries = to_journal && journal_takes_entries();
    // send_to_journal also returns false before use_systemd has installed the calls, so early
    // lines still come out on standard error.
    if (entries && send_to_journal(journal_fields(level, text, current, fields))) return;
    const std::string line = report_line(level, text, to_journal);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void announce(std::string_view text) {
    static const bool entries = fd_is_journal(STDOUT_FILENO) && journal_takes_entries();
    if (entries && send_to_journal(journal_fields(severity::info, text, current, {}))) return;
    // No priority prefix goes out here, even when standard output is the journal.
    const std::string line = report_line(severity::info, text, false);
    std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace expdeployd
