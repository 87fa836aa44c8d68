/*
 * Gives the chart and page views their shared vocabulary: words and CSS classes for states, the
 * end and label of a bar, the default window and the key that tells hosts apart.
 */
#include "bed/chart_booking.hpp"

#include "experiment/host.hpp"

namespace expdeployd {

std::string_view bed_state_word(bed_state state) {
    switch (state) {
        case bed_state::waiting: return "waiting";
        case bed_state::due: return "due";
        case bed_state::settling: return "settling";
        case bed_state::held: return "held";
        case bed_state::running: return "running";
        case bed_state::ended_ok: return "ended 0";
        case bed_state::ended_failed: return "ended non-zero";
        case bed_state::cancelled: return "cancelled";
        case bed_state::withdrawn: return "withdrawn";
        case bed_state::refused: return "refused";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new state lacks its case.
    return "refused";
}

std::string_view bed_state_class(bed_state state) {
    switch (state) {
        case bed_state::waiting: return "state-waiting";
        case bed_state::due: return "state-due";
        case bed_state::settling: return "state-settling";
        case bed_state::held: return "state-held";
        case bed_state::running: return "state-running";
        case bed_state::ended_ok: return "state-ended-ok";
        case bed_state::ended_failed: return "state-ended-failed";
        case bed_state::cancelled: return "state-cancelled";
        case bed_state::withdrawn: return "state-withdrawn";
        case bed_state::refused: return "state-refused";
    }
    return "state-refused";
}

// With a start of 1000 and a booked end of 1600, a run that ended at 1200 is drawn to 1200. One
// that ended at 1000 or earlier is drawn to 1001, so a bar is at least one second long.
std::time_t drawn_end(const bed_booking& item) {
    const std::time_t end = item.ended ? std::min(*item.booked_end, *item.ended) : *item.booked_end;
    return std::max(end, *item.start + 1);
}

std::string booking_label(const bed_booking& item) {
    return item.exp_id ? std::to_string(*item.exp_id) : item.entry;
}

time_window default_window(std::time_t now) { return {now - 3600, now + 24 * 3600}; }

std::string host_key(std::string_view host) { return normalise_host(host); }

}  // namespace expdeployd
