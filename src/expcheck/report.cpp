/*
 * Turns a finished check into text: single diagnostics in the "file:line: level: text" form, and
 * the report that tells step by step what the daemon would do. Both only build strings and leave
 * the printing to the caller. The report pairs the parsed experiment with the line numbers kept
 * beside it in the result. Besides its arguments it looks at one thing, whether the compiled
 * program can be read on this machine.
 */
#include "expcheck/check.hpp"

#include <optional>

#include "base/constants.hpp"
#include "base/quote.hpp"
#include "base/settings.hpp"
#include "base/times.hpp"
#include "base/whole_file.hpp"
#include "expcheck/dates.hpp"
#include "expcheck/text.hpp"
#include "experiment/schedule.hpp"

namespace expcheck {

using expdeployd::experiment;

std::string format_diagnostic(std::string_view file, const diagnostic& diag) {
    std::string out = expdeployd::escape_unprintable(file);
    if (diag.line > 0) {
        out += ':';
        out += std::to_string(diag.line);
    }
    out += diag.level == severity::error ? ": error: " : diag.level == severity::warning ? ": warning: " : ": note: ";
    out += diag.text;
    return out;
}

std::string format_report(std::string_view file, const check_result& result, std::time_t now,
                          const expdeployd::deploy_settings& settings) {
    // The record must hold a value, even for a refused description, whose report is written as
    // well.
    const experiment& exp = *result.record;
    std::string out = expdeployd::escape_unprintable(file) + ": what the daemon will do\n";
    out += shown_lines(expdeployd::format_exp(exp));

    out += "start:    ";
    if (!exp.date) {
        out += "none, no date\n";
    } else {
        // A start equal to now counts as passed, so the span printed for a later start is at least
        // one second.
        const std::time_t start = expdeployd::start_time(*exp.date);
        if (start <= now)
            out += "at once: its start, " + expdeployd::local_zone_minutes(start) + ", has passed\n";
        else
            out += expdeployd::local_zone_minutes(start) + ", in " + expdeployd::span_text(start - now) + "\n";
    }

    out += "duration: ";
    // A time that is not given and one that does not parse both come out as "none".
    const auto seconds = exp.time ? expdeployd::parse_duration(*exp.time) : std::nullopt;
    out += seconds ? duration_text(*seconds) + "\n" : std::string("none\n");

    out += "nodes:    " + std::to_string(exp.node_count) + "\n";
    for (int i = 0; i < exp.node_count; ++i) {
        const expdeployd::exp_node& node = exp.nodes[i];
        // result.nodes runs parallel to exp.nodes and must have an entry for each node, as
        // config_line_lines must for each of its lines.
        const node_origin& origin = result.nodes[static_cast<std::size_t>(i)];
        out += "  " + quoted(node.host) + " (line " + std::to_string(origin.host_line) + "):";
        for (int j = 0; j < node.config_line_count; ++j) {
            out += j == 0 ? " " : ", ";
            out += quoted(node.config_lines[j]) + " (line " +
                   std::to_string(origin.config_line_lines[static_cast<std::size_t>(j)]) + ")";
        }
        out += "\n";
    }

    out += "compile:  ";
    if (exp.arch == "arm") {
        const std::string program = expdeployd::program_path(settings, exp.dir.value_or(""));
        // Holds only for this machine at this moment; the daemon decides when the experiment
        // starts, hence the wording of the text.
        const bool missing = expdeployd::cannot_read(program);
        out += "only if " + expdeployd::escape_unprintable(program) +
               " is missing when the experiment starts: the daemon then builds " +
               quoted(exp.file.value_or("")) + " with the arm_compiler container; on this machine it is " +
               (missing ? "missing now" : "there now") + "\n";
    } else {
        out += "no: arch is " + (exp.arch ? quoted(*exp.arch) : std::string("not given")) +
               ", not \"arm\"\n";
    }

    out += "result:   ";
    if (result.refused)
        out += "refused: the daemon deploys nothing and leaves the file as it is\n";
    else
        out += "deployed once due, then renamed " + quoted(result.entry_name + std::string(expdeployd::STARTED_SUFFIX)) + "\n";
    return out;
}

}  // namespace expcheck
