/*
 * Turns a booking into the word, style class and label a view shows for it, and supplies the
 * default time window and the key hosts are compared by. The functions share no state; host_key
 * decides which spellings of a host count as one, and chart_rows.cpp and nodes.cpp both group by
 * it.
 */
#include "view/booking.hpp"

namespace expdeployd {

// With no default case, a compiler that warns about unhandled enumerators points here when a state
// is added; the return after the switch serves values outside the enumeration.
std::string_view booking_state_word(booking_state state) {
    switch (state) {
        case booking_state::waiting: return "waiting";
        case booking_state::due: return "due";
        case booking_state::settling: return "settling";
        case booking_state::held: return "held";
        case booking_state::running: return "running";
        case booking_state::ended_ok: return "ended 0";
        case booking_state::ended_failed: return "ended non-zero";
        case booking_state::cancelled: return "cancelled";
        case booking_state::withdrawn: return "withdrawn";
        case booking_state::refused: return "refused";
    }
    return "refused";
}

std::string_view booking_state_class(booking_state state) {
    switch (state) {
        case booking_state::waiting: return "state-waiting";
        case booking_state::due: return "state-due";
        case booking_state::settling: return "state-settling";
        case booking_state::held: return "state-held";
        case booking_state::running: return "state-running";
        case booking_state::ended_ok: return "state-ended-ok";
        case booking_state::ended_failed: return "state-ended-failed";
        case booking_state::cancelled: return "state-cancelled";
        case booking_state::withdrawn: return "state-withdrawn";
        case booking_state::refused: return "state-refused";
    }
    return "state-refused";
}

// The optional is tested, not the number, so an id of 0 is still shown as an id.
std::string booking_label(const booking& item) {
    return item.exp_id ? std::to_string(*item.exp_id) : item.entry;
}

// One hour back and 24 hours ahead, in seconds: for now = 100000 the window is 96400 to 186400.
time_window default_window(std::time_t now) { return {now - 3600, now + 24 * 3600}; }

// Byte for byte until the hosts' normalised spelling (normalise_host in
// deploy/host.hpp) is there to call.
std::string host_key(std::string_view host) { return std::string(host); }

}  // namespace expdeployd
