/*
 * Counts how commands and playbooks end and renders all the daemon's numbers as one text for
 * monitoring. The count functions each raise one counter per end. metrics_text then builds a
 * family per metric, whose constructor writes the header lines and whose chained sample calls
 * append to the same string, so the order of the statements is the order of the output.
 */
#include "deploy/metrics.hpp"

#include <sys/wait.h>

#include <charconv>
#include <utility>
#include <vector>

#include "base/times.hpp"

namespace expdeployd {

namespace {

using label_set = std::vector<std::pair<std::string_view, std::string>>;

std::string number_text(double value) {
    // to_chars writes the shortest digits that read back as the same double, with a '.' whatever
    // the locale; 0.25 gives "0.25". 64 bytes hold any such text.
    char text[64];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    return error == std::errc{} ? std::string(text, end) : std::string("NaN");
}

// Counts have their own overload so that they print exactly; as a double, a count above 2^53 could
// lose its last digits.
std::string number_text(std::uint64_t value) { return std::to_string(value); }

// One metric: its HELP and TYPE lines and its samples, each with its labels.
class family {
public:
    family(std::string& out, std::string_view name, std::string_view type, std::string_view help)
        : out_(out), name_(name) {
        out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
        out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    }

    // Number has to be double or std::uint64_t, as a plain int would fit both number_text
    // overloads equally well and not compile. With labels a line reads
    // expdeployd_pushes_total{result="ok"} 3; without them the braces are left out.
    template <class Number>
    family& sample(Number value, const label_set& labels = {}) {
        out_.append(name_);
        if (!labels.empty()) {
            out_ += '{';
            for (std::size_t i = 0; i < labels.size(); ++i) {
                if (i > 0) out_ += ',';
                out_.append(labels[i].first).append("=\"").append(label_value(labels[i].second)).append("\"");
            }
            out_ += '}';
        }
        out_.append(" ").append(number_text(value)).append("\n");
        return *this;
    }

private:
    // Only a reference and a view are held, so the string and the name must outlive the family.
    // Here each family is a temporary that is gone at the end of its statement.
    std::string& out_;
    std::string_view name_;
};

void results(std::string& out, std::string_view name, std::string_view help, const result_counts& counts) {
    // All three results are written even at 0, so each series exists before its first event.
    family(out, name, "counter", help)
        .sample(counts.ok, {{"result", "ok"}})
        .sample(counts.failed, {{"result", "failed"}})
        .sample(counts.timeout, {{"result", "timeout"}});
}

}  // namespace

void count_result(result_counts& counts, std::string_view result) {
    if (result == "ok") {
        ++counts.ok;
    } else if (result == "timeout") {
        ++counts.timeout;
    } else {
        ++counts.failed;
    }
}

void count_playbook_end(playbook_end_counts& counts, playbook_end_kind how, std::optional<int> wait_status) {
    // How the end came outranks the status: a cancelled playbook that still exited with 0 counts
    // as cancelled, not as ok.
    switch (how) {
        case playbook_end_kind::booked_end:
            ++counts.booked_end;
            return;
        case playbook_end_kind::cancelled:
            ++counts.cancelled;
            return;
        case playbook_end_kind::ended:
        case playbook_end_kind::no_end_recorded:
            break;
    }
    // The exit status means something only after WIFEXITED. A raw wait status of 0 is ok; 256
    // (exit status 1), a death by signal and a missing status all count as failed.
    const bool ok = how == playbook_end_kind::ended && wait_status && WIFEXITED(*wait_status) &&
                    WEXITSTATUS(*wait_status) == 0;
    ++(ok ? counts.ok : counts.failed);
}

std::string label_value(std::string_view value) {
    std::string escaped;
    escaped.reserve(value.size());
    // One pass over the input, so a backslash added here is not escaped again: a"b becomes a\"b,
    // and a lone backslash becomes two.
    for (const char c : value) {
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '"') {
            escaped += "\\\"";
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

std::string metrics_text(const daemon_metrics& m) {
    std::string out;
    // The value carries nothing; the version and the start time travel as labels. The braces make
    // the 1 a std::uint64_t, which sample needs.
    family(out, "expdeployd_info", "gauge", "The daemon's version and when it started (UTC); always 1.")
        .sample(std::uint64_t{1}, {{"version", m.version}, {"start_time", utc_stamp(m.started)}});
    family(out, "expdeployd_last_scan_timestamp_seconds", "gauge",
           "When the last scan of the drop folder ended, in seconds since the epoch.")
        .sample(m.last_scan_time);
    family(out, "expdeployd_last_scan_duration_seconds", "gauge", "How long the last scan of the drop folder took.")
        .sample(m.last_scan_seconds);
    family(out, "expdeployd_queue_descriptions", "gauge", "Descriptions in the drop folder by state, at the last scan.")
        .sample(m.queue.waiting, {{"state", "waiting"}})
        .sample(m.queue.due, {{"state", "due"}})
        .sample(m.queue.settling, {{"state", "settling"}})
        .sample(m.queue.held, {{"state", "held"}})
        .sample(m.queue.refused, {{"state", "refused"}});
    family(out, "expdeployd_experiments_running", "gauge", "Experiments whose playbook runs.").sample(m.running);
    family(out, "expdeployd_experiments_held", "gauge", "Due experiments held back until their hosts are free.")
        .sample(m.held);
    family(out, "expdeployd_deployments_total", "counter", "Deployments begun since the daemon started.")
        .sample(m.deployments);
    results(out, "expdeployd_pushes_total", "Pushes to nodes since the daemon started, by result.", m.pushes);
    results(out, "expdeployd_compiles_total", "Compiles run since the daemon started, by result.", m.compiles);
    family(out, "expdeployd_playbook_ends_total", "counter", "Playbooks that ended since the daemon started, by how.")
        .sample(m.playbook_ends.ok, {{"result", "ok"}})
        .sample(m.playbook_ends.failed, {{"result", "failed"}})
        .sample(m.playbook_ends.booked_end, {{"result", "booked_end"}})
        .sample(m.playbook_ends.cancelled, {{"result", "cancelled"}});
    return out;
}

}  // namespace expdeployd
