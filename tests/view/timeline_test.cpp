/*
 * Checks the plain-text chart of timeline_text down to the single character. The chart begins with
 * a scale line and a line for now, has one row per host, and ends with three lines for the column
 * width, the window and the legend. lines_of splits it and row_of picks out one host's cells, so a
 * test can compare a row with a string built from blanks and bar characters. Most tests share one
 * window and width, in which a column is 10 minutes and an hour six cells.
 */
#include "bed/timeline.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "bed/chart_rows.hpp"
#include "bed/text_width.hpp"
#include "bookings.hpp"

namespace {

using expdeployd::bed_booking;
using expdeployd::time_window;
using expdeployd::timeline_text;
using namespace view_testing;

// Ten hours at 80 columns with hosts of 5 letters: 60 columns of 10 minutes,
// which begin after the host and one blank.
constexpr time_window ten_hours{day_start, day_start + 10 * hour};
// row_of cuts every row here, so it suits only charts whose longest host has five letters.
constexpr std::size_t cells_at = 6;

// The final line break gives no empty last line, so back() is the legend.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The cells of host's row, without the host; fails when there is no such row.
std::string row_of(const std::string& text, const std::string& host) {
    // The host must be followed by a blank or the line's end, or node1 would also match node10. A
    // row with no marks may be the bare host, which gives an empty string.
    for (const std::string& line : lines_of(text))
        if (line.rfind(host, 0) == 0 && (line.size() == host.size() || line[host.size()] == ' '))
            return line.size() > cells_at ? line.substr(cells_at) : std::string();
    // This marks the test as failed without stopping it, so the caller goes on with an empty row.
    ADD_FAILURE() << "no row for " << host << " in\n" << text;
    return {};
}

std::string blanks(std::size_t count) { return std::string(count, ' '); }

// The expected row has no trailing blanks, as a chart row ends at its last mark.
struct layout_case {
    const char* what;
    std::vector<bed_booking> bookings;
    std::string row;  // node1's cells
};

TEST(Timeline, LaysBarsOutByColumn) {
    bed_booking first = booked(12, {"node1"}, 1 * hour, 3 * hour);
    bed_booking second = booked(13, {"node1"}, 2 * hour, 4 * hour);
    // Copies, so that first and second stay without a clash and the same times can be drawn both
    // ways.
    bed_booking clashing_first = first, clashing_second = second;
    clash(clashing_first, clashing_second);
    // Booked from 1 h until 3 h, its run over at 2 h.
    bed_booking ended_early = first;
    // A bar ends at the earlier of the actual and the booked end: 02:00 here, but still 03:00 for
    // the run below that went on until 05:00.
    ended_early.ended = day_start + 2 * hour;
    bed_booking ended_late = first;
    ended_late.ended = day_start + 5 * hour;
    // A time's cell is its minutes from the window's start divided by 10, so 01:00 to 02:00 takes
    // cells 6 to 11. The end is exclusive, which keeps bookings back to back apart and leaves the
    // row empty for one that only touches the window's edge. Labels are drawn over the bar: in the
    // clash the overlap has six cells, and 13 covers the first two, leaving four hatched.
    const layout_case cases[] = {
        {"a bar from its start's column to its end's", {booked(12, {"node1"}, 1 * hour, 2 * hour)},
         blanks(6) + "12===="},
        {"clipped at the window's start", {booked(12, {"node1"}, -1 * hour, 1 * hour)}, "<12==="},
        {"clipped at the window's end", {booked(12, {"node1"}, 9 * hour, 11 * hour)}, blanks(54) + "12===>"},
        {"longer than the window", {booked(12, {"node1"}, -1 * hour, 11 * hour)},
         "<12" + std::string(56, '=') + ">"},
        {"of no length: the cell of its start", {booked(12, {"node1"}, 3 * hour, 3 * hour)}, blanks(18) + "1"},
        {"ended as the window starts", {booked(12, {"node1"}, -2 * hour, 0)}, ""},
        {"starting as the window ends", {booked(12, {"node1"}, 10 * hour, 11 * hour)}, ""},
        {"two in a clash: their overlap hatched", {clashing_first, clashing_second},
         blanks(6) + "12====13####======"},
        {"overlapping, not in a clash", {first, second}, blanks(6) + "12====13=========="},
        {"back to back", {booked(12, {"node1"}, 1 * hour, 2 * hour), booked(13, {"node1"}, 2 * hour, 3 * hour)},
         blanks(6) + "12====13===="},
        {"ended before its booked end: the bar stops there", {ended_early}, blanks(6) + "12===="},
        {"ended after its booked end: the bar stops at the booked end", {ended_late},
         blanks(6) + "12=========="},
        {"the label cut to what fits", {booked(123456, {"node1"}, 1 * hour, 1 * hour + 1800)}, blanks(6) + "123"},
    };
    for (const layout_case& item : cases) {
        SCOPED_TRACE(item.what);
        // Now after the window: no now mark among the cells.
        const std::string text = timeline_text(item.bookings, ten_hours, day_start + 11 * hour, 80);
        EXPECT_EQ(row_of(text, "node1"), item.row) << text;
        EXPECT_NE(text.find("\none column: 10 min\n"), std::string::npos) << text;
    }
}

TEST(Timeline, MarksNowAtItsColumnAndPastTheEdges) {
    struct now_case {
        const char* what;
        std::time_t now;
        std::string now_line;
        std::string row;  // node1's cells, with a bar from 01:00 to 02:00
    };
    const std::string bar = blanks(6) + "12====";
    // The marker stands at 6 plus the cell of now: 05:00 is cell 30, so 36 blanks. In the last
    // column the label moves to the left of the marker, or it would run past the chart. A bar
    // hides the colon in its row, and the window's end already counts as past it.
    const now_case cases[] = {
        {"inside, in a free cell", day_start + 5 * hour, blanks(36) + "v now 05:00", bar + blanks(18) + ":"},
        {"inside, on a bar", day_start + 1 * hour + 1200, blanks(14) + "v now 01:20", bar},
        {"at the window's start", day_start, blanks(6) + "v now 00:00", ":" + blanks(5) + "12===="},
        {"in the last column", day_start + 10 * hour - 1, blanks(55) + "now 09:59 v", bar + blanks(47) + ":"},
        {"at the window's end", day_start + 10 * hour, blanks(55) + "now 10:00 >", bar},
        {"before the window", day_start - 1 * hour, blanks(6) + "< now 23:00", bar},
    };
    for (const now_case& item : cases) {
        SCOPED_TRACE(item.what);
        const std::string text =
            timeline_text({booked(12, {"node1"}, 1 * hour, 2 * hour)}, ten_hours, item.now, 80);
        // The now line is the second one, right below the scale.
        EXPECT_EQ(lines_of(text).at(1), item.now_line) << text;
        EXPECT_EQ(row_of(text, "node1"), item.row) << text;
    }
}

TEST(Timeline, GivesTheScaleTheColumnAndTheWindow) {
    const std::string text = timeline_text({booked(12, {"node1"}, 1 * hour, 2 * hour)}, ten_hours, day_start, 80);
    const std::vector<std::string> lines = lines_of(text);
    // Each hour label is five characters and a blank, exactly the six cells of an hour, so a label
    // starts above its hour's first cell.
    EXPECT_EQ(lines.at(0), blanks(6) + "00:00 01:00 02:00 03:00 04:00 05:00 06:00 07:00 08:00 09:00");
    // Counted from the end, so the number of host rows doesn't matter.
    EXPECT_EQ(lines.at(lines.size() - 3), "one column: 10 min");
    EXPECT_EQ(lines.at(lines.size() - 2), "from 2024-03-01 00:00 UTC  to 2024-03-01 10:00 UTC");
    EXPECT_EQ(lines.back(), "= booked  # clash  : now  < > goes on past the window");
}

TEST(Timeline, WidensTheWindowToWholeColumns) {
    // 24 h 10 min in at most 74 columns: 73 of 20 minutes, the last one
    // reaching 10 minutes past the window.
    const time_window window{day_start, day_start + 24 * hour + 600};
    const std::string text = timeline_text({booked(12, {"node1"}, 23 * hour, 26 * hour)}, window, day_start - hour, 80);
    EXPECT_NE(text.find("\none column: 20 min\n"), std::string::npos) << text;
    EXPECT_NE(text.find("to 2024-03-02 00:20 UTC"), std::string::npos) << text;
    // 23:00 is 1380 minutes in, cell 69 at 20 minutes each. The four cells up to 72 are the rest
    // of the chart, and the last shows that the booking goes on.
    EXPECT_EQ(row_of(text, "node1"), blanks(69) + "12=>");
}

TEST(Timeline, HasARowForEveryHostSortedOnceInAnySpelling) {
    const std::string text = timeline_text(
        {booked(12, {"node2", "node1"}, 1 * hour, 2 * hour), booked(13, {"node3", "NODE3."}, 3 * hour, 4 * hour),
         booked(14, {"node1"}, 20 * hour, 21 * hour)},
        ten_hours, day_start - hour, 80);
    const std::vector<std::string> lines = lines_of(text);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[2].substr(0, 6), "node1 ");
    EXPECT_EQ(lines[3].substr(0, 6), "node2 ");
    // "node3" and "NODE3." are one host, so the booking that names both gets one row and one bar.
    EXPECT_EQ(lines[4], "node3 " + blanks(18) + "13====");
    // The column line follows at once, which shows that there are three host rows and no more.
    EXPECT_EQ(lines[5], "one column: 10 min");
}

