/*
 * Turns the tab-separated report of a playbook's callback plugin into results per host, and
 * formats one such result as text. A report is a header line, host lines and a final "end" line;
 * one bad line rejects it whole. Reading is done in layers: lines, then fields, then escapes and
 * counts, with a failure's description handed up and given its line number on the way. Only then
 * are the hosts matched against those the experiment booked, and whatever is missing or dropped is
 * explained in a note.
 */
#include "supervise/host_report.hpp"

#include <algorithm>
#include <set>

#include "base/whole_number.hpp"
#include "experiment/host.hpp"

namespace expdeployd {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The bytes a field stands for; nothing when it holds a raw control byte or
// a '%' not followed by two hexadecimal digits, or decodes to more than limit.
std::optional<std::string> decoded(std::string_view field, std::size_t limit) {
    std::string bytes;
    for (std::size_t i = 0; i < field.size(); ++i) {
        const char c = field[i];
        // Only raw bytes are tested: an escaped one such as "%0A" passes and decodes to a line
        // feed, so a caller that cannot take control bytes must test the result.
        if (is_control(static_cast<unsigned char>(c))) return std::nullopt;
        if (c != '%') {
            bytes += c;
        } else {
            // Both digits must lie inside the field: "%4" has size 2 and fails at i = 0, while
            // "%41" has size 3 and gives 4 * 16 + 1 = 65, 'A'.
            if (i + 2 >= field.size()) return std::nullopt;
            const int high = hex_digit(field[i + 1]), low = hex_digit(field[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            bytes += static_cast<char>(high * 16 + low);
            i += 2;
        }
        // The limit counts decoded bytes, so "%41" uses one of it, and testing at each step keeps
        // the string from growing more than one byte past it.
        if (bytes.size() > limit) return std::nullopt;
    }
    return bytes;
}

// Empty fields are kept, so n tabs always give n + 1 fields and an empty line gives one. The views
// point into the caller's bytes and must not outlive them.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    for (;;) {
        const std::size_t tab = line.find('\t');
        fields.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos) return fields;
        line.remove_prefix(tab + 1);
    }
}

// In the order of fields 2 to 6 of a host line; the counts array in host_of must keep the same
// order, or a problem would name the wrong count.
constexpr const char* count_names[] = {"ok", "changed", "failed", "unreachable", "skipped"};

// The host on one line, or what is wrong with it.
std::optional<playbook_host> host_of(std::string_view line, std::string& problem) {
    const std::vector<std::string_view> fields = fields_of(line);
    // The tag, the host, five counts, the failed task and the message. The last two may be empty,
    // but their tabs must be there.
    if (fields.size() != 9 || fields[0] != "host") {
        problem = "not a host line of 9 fields";
        return std::nullopt;
    }
    playbook_host host;
    const std::optional<std::string> name = decoded(fields[1], HOST_REPORT_MAX_HOST);
    // Tested after decoding, since "%20" or "%0A" would otherwise bring a space or a line feed
    // into the name.
    if (!name || name->empty() ||
        std::any_of(name->begin(), name->end(), [](char c) { return c == ' ' || is_control(static_cast<unsigned char>(c)); })) {
        problem = "the host is no host name of at most " + std::to_string(HOST_REPORT_MAX_HOST) + " bytes";
        return std::nullopt;
    }
    host.host = *name;
    std::int64_t* counts[] = {&host.ok, &host.changed, &host.failed, &host.unreachable, &host.skipped};
    for (int i = 0; i < 5; ++i) {
        const std::string_view text = fields[2 + static_cast<std::size_t>(i)];
        // Text of more than 9 characters is refused before conversion, even when leading zeros
        // make it a small number: "0000000001" is no valid count.
        const std::optional<std::int64_t> count =
            text.size() <= 9 ? whole_number<std::int64_t>(text) : std::nullopt;
        if (!count || *count < 0 || *count > HOST_REPORT_MAX_COUNT) {
            problem = std::string("the count of ") + count_names[i] + " is no number from 0 to " +
                      std::to_string(HOST_REPORT_MAX_COUNT);
            return std::nullopt;
        }
        *counts[i] = *count;
    }
    const std::optional<std::string> task = decoded(fields[7], HOST_REPORT_MAX_TASK);
    const std::optional<std::string> message = decoded(fields[8], HOST_REPORT_MAX_MESSAGE);
    if (!task || !message) {
        problem = std::string(!task ? "the failed task" : "the message") + " is badly escaped or over " +
                  std::to_string(!task ? HOST_REPORT_MAX_TASK : HOST_REPORT_MAX_MESSAGE) + " bytes";
        return std::nullopt;
    }
    host.failed_task = *task;
    host.message = *message;
    return host;
}

}  // namespace

