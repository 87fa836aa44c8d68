// Writes a status page of a small bed for the browser test: several hosts,
// a clash, a booking in every state, one past each edge of the chart. With
// a second path, also what the page must show, one line each: "host NAME",
// "bar ID CLASS".
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/whole_file.hpp"
#include "bed/chart_rows.hpp"
#include "bed/status_page.hpp"
#include "bookings.hpp"
#include "daemon/metrics_file.hpp"

using namespace view_testing;
using expdeployd::bed_booking;
using expdeployd::bed_state;

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: view_sample_page PAGE [EXPECTED]\n");
        return 2;
    }
    const std::time_t now = day_start + 10 * hour + 1200;  // 10:20
    std::vector<bed_booking> bookings = {
        booked(30, {"node1", "node2"}, 4 * hour, 7 * hour, bed_state::ended_ok),
        booked(31, {"node3"}, 5 * hour, 8 * hour, bed_state::ended_failed),
        booked(32, {"node4"}, 7 * hour, 9 * hour, bed_state::cancelled),
        booked(33, {"node1", "node2", "node3"}, 9 * hour + 1800, 13 * hour, bed_state::running),
        booked(34, {"node5"}, 10 * hour, 11 * hour, bed_state::held),
        booked(35, {"node4"}, 10 * hour + 600, 12 * hour, bed_state::due),
        booked(36, {"node2", "node6"}, 13 * hour, 15 * hour, bed_state::waiting),
        booked(37, {"node6"}, 14 * hour, 20 * hour, bed_state::waiting),
        booked(38, {"node3"}, 16 * hour, 18 * hour, bed_state::settling),
        booked(39, {"node4"}, 13 * hour, 14 * hour, bed_state::withdrawn),
        booked(40, {"node5"}, 20 * hour, 40 * hour, bed_state::waiting),
        booked(41, {"node1"}, 17 * hour, 19 * hour, bed_state::refused),
        booked(42, {"node6"}, -4 * hour, 11 * hour, bed_state::running),
    };
    bookings[3].name = "blink test";
    bookings[3].status = "running since 09:30";
    bookings[1].status = "ended 2";
    bookings[4].status = "held: node5 is booked until 11:00";
    bookings[11].status = "refused: no dir";
    // 36 and 37 both book node6 from 14:00 to 15:00.
    clash(bookings[6], bookings[7]);
    // A name that tries to be markup and a link.
    bookings[8].name = "<b>bold</b> see http://example.org";

    const expdeployd::time_window window{day_start + 6 * hour, day_start + 22 * hour};
    const std::string page = expdeployd::status_page(bookings, window, now, now, bookings);
    // Put in place whole, as the daemon and expq write the page.
    if (const auto error = expdeployd::write_whole_file(argv[1], page)) {
        std::fprintf(stderr, "view_sample_page: %s\n", error->c_str());
        return 1;
    }
    if (argc == 3) {
        std::ofstream expected(argv[2], std::ios::trunc);
        for (int n = 1; n <= 6; ++n) expected << "host node" << n << "\n";
        for (const bed_booking& item : bookings) {
            if (!expdeployd::in_window(item, window)) continue;
            expected << "bar " << *item.exp_id << " " << expdeployd::bed_state_class(item.state) << "\n";
        }
        if (!expected) {
            std::fprintf(stderr, "view_sample_page: cannot write %s\n", argv[2]);
            return 1;
        }
    }
}
