/*
 * Redraws the bed's page when a scan's counts or drained nodes differ from those at the last
 * write. The counts only decide whether to write; the page is drawn from a fresh reading of the
 * queue. A failed write leaves them as they were, so the next scan tries again.
 */
#include "daemon/status_page_writer.hpp"

#include <ctime>

#include "base/report.hpp"
#include "base/whole_file.hpp"
#include "bed/bed_view.hpp"

namespace expdeployd {

void status_page_writer::after_scan(daemon_state& state, const deploy_settings& settings) {
    if (settings.status_page.empty()) return;
    const daemon_metrics& m = state.metrics.values;
    const playbook_end_counts& ends = m.playbook_ends;
    const signature now_is{m.deployments, ends.ok + ends.failed + ends.booked_end + ends.cancelled, m.queue.waiting,
                           m.queue.due, m.queue.settling, m.queue.held, m.queue.refused, m.running};
    // The first scan needs written_: with nothing queued, run or drained, the counts are all zero
    // and equal the initial last_.
    if (written_ && now_is == last_ && state.drains == last_drains_) return;
    const std::time_t now = std::time(nullptr);
    std::string problem;
    daemon_place place{settings.drop_dir, settings.log_dir, settings.state_dir, settings.run_dir, true};
    place.nodes_file = settings.nodes_file;
    const queue_reading reading = read_bed_queue(place, now, false, problem);
    const std::optional<std::string> error =
        write_whole_file(settings.status_page, bed_page(bed_bookings_of(reading.entries, settings.log_dir),
                                                        default_window(now), now, reading.drains));
    if (!error) {
        written_ = true;
        last_ = now_is;
        last_drains_ = state.drains;
        reported_.clear();
        return;
    }
    // Only the same text in a row is silent; another error, or the same one after a good write, is
    // reported.
    if (*error == reported_) return;
    reported_ = *error;
    report(severity::error, "expdeployd: the status page: " + *error);
}

}  // namespace expdeployd