TEST(Timeline, SortsHostsWithTheirNumbersAsNumbers) {
    EXPECT_TRUE(expdeployd::natural_less("node2", "node10"));
    EXPECT_FALSE(expdeployd::natural_less("node10", "node2"));
    EXPECT_TRUE(expdeployd::natural_less("10.0.0.9", "10.0.0.10"));
    EXPECT_TRUE(expdeployd::natural_less("node", "node1"));
    EXPECT_TRUE(expdeployd::natural_less("node1", "node1a"));
    // The number decides before the letters after it are looked at: 9 is less than 10, though z
    // comes after a.
    EXPECT_TRUE(expdeployd::natural_less("node9z", "node10a"));
    // Equal as numbers but different as text, the two must still be ranked one way, whichever it
    // is. Sorting needs this to be consistent, and also needs that no name is less than itself.
    EXPECT_TRUE(expdeployd::natural_less("node01", "node1") != expdeployd::natural_less("node1", "node01"));
    EXPECT_FALSE(expdeployd::natural_less("node1", "node1"));
}

TEST(Timeline, FitsANarrowTerminal) {
    const std::vector<bed_booking> bookings = {
        booked(12, {"node1", "a-very-long-host-name.example.org"}, -1 * hour, 3 * hour),
        booked(1300000, {"node2"}, 2 * hour, 30 * hour)};
    for (int width : {40, 30, 20, 0}) {
        SCOPED_TRACE(width);
        const std::string text = timeline_text(bookings, ten_hours, day_start + hour, width);
        // Below TIMELINE_MIN_WIDTH the chart stops shrinking, so a width of 0 is held to that
        // minimum.
        const std::size_t limit = static_cast<std::size_t>(std::max(width, expdeployd::TIMELINE_MIN_WIDTH));
        for (const std::string& line : lines_of(text)) EXPECT_LE(expdeployd::text_columns(line), limit) << line;
        // The long host is cut rather than dropped: its beginning stays and its end goes, which
        // leaves room for the cells.
        EXPECT_NE(text.find("a-very"), std::string::npos) << text;
        EXPECT_EQ(text.find("example.org"), std::string::npos) << text;
        EXPECT_NE(text.find("one column: "), std::string::npos) << text;
    }
}

