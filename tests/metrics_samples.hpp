// What the metrics text must hold for a set of metrics: every metric, its
// type, and each sample's labels and value, written out by hand.
#pragma once

#include <string>
#include <vector>

#include "deploy/metrics.hpp"
#include "exposition.hpp"

namespace metrics_samples {

// One sample line as a reader should see it; name and labels together pick the sample, while type
// belongs to the metric and repeats in each of its rows.
struct expected {
    std::string name;
    std::string type;
    exposition::labels labels;
    double value;
};

// Distinct values throughout, so that a value under the wrong name shows.
inline expdeployd::daemon_metrics sample_metrics() {
    expdeployd::daemon_metrics m;
    m.version = "0.1.0";
    m.started = 1798070400;  // 2026-12-24T00:00:00Z
    // This and the 0.125 below are sums of powers of two, which a double holds exactly, so the
    // tests can compare the values read back with plain equality.
    m.last_scan_time = 1798178016.25;
    m.last_scan_seconds = 0.125;
    // Braced lists fill the members in their declared order; reordering a struct's members would
    // move these numbers to other names.
    m.queue = {1, 2, 3, 4, 5};
    m.running = 6;
    m.held = 7;
    m.deployments = 8;
    m.pushes = {9, 10, 11};
    m.compiles = {12, 13, 14};
    m.playbook_ends = {15, 16, 17, 18};
    return m;
}

// start_text is passed in, not worked out from m.started, so the conversion of the time is checked
// against a text written by hand. Tests compare the number of rows with the number of samples
// parsed, so a new metric or label value needs its row here.
inline std::vector<expected> expected_samples(const expdeployd::daemon_metrics& m, const std::string& start_text) {
    // Brings the integer counts to the type of value; a double holds whole numbers exactly up to
    // 2^53.
    const auto d = [](auto value) { return static_cast<double>(value); };
    // The info metric carries its facts in the labels, and its value is the constant 1.
    return {
        {"expdeployd_info", "gauge", {{"version", m.version}, {"start_time", start_text}}, 1},
        {"expdeployd_last_scan_timestamp_seconds", "gauge", {}, m.last_scan_time},
        {"expdeployd_last_scan_duration_seconds", "gauge", {}, m.last_scan_seconds},
        {"expdeployd_queue_descriptions", "gauge", {{"state", "waiting"}}, d(m.queue.waiting)},
        {"expdeployd_queue_descriptions", "gauge", {{"state", "due"}}, d(m.queue.due)},
        {"expdeployd_queue_descriptions", "gauge", {{"state", "settling"}}, d(m.queue.settling)},
        {"expdeployd_queue_descriptions", "gauge", {{"state", "held"}}, d(m.queue.held)},
        {"expdeployd_queue_descriptions", "gauge", {{"state", "refused"}}, d(m.queue.refused)},
        {"expdeployd_experiments_running", "gauge", {}, d(m.running)},
        {"expdeployd_experiments_held", "gauge", {}, d(m.held)},
        {"expdeployd_deployments_total", "counter", {}, d(m.deployments)},
        {"expdeployd_pushes_total", "counter", {{"result", "ok"}}, d(m.pushes.ok)},
        {"expdeployd_pushes_total", "counter", {{"result", "failed"}}, d(m.pushes.failed)},
        {"expdeployd_pushes_total", "counter", {{"result", "timeout"}}, d(m.pushes.timeout)},
        {"expdeployd_compiles_total", "counter", {{"result", "ok"}}, d(m.compiles.ok)},
        {"expdeployd_compiles_total", "counter", {{"result", "failed"}}, d(m.compiles.failed)},
        {"expdeployd_compiles_total", "counter", {{"result", "timeout"}}, d(m.compiles.timeout)},
        {"expdeployd_playbook_ends_total", "counter", {{"result", "ok"}}, d(m.playbook_ends.ok)},
        {"expdeployd_playbook_ends_total", "counter", {{"result", "failed"}}, d(m.playbook_ends.failed)},
        {"expdeployd_playbook_ends_total", "counter", {{"result", "booked_end"}}, d(m.playbook_ends.booked_end)},
        {"expdeployd_playbook_ends_total", "counter", {{"result", "cancelled"}}, d(m.playbook_ends.cancelled)},
    };
}

}  // namespace metrics_samples
