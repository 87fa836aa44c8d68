/*
 * Checks the HTML that status_page writes by searching it for exact pieces of markup. Each test
 * builds bookings with booked, changes the fields it cares about, and renders them through
 * page_of, which fixes the window and gives a default time for now. The drawn positions follow
 * from that window: ten hours fill 1080 units from x 150, so an hour is 108 wide and 01:00 is at
 * 258. Rows are 22 apart, the first bar at y 37.
 */
#include "bed/status_page.hpp"

#include <gtest/gtest.h>

#include "bed/html_text.hpp"
#include "bookings.hpp"

namespace {

using expdeployd::bed_booking;
using expdeployd::bed_state;
using expdeployd::status_page;
using expdeployd::time_window;
using namespace view_testing;

constexpr time_window ten_hours{day_start, day_start + 10 * hour};

// Counts matches that don't overlap. part must not be empty, or the search would find the same
// place forever.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++found;
    return found;
}

// The default of 02:00 lies inside the window, so the now line is drawn unless a test passes
// another time. Only the third argument follows now; the fourth stays at 02:00.
std::string page_of(const std::vector<bed_booking>& bookings, std::time_t now = day_start + 2 * hour) {
    return status_page(bookings, ten_hours, now, day_start + 2 * hour, bookings);
}

// Two kinds of escape meet here: markup characters become entities, and control bytes become
// visible text such as \x0A. The host also tries to close its attribute with a quote.
TEST(StatusPage, EscapesEveryTextFromADescription) {
    bed_booking odd = booked(12, {"node1"}, 1 * hour, 3 * hour);
    odd.name = "<script>alert(\"x\")</script> line\nbreak";
    odd.owner = "o'hara & co";
    odd.status = "ended 1 \x1b[2J";
    odd.entry = "exp\"12";
    odd.hosts = {"node1\"><script>"};
    const std::string page = page_of({odd});
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;alert(&quot;x&quot;)&lt;&#47;script&gt; line\\x0Abreak"), std::string::npos);
    EXPECT_NE(page.find("o&#39;hara &amp; co"), std::string::npos);
    EXPECT_NE(page.find("exp&quot;12"), std::string::npos);
    EXPECT_NE(page.find("data-host=\"node1&quot;&gt;&lt;script&gt;\""), std::string::npos);
    EXPECT_NE(page.find("ended 1 \\x1B[2J"), std::string::npos);
    for (char byte : page) {
        if (byte != '\n') {
            // The cast matters where char is signed: a byte of a UTF-8 character would be negative
            // there and fail the check.
            EXPECT_GE(static_cast<unsigned char>(byte), 0x20);
        }
    }
}

TEST(StatusPage, NamesNoURLButItsLogs) {
    bed_booking odd = booked(12, {"node1"}, 1 * hour, 3 * hour);
    odd.name = "see http://example.org/x and //cdn";
    odd.log_path = "/var/log/expdeployd/exp 12&<x>.log";
    const std::string page = page_of({odd, booked(13, {"node2"}, 2 * hour, 4 * hour)});
    // The name is shown, but its colons and slashes are written as entities, so neither "http:"
    // nor a double slash is left anywhere in the page.
    EXPECT_EQ(page.find("http:"), std::string::npos);
    EXPECT_EQ(page.find("https:"), std::string::npos);
    EXPECT_EQ(page.find("//"), std::string::npos);
    EXPECT_EQ(page.find("src="), std::string::npos);
    EXPECT_EQ(page.find("@import"), std::string::npos);
    // Only the file name of the log path reaches the link, percent-encoded and below logs/.
    EXPECT_NE(page.find("href=\"logs/exp%2012%26%3Cx%3E.log\""), std::string::npos);
    EXPECT_NE(page.find("href=\"logs/exp_13.log\""), std::string::npos);
}

TEST(StatusPage, LinksALogByItsFileName) {
    EXPECT_EQ(expdeployd::log_link("/var/log/expdeployd/exp_12.log"), "logs/exp_12.log");
    EXPECT_EQ(expdeployd::log_link("exp_12.log"), "logs/exp_12.log");
    // Left as they are, the question mark and the hash would end the path and begin a query or a
    // fragment.
    EXPECT_EQ(expdeployd::log_link("./logs/a b?c#d.log"), "logs/a%20b%3Fc%23d.log");
    EXPECT_EQ(expdeployd::log_link(""), "");
    EXPECT_EQ(expdeployd::log_link("./logs/"), "");
    // With no usable file name there is no link. Two dots would lead out of the logs directory.
    EXPECT_EQ(expdeployd::log_link("./logs/.."), "");
}