// Returns nothing and sets problem at the first fault. Empty input fails for want of an end line,
// while a header followed directly by "end" is valid and gives an empty list.
std::optional<std::vector<playbook_host>> parse_host_report(std::string_view bytes, std::string& problem) {
    std::vector<playbook_host> hosts;
    bool ended = false;
    for (int number = 1; !bytes.empty(); ++number) {
        const std::size_t end = bytes.find('\n');
        const std::string_view line = bytes.substr(0, end);
        const std::string at = "line " + std::to_string(number) + ": ";
        // A last line without its line feed may have been cut short, so it is refused even if it
        // reads "end".
        if (end == std::string_view::npos) {
            problem = at + "not ended by a line end";
            return std::nullopt;
        }
        bytes.remove_prefix(end + 1);
        // Even an empty line counts: one extra line feed after "end" rejects the report.
        if (ended) {
            problem = at + "after the end";
            return std::nullopt;
        }
        if (number == 1) {
            if (line != HOST_REPORT_HEADER) {
                problem = at + "not the report's header";
                return std::nullopt;
            }
            continue;
        }
        if (line == "end") {
            ended = true;
            continue;
        }
        std::optional<playbook_host> host = host_of(line, problem);
        if (!host) {
            problem = at + problem;
            return std::nullopt;
        }
        // Decoded names are compared, so "web" and "%77eb" are the same host. The search is
        // linear, but the cap below bounds the list.
        for (const playbook_host& seen : hosts) {
            if (seen.host == host->host) {
                problem = at + "a second line for the same host";
                return std::nullopt;
            }
        }
        if (hosts.size() == HOST_REPORT_MAX_HOSTS) {
            problem = at + "more than " + std::to_string(HOST_REPORT_MAX_HOSTS) + " hosts";
            return std::nullopt;
        }
        hosts.push_back(std::move(*host));
    }
    // Without this test, a report broken off exactly between two lines would pass for a complete
    // one with fewer hosts.
    if (!ended) {
        problem = "it has no end line";
        return std::nullopt;
    }
    return hosts;
}

// Gives, for example, "web1: ok 3, changed 1, failed 1, unreachable 0, skipped 0; first failed
// task 'copy': disk full". A message without a failed task follows "; " directly.
std::string host_line(const playbook_host& host) {
    std::string line = host.host + ": ok " + std::to_string(host.ok) + ", changed " + std::to_string(host.changed) +
                       ", failed " + std::to_string(host.failed) + ", unreachable " +
                       std::to_string(host.unreachable) + ", skipped " + std::to_string(host.skipped);
    if (!host.failed_task.empty()) line += "; first failed task '" + host.failed_task + "'";
    if (!host.message.empty()) line += (host.failed_task.empty() ? "; " : ": ") + host.message;
    return line;
}

host_results host_results_of(const std::optional<run_end_report>& report, bool plugin_off,
                             const std::vector<std::string>& booked) {
    // A playbook whose keeper left no word says nothing of its hosts either; its end says why.
    if (!report) return {};
    // The note is given only when the plugin was switched off; otherwise a missing report yields
    // neither hosts nor note.
    if (!report->host_report) {
        if (!plugin_off) return {};
        return {{}, "no per-host results: the playbook ran without the callback plugin (--callback-plugins none)"};
    }
    const std::string& bytes = *report->host_report;
    if (bytes.empty())
        return {{}, "no per-host results: the callback plugin reported nothing; the playbook's callbacks "
                    "may be replaced (ANSIBLE_CALLBACKS_ENABLED, ANSIBLE_CALLBACK_PLUGINS)"};
    // Tested before parsing, which would most likely call a cut report malformed and hide the real
    // reason.
    if (report->host_report_cut)
        return {{}, "no per-host results: the callback plugin wrote more than " + std::to_string(HOST_REPORT_LIMIT) +
                        " bytes; its report is dropped"};
    // The parser would refuse a lone header too, for its missing end line; caught here, it gets a
    // note that says what happened.
    if (bytes == std::string(HOST_REPORT_HEADER) + "\n")
        return {{}, "no per-host results: the playbook ended before its callback plugin reported them"};
    std::string problem;
    std::optional<std::vector<playbook_host>> hosts = parse_host_report(bytes, problem);
    if (!hosts) return {{}, "no per-host results: the callback plugin's report is malformed (" + problem + "); it is dropped"};
    std::set<std::string> keys;
    // Both sides pass through normalise_host, so that booked and reported names are compared in
    // the same form; the results keep the reported spelling.
    for (const std::string& host : booked) keys.insert(normalise_host(host));
    host_results results;
    std::string others;
    for (playbook_host& host : *hosts) {
        if (keys.count(normalise_host(host.host)) != 0) {
            results.hosts.push_back(std::move(host));
        } else {
            // A space separates the names unambiguously, as host_of accepts no name that contains
            // one.
            others += (others.empty() ? "" : " ") + host.host;
        }
    }
    // Only surplus hosts are noted: a booked host without a row is simply absent from the results.
    if (!others.empty())
        results.note = "per-host results: the callback plugin's rows of hosts the experiment does not book are "
                       "dropped: " + others;
    return results;
}

}  // namespace expdeployd