TEST(Timeline, EscapesEveryTextItShows) {
    // The literal is split because \x071 would be read as one escape that takes in the 1.
    bed_booking odd = booked(0, {"node\x07" "1"}, 1 * hour, 4 * hour);
    // Without an id the bar is labelled with the entry. Three hours give 18 cells, enough for the
    // ten characters of the escaped text, so it isn't cut.
    odd.exp_id.reset();
    odd.entry = "a\x1b[31mb";
    const std::string text = timeline_text({odd}, ten_hours, day_start, 80);
    for (char byte : text) {
        if (byte != '\n') {
            // Only line breaks may remain of the control bytes. The cast keeps bytes above 127
            // from counting as negative.
            EXPECT_GE(static_cast<unsigned char>(byte), 0x20) << text;
        }
    }
    EXPECT_NE(text.find("node\\x071"), std::string::npos) << text;
    EXPECT_NE(text.find("a\\x1B[31mb"), std::string::npos) << text;
}

// No bookings is valid input and gives a sentence in the output, not an error or an empty text.
TEST(Timeline, SaysWhenNoBookingNamesAHost) {
    const std::string text = timeline_text({}, ten_hours, day_start, 80);
    EXPECT_NE(text.find("no booking names a host\n"), std::string::npos) << text;
}

}  // namespace