TEST(StatusPage, DrawsARowPerHostABarPerBookingAndItsStateClass) {
    std::vector<bed_booking> bookings;
    int id = 20;
    for (bed_state state : expdeployd::all_bed_states) {
        // The ids run on from 20 and their remainder by 3 spreads the bookings over node0, node1
        // and node2, so each host has its row once however many bookings it holds.
        bookings.push_back(booked(id, {"node" + std::to_string(id % 3)}, 1 * hour, 2 * hour, state));
        ++id;
    }
    const std::string page = page_of(bookings);
    EXPECT_EQ(count_of(page, "class=\"host-row\""), 3u);
    for (const char* host : {"node0", "node1", "node2"})
        EXPECT_EQ(count_of(page, std::string("data-host=\"") + host + "\""), 1u) << host;
    for (std::size_t i = 0; i < bookings.size(); ++i) {
        const std::string state_class(expdeployd::bed_state_class(bookings[i].state));
        EXPECT_EQ(count_of(page, "class=\"bar " + state_class + "\" data-id=\"" +
                                     std::to_string(*bookings[i].exp_id) + "\""),
                  1u)
            << state_class;
        // There is one booking per state, so a count of one also fails when two states share a
        // class.
        EXPECT_EQ(count_of(page, "<tr class=\"" + state_class + "\">"), 1u) << state_class;
    }
}

TEST(StatusPage, DrawsABookingAsOneBarARectanglePerRunOfAdjacentRows) {
    // 13 books node1 to node3, 14 node1 and node3 but not node2.
    const std::string page = page_of({booked(13, {"node3", "node1", "node2"}, 1 * hour, 2 * hour),
                                      booked(14, {"node1", "node3"}, 3 * hour, 4 * hour)});
    EXPECT_EQ(count_of(page, "data-id=\"13\""), 1u);
    EXPECT_EQ(count_of(page, "data-id=\"14\""), 1u);
    // 13's one rectangle is three rows high, less the insets; 14 has one on
    // node1's row and one on node3's.
    EXPECT_EQ(count_of(page, "<rect x=\"258.0\""), 1u) << page;
    // Three rows of 22 make 66, less insets of 6 in all, which gives 60.
    EXPECT_NE(page.find("<rect x=\"258.0\" y=\"37\" width=\"108.0\" height=\"60\"/>"), std::string::npos) << page;
    // Only the first rectangle carries the id, 3 to the right of its edge. The second is two rows
    // lower, at 37 + 44 = 81.
    EXPECT_NE(page.find("<rect x=\"474.0\" y=\"37\" width=\"108.0\" height=\"16\"/><text x=\"477.0\" y=\"49\">14</text>"
                        "<rect x=\"474.0\" y=\"81\" width=\"108.0\" height=\"16\"/>"),
              std::string::npos)
        << page;
}

TEST(StatusPage, TooltipHoldsIdNameOwnerStartEndAndStatus) {
    bed_booking item = booked(12, {"node1"}, 1 * hour, 3 * hour, bed_state::running);
    item.name = "blink test";
    item.status = "running since 01:00";
    const std::string page = page_of({item});
    // The colon in the status is an entity because the status is free text; the times the page
    // formats itself keep theirs.
    EXPECT_NE(page.find("<title>12 blink test\nowner: alice\nstart: 2024-03-01 01:00 UTC\n"
                        "booked end: 2024-03-01 03:00 UTC\nstatus: running since 01&#58;00</title>"),
              std::string::npos)
        << page;
}

TEST(StatusPage, MarksClashesAndNowOnlyWhereThereAreAny) {
    bed_booking a = booked(12, {"node1"}, 1 * hour, 3 * hour);
    bed_booking b = booked(13, {"node1"}, 2 * hour, 4 * hour);
    // The two overlap from 02:00 to 03:00, yet nothing is marked: the page shows the clashes
    // recorded in the bookings and doesn't work them out from the times.
    const std::string apart = page_of({a, b});
    EXPECT_EQ(count_of(apart, "class=\"clash\""), 0u);
    EXPECT_EQ(count_of(apart, " clashing\""), 0u);
    EXPECT_EQ(count_of(apart, "class=\"now\""), 1u);
    clash(a, b);
    // Now is 11:00, past the window's end at 10:00, so the now line must be gone.
    const std::string clashing = page_of({a, b}, day_start + 11 * hour);
    // One hatched overlap, from 02:00 to 03:00, marked in text as well.
    EXPECT_EQ(count_of(clashing, "<rect class=\"clash\" x=\"366.0\" y=\"37\" width=\"108.0\""), 1u) << clashing;
    EXPECT_EQ(count_of(clashing, "class=\"clash-mark\""), 1u);
    EXPECT_EQ(count_of(clashing, " clashing\""), 2u);
    EXPECT_EQ(count_of(clashing, "class=\"now\""), 0u);
}

TEST(StatusPage, ShowsBookingsBeyondTheWindowClippedAndMarked) {
    // Twenty hours cut to the ten of the window: the bar fills the whole width, and the signs
    // around the id tell that it goes on at both ends.
    const std::string page = page_of({booked(12, {"node1"}, -5 * hour, 15 * hour)});
    EXPECT_NE(page.find("<rect x=\"150.0\" y=\"37\" width=\"1080.0\""), std::string::npos) << page;
    EXPECT_NE(page.find(">&lt; 12 &gt;</text>"), std::string::npos) << page;
}

}  // namespace
