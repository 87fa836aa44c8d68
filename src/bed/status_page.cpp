/*
 * Builds the page as one growing string: head and style, legend, chart of bookings by host, then
 * the queue as a table. The chart first gets its rows from chart_rows_of, which link bookings to
 * rows in both directions, and an axis that turns times into pixels. Bars go from a booking to its
 * rows, the clash hatching from a row to its bookings. The bar pass marks the bookings it drew and
 * the clash pass reads those marks, so it must come second. Text from bookings, hosts and drains
 * is escaped on its way into the string, while the page's own words go in as they are.
 */
#include "bed/status_page.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <string_view>
#include <variant>

#include "base/times.hpp"
#include "bed/chart_rows.hpp"
#include "bed/chart_scale.hpp"
#include "bed/drain.hpp"
#include "bed/html_text.hpp"
#include "bed/text_width.hpp"

namespace expdeployd {

namespace {

// The chart's geometry, in CSS pixels.
constexpr int host_column = 150;
// Keep this a multiple of clash_cell: 1080 / 2 gives 540 whole cells, while a remainder would
// leave a strip at the right edge in which no clash is found.
constexpr int time_width = 1080;
constexpr int top_margin = 34;
constexpr int row_height = 22;
// Taken off above and below, so a bar on one row of 22 pixels is 16 high and bars on neighbouring
// rows do not touch.
constexpr int bar_inset = 3;
constexpr int clash_cell = 2;  // clashes are found to this many pixels
constexpr int tick_spacing = 70;
constexpr std::size_t host_letters = 20;

// Each state class only sets the colour --c; swatches, bars and the first cell of a queue row all
// paint with it, so the class names here must match what bed_state_class returns. The clash
// hatching and its mark ignore the pointer, which leaves the tooltip and link of the bar beneath
// them working. The striping by nth-child counts on the group of rows holding nothing but host
// rows.
constexpr std::string_view style = R"(body{font-family:sans-serif;margin:20px;color:#1b1b1b;background:#fff}
h1{font-size:1.4em;margin:0 0 .3em}h2{font-size:1.15em;margin:1.2em 0 .4em}
p.summary{margin:.2em 0 .6em;color:#333}
.state-waiting{--c:#90a4ae}.state-due{--c:#ffb300}.state-settling{--c:#cfd8dc}.state-held{--c:#8e24aa}
.state-running{--c:#1e88e5}.state-ended-ok{--c:#43a047}.state-ended-failed{--c:#e53935}
.state-cancelled{--c:#795548}.state-withdrawn{--c:#e0e0e0}.state-refused{--c:#424242}
ul.legend{list-style:none;padding:0;margin:.3em 0 .8em;display:flex;flex-wrap:wrap;gap:.4em 1.2em;font-size:.9em}
.swatch{display:inline-block;width:1.3em;height:.9em;margin-right:.35em;vertical-align:-.1em;background:var(--c);border:1px solid #263238}
.swatch.clash-swatch{background:repeating-linear-gradient(45deg,#000 0 2px,#fff 2px 5px)}
svg.chart{display:block;font-size:11px}
.row-band{fill:#fff}.host-row:nth-child(even) .row-band{fill:#f1f4f6}
.host{fill:#1b1b1b}.drained .host{fill:#c62828;font-weight:bold}.tick{stroke:#b0bec5;stroke-width:1}.tick-label{fill:#455a64}
.bar rect{fill:var(--c);stroke:#263238;stroke-width:1}
.bar text{fill:#000;pointer-events:none}.state-running text,.state-ended-failed text,.state-held text,.state-cancelled text,.state-refused text{fill:#fff}
.bar.clashing rect{stroke:#000;stroke-width:2.5;stroke-dasharray:5 2}
.clash{fill:url(#hatch);stroke:#000;stroke-width:1;pointer-events:none}
.clash-mark{font-weight:bold;fill:#000;pointer-events:none}
.now{stroke:#d50000;stroke-width:2}.now-label{fill:#d50000;font-weight:bold}
table.queue{border-collapse:collapse;font-size:.85em}
table.queue th,table.queue td{border:1px solid #cfd8dc;padding:2px 6px;text-align:left;vertical-align:top}
table.queue th{background:#eceff1}table.queue td:first-child{border-left:8px solid var(--c)}
td.hosts{max-width:28em;overflow-wrap:anywhere}
)";

// A number of pixels to a tenth.
void append_px(std::string& out, double value) {
    // Rounded once as a whole number of tenths, then written digit by digit, so the decimal point
    // does not depend on the locale. 12.34 becomes 123 and gives "12.3"; -0.04 becomes 0 and gives
    // "0.0" without a sign.
    long long tenths = std::llround(value * 10);
    if (tenths < 0) {
        out += '-';
        tenths = -tenths;
    }
    out += std::to_string(tenths / 10);
    out += '.';
    out += static_cast<char>('0' + tenths % 10);
}

void append_int(std::string& out, long long value) { out += std::to_string(value); }

// An attribute that places an element, in pixels: a length to a tenth, or a
// whole number.
struct placement {
    std::string_view name;
    std::variant<double, int> value;
};

// The start tag of the element name, of the class when one is given, with
// its placements; the caller ends the tag.
void open_tag(std::string& out, std::string_view name, std::string_view element_class,
              std::initializer_list<placement> placements) {
    out += '<';
    out += name;
    if (!element_class.empty()) {
        out += " class=\"";
        out += element_class;
        out += '"';
    }
    for (const placement& at : placements) {
        out += ' ';
        out += at.name;
        out += "=\"";
        // The type held decides the form: a double 3 is written "3.0", an int 3 as "3".
        if (const double* length = std::get_if<double>(&at.value)) {
            append_px(out, *length);
        } else {
            append_int(out, std::get<int>(at.value));
        }
        out += '"';
    }
}

// A rectangle, of the class when one is given.
void append_rect(std::string& out, std::string_view rect_class, double x, int y, double width, int height) {
    open_tag(out, "rect", rect_class, {{"x", x}, {"y", y}, {"width", width}, {"height", height}});
    out += "/>";
}

// An upright line of the class at x from y1 down to y2.
void append_upright(std::string& out, std::string_view line_class, double x, int y1, int y2) {
    open_tag(out, "line", line_class, {{"x1", x}, {"y1", y1}, {"x2", x}, {"y2", y2}});
    out += "/>";
}

// The start tag of a text at x, y, of the class when one is given.
void open_text(std::string& out, std::string_view text_class, std::variant<double, int> x, int y) {
    open_tag(out, "text", text_class, {{"x", x}, {"y", y}});
    out += '>';
}

std::string clock_of(std::time_t when) {
    // Local time of the process; localtime_r fills the caller's struct instead of a shared static
    // one.
    std::tm fields{};
    localtime_r(&when, &fields);
    return clock_minutes(fields);
}

// Where times fall across the chart.
struct axis {
    time_window window;
    double per_second;

    double x(std::time_t when) const {
        // Times outside the window are held at its edges, so a bar that goes on past the chart
        // stops at the border. std::clamp needs from <= to, which status_page ensures before an
        // axis is made.
        const std::time_t held = std::clamp(when, window.from, window.to);
        // With a window of 10800 seconds, per_second is 0.1, so a time one hour after its start
        // falls at 150 + 3600 * 0.1 = 510.
        return host_column + static_cast<double>(held - window.from) * per_second;
    }
};

void append_time(std::string& out, zone_minutes_memo& clock, const std::optional<std::time_t>& when) {
    if (when) {
        clock.append(out, *when);
    } else {
        out += "none";
    }
}

void append_tooltip(std::string& out, zone_minutes_memo& clock, const bed_booking& item) {
    out += "<title>";
    append_html(out, booking_label(item));
    out += ' ';
    append_html(out, item.name);
    out += "\nowner: ";
    append_html(out, item.owner);
    out += "\nstart: ";
    append_time(out, clock, item.start);
    out += "\nbooked end: ";
    append_time(out, clock, item.booked_end);
    out += "\nstatus: ";
    // A booking without a status text of its own shows the word for its state instead.
    append_html(out, item.status.empty() ? bed_state_word(item.state) : item.status);
    out += "</title>";
}

// The booking's bar: one element, with its tooltip and link, holding a
// rectangle and a label for each run of adjacent rows it is on.
void append_bar(std::string& out, zone_minutes_memo& clock, const bed_booking& item, const axis& across,
                const int* rows, std::size_t count) {
    const std::string link = log_link(item.log_path);
    // Without a log there is nothing to link to, so a plain group takes the place of the link; the
    // end tag below must use the same name.
    const std::string_view element = link.empty() ? "g" : "a";
    out += '<';
    out += element;
    out += " class=\"bar ";
    out += bed_state_class(item.state);
    if (!item.clashes.empty()) out += " clashing";
    out += "\" data-id=\"";
    // Escaped once and used twice, as the data-id attribute and in the visible text, so it must
    // not go through append_html again.
    std::string label;
    append_html(label, booking_label(item));
    out += label;
    out += '"';
    if (!link.empty()) {
        out += " href=\"";
        out += link;
        out += '"';
    }
    out += '>';
    append_tooltip(out, clock, item);
    // The start is read unchecked: the caller passes only bookings that in_window accepted.
    const double x1 = across.x(*item.start);
    // At least 2 pixels, or a short booking in a long window would vanish.
    const double width = std::max(across.x(drawn_end(item)) - x1, 2.0);
    std::string text;
    // The bar is cut at the chart's edge, so only these marks tell that the booking goes on. They
    // are written as entities because the text reaches the page unescaped.
    if (*item.start < across.window.from) text += "&lt; ";
    text += label;
    if (drawn_end(item) > across.window.to) text += " &gt;";
    // About 6.5 pixels a letter at the chart's size.
    const bool text_fits = width >= 6.5 * static_cast<double>(text_columns(text)) + 6;
    for (std::size_t k = 0; k < count;) {
        // Grows over rows that follow each other directly, which needs the booking's rows in
        // ascending order. Rows 2, 3 and 5 give two rectangles: rows 2 to 3 at y = 34 + 2 * 22 + 3
        // = 81 with height 2 * 22 - 6 = 38, and row 5 at y = 147 with height 16.
        std::size_t last = k;
        while (last + 1 < count && rows[last + 1] == rows[last] + 1) ++last;
        const int y = top_margin + rows[k] * row_height + bar_inset;
        const int height = (rows[last] - rows[k] + 1) * row_height - 2 * bar_inset;
        append_rect(out, {}, x1, y, width, height);
        if (text_fits) {
            // The label is repeated in each rectangle, so every part of a split bar can be told
            // apart by itself.
            open_text(out, {}, x1 + 3, y + 12);
            out += text;
            out += "</text>";
        }
        k = last + 1;
    }
    out += "</";
    out += element;
    out += ">\n";
}

void append_legend(std::string& out, bool any_drained) {
    out += "<ul class=\"legend\">";
    // A state added to all_bed_states gets its entry here by itself, but its colour still needs a
    // rule in style.
    for (bed_state state : all_bed_states) {
        out += "<li><span class=\"swatch ";
        out += bed_state_class(state);
        out += "\"></span>";
        out += bed_state_word(state);
        out += "</li>";
    }
    out += "<li><span class=\"swatch clash-swatch\"></span>! clash: bookings that share a host at the same time</li>"
           "<li>&lt; &gt; goes on past the chart</li>";
    if (any_drained) out += "<li>! before a host: drained, out of service</li>";
    out += "</ul>\n";
}

void append_chart(std::string& out, const std::vector<bed_booking>& bookings, time_window window, std::time_t now,
                  std::span<const node_drain> drains) {
    // Two index tables over the same links: first[i] to first[i + 1] bounds the rows of booking i
    // in rows, and row_first[r] to row_first[r + 1] bounds the bookings of row r in bookings.
    const chart_rows chart = chart_rows_of(bookings);
    // Divides by the window's length, so the window must not be empty.
    const axis across{window, static_cast<double>(time_width) / static_cast<double>(window.to - window.from)};
    const int rows = static_cast<int>(chart.row_count());
    const int height = top_margin + rows * row_height + 8;
    const int width = host_column + time_width + 10;

    open_tag(out, "svg", "chart", {{"width", width}, {"height", height}});
    // open_tag has left the svg tag open; the attributes added here belong to it until the '>'
    // after the aria-label.
    out += " viewBox=\"0 0 ";
    append_int(out, width);
    out += ' ';
    append_int(out, height);
    // The .clash rule in style fills with url(#hatch), so the pattern's id must stay the same as
    // the name there.
    out += "\" role=\"img\" aria-label=\"bookings by host and time\">\n"
           "<defs><pattern id=\"hatch\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\" "
           "patternTransform=\"rotate(45)\"><rect width=\"6\" height=\"6\" fill=\"#fff\" fill-opacity=\".45\"/>"
           "<line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"6\" stroke=\"#000\" stroke-width=\"3\"/></pattern></defs>\n";

    out += "<g class=\"rows\">\n";
    for (int row = 0; row < rows; ++row) {
        const int y = top_margin + row * row_height;
        const std::string& host = chart.hosts[static_cast<std::size_t>(row)];
        const node_drain* drain = drain_of(host, drains);
        out += drain != nullptr ? "<g class=\"host-row drained\" data-host=\"" : "<g class=\"host-row\" data-host=\"";
        append_html(out, host);
        out += "\">";
        if (drain != nullptr) {
            out += "<title>";
            append_html(out, drain_line(*drain));
            out += "</title>";
        }
        append_rect(out, "row-band", 0, y, width, row_height);
        open_text(out, "host", 4, y + 15);
        if (drain != nullptr) out += "! ";
        // Cut before escaping: the other way round, the cut could fall inside an entity such as
        // "&amp;" and the entity's letters would count towards the width. The full name stays in
        // data-host.
        append_html(out, text_columns(host) > host_letters ? fit_columns(host, host_letters) : host);
        out += "</text></g>\n";
    }
    out += "</g>\n<g class=\"scale\">";
    // The seconds that cover 70 pixels: for a window of one day, 70 / 0.0125 + 1 = 5601. The 1
    // added keeps the spacing above zero when a second is wider than 70 pixels.
    const long long spacing = static_cast<long long>(tick_spacing / across.per_second) + 1;
    for (const tick& mark : ticks(window, spacing)) {
        const double x = across.x(mark.when);
        append_upright(out, "tick", x, top_margin - 6, height - 8);
        open_text(out, "tick-label", x - 14, top_margin - 10);
        out += mark.label;
        out += "</text>";
    }
    out += "</g>\n<g class=\"bars\">\n";

    // One memo serves the tooltips of all bars.
    zone_minutes_memo clock;
    // Which bookings have a bar, so that the clash pass below hatches only where bars were drawn.
    std::vector<char> shown(bookings.size(), 0);
    for (std::size_t i = 0; i < bookings.size(); ++i) {
        // An empty range in first means that the booking is on no row; it would give an element
        // without a rectangle.
        if (!in_window(bookings[i], window) || chart.first[i] == chart.first[i + 1]) continue;
        shown[i] = 1;
        append_bar(out, clock, bookings[i], across, chart.rows.data() + chart.first[i],
                   chart.first[i + 1] - chart.first[i]);
    }
    // SVG paints in document order, so the clashes must follow the bars to lie on top of them.
    out += "</g>\n<g class=\"clashes\">";
    const int cells = time_width / clash_cell;
    const auto cell_of = [&](double x) {
        // The window's right edge lies at (1230 - 150) / 2 = 540, one past the last cell, and is
        // clamped to 539 to stay a valid index.
        return std::clamp(static_cast<int>((x - host_column) / clash_cell), 0, cells - 1);
    };
    // One counter reused for each row, in a fixed order: clear, add the spans, finish, and only
    // then read the cells with at.
    span_counts clashing(cells);
    // Overlaps that span the same cells on adjacent rows make one rectangle:
    // each run of cells still open, with the row it began on.
    std::map<std::pair<int, int>, int> open, still_open;
    const auto append_clash = [&](std::pair<int, int> span, int first_row, int last_row) {
        const int y = top_margin + first_row * row_height + bar_inset;
        // Cells 10 to 20 on rows 3 and 4 give x = 150 + 20 = 170, y = 34 + 66 + 3 = 103, width 20
        // and height 38. The end cell of a span is not part of it.
        append_rect(out, "clash", host_column + span.first * clash_cell, y, (span.second - span.first) * clash_cell,
                    (last_row - first_row + 1) * row_height - 2 * bar_inset);
        // At the overlap's end, clear of the label at the later bar's start.
        open_text(out, "clash-mark", host_column + span.second * clash_cell - 7, y - 1 + row_height - 2 * bar_inset);
        out += "!</text>";
    };
    // Runs one step past the last row: that step finds no clash, leaves still_open empty and so
    // writes out the rectangles that reach the bottom row.
    for (int row = 0; row <= rows; ++row) {
        still_open.clear();
        int in_clash = 0;
        const auto in_a_clash = [&](std::size_t k) {
            const auto i = static_cast<std::size_t>(chart.bookings[k]);
            return shown[i] && !bookings[i].clashes.empty();
        };
        // Stops counting at two, which is all an overlap needs, so rows without a clash skip the
        // work on cells. Both tests of row keep the extra last step from reading past row_first.
        for (std::size_t k = row < rows ? chart.row_first[static_cast<std::size_t>(row)] : 0;
             row < rows && k < chart.row_first[static_cast<std::size_t>(row) + 1] && in_clash < 2; ++k)
            in_clash += in_a_clash(k) ? 1 : 0;
        if (in_clash >= 2) {
            clashing.clear();
            for (std::size_t k = chart.row_first[static_cast<std::size_t>(row)];
                 k < chart.row_first[static_cast<std::size_t>(row) + 1]; ++k) {
                if (!in_a_clash(k)) continue;
                const bed_booking& item = bookings[static_cast<std::size_t>(chart.bookings[k])];
                const int first_cell = cell_of(across.x(*item.start));
                // Both ends of the added span are included, hence the 1 taken off. A bar from x =
                // 150 to 160 covers cells 0 to 4, and one that starts at 160 begins in cell 5, so
                // bookings that merely touch do not count as overlapping. The max keeps a bar
                // narrower than a cell at one cell.
                clashing.add(first_cell, std::max(first_cell, cell_of(across.x(drawn_end(item))) - 1));
            }
        }
        if (in_clash >= 2) {
            clashing.finish();
            for (int cell = 0; cell < cells;) {
                // A cell is in a clash when at least two clashing bookings of this row cover it.
                if (clashing.at(cell) < 2) {
                    ++cell;
                    continue;
                }
                int end = cell;
                while (end < cells && clashing.at(end) >= 2) ++end;
                const auto found = open.find({cell, end});
                // A span with exactly the same cells on the row above keeps the row it began on;
                // any other begins here.
                still_open.emplace(std::make_pair(cell, end), found == open.end() ? row : found->second);
                cell = end;
            }
        }
        // Open spans that this row did not continue ended on the row above, so they are drawn now.
        // Spans that differ by a single cell count as different and get separate rectangles.
        for (const auto& [span, first_row] : open)
            if (still_open.find(span) == still_open.end()) append_clash(span, first_row, row - 1);
        // The spans found on this row become those to compare the next row with; the old map is
        // emptied at the top of the loop.
        open.swap(still_open);
    }
    out += "</g>\n";
    // The window's end is not part of it, and outside the window no line is drawn: the axis would
    // otherwise pin it to an edge and show a wrong time.
    if (now >= window.from && now < window.to) {
        const double x = across.x(now);
        out += "<g class=\"now-mark\">";
        append_upright(out, "now", x, top_margin - 4, height - 4);
        open_text(out, "now-label", x + 3, 11);
        out += "now ";
        out += clock_of(now);
        out += "</text></g>\n";
    }
    out += "</svg>\n";
}

void append_cell(std::string& out, std::string_view text) {
    out += "<td>";
    append_html(out, text);
    out += "</td>";
}

// A cell of the page's own text, which needs no escaping.
void append_own_cell(std::string& out, std::string_view text) {
    out += "<td>";
    out += text;
    out += "</td>";
}

void append_queue(std::string& out, const std::vector<bed_booking>& queue) {
    zone_minutes_memo clock;
    out += "<h2>The queue</h2>\n";
    if (queue.empty()) {
        out += "<p>The queue is empty.</p>\n";
        return;
    }
    out += "<table class=\"queue\"><thead><tr><th>id</th><th>entry</th><th>name</th><th>owner</th><th>hosts</th>"
           "<th>start</th><th>booked end</th><th>state</th><th>status</th><th>clashes with</th><th>log</th>"
           "</tr></thead>\n<tbody>\n";
    std::string joined;
    for (const bed_booking& item : queue) {
        out += "<tr class=\"";
        out += bed_state_class(item.state);
        out += "\">";
        // A booking without an id gets an empty cell, so the columns stay in line.
        append_own_cell(out, item.exp_id ? std::to_string(*item.exp_id) : std::string());
        append_cell(out, item.entry);
        append_cell(out, item.name);
        append_cell(out, item.owner);
        out += "<td class=\"hosts\">";
        for (std::size_t i = 0; i < item.hosts.size(); ++i) {
            if (i > 0) out += ", ";
            append_html(out, item.hosts[i]);
        }
        out += "</td>";
        // A missing time leaves the cell empty, where the tooltip writes "none".
        for (const std::optional<std::time_t>& when : {item.start, item.booked_end}) {
            out += "<td>";
            if (when) clock.append(out, *when);
            out += "</td>";
        }
        append_own_cell(out, bed_state_word(item.state));
        append_cell(out, item.status);
        // One buffer reused for all rows; append_cell escapes the joined names in one go.
        joined.clear();
        for (std::size_t i = 0; i < item.clashes.size(); ++i) {
            if (i > 0) joined += ", ";
            joined += item.clashes[i];
        }
        append_cell(out, joined);
        const std::string link = log_link(item.log_path);
        if (link.empty()) {
            out += "<td></td>";
        } else {
            out += "<td><a href=\"";
            out += link;
            out += "\">";
            // The name is shown escaped as HTML, while the link holds it percent-encoded. log_link
            // was not empty, so there is a name after the last '/'.
            append_html(out, item.log_path.substr(item.log_path.rfind('/') + 1));
            out += "</a></td>";
        }
        out += "</tr>\n";
    }
    out += "</tbody></table>\n";
}

}  // namespace

std::string log_link(const std::string& log_path) {
    // Without a '/' rfind gives npos, and npos + 1 wraps to 0, so the whole path is taken as the
    // name. A path that ends in '/' gives an empty name.
    const std::string name = log_path.substr(log_path.rfind('/') + 1);
    // "." and ".." would lead to a folder instead of a log.
    if (name.empty() || name == "." || name == "..") return {};
    return "logs/" + url_segment(name);
}

std::string status_page(const std::vector<bed_booking>& chart, time_window window, std::time_t now,
                        std::time_t generated_at, const std::vector<bed_booking>& queue,
                        std::span<const node_drain> drains) {
    // An empty or reversed window becomes one second long; the axis would otherwise divide by zero
    // and clamp between bounds in the wrong order.
    if (window.to <= window.from) window.to = window.from + 1;
    // Room for the page as it usually comes out, so that it is seldom moved as it grows.
    std::size_t hosts = 0;
    // The 2 stands for the ", " between hosts. The estimate only saves copying: a longer page
    // still grows as needed.
    for (const bed_booking& item : queue)
        for (const std::string& host : item.hosts) hosts += host.size() + 2;
    std::string out;
    out.reserve(64 * 1024 + 700 * (chart.size() + queue.size()) + hosts);
    out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "<title>expdeployd: the bed</title>\n<style>\n";
    out += style;
    out += "</style>\n</head>\n<body>\n<h1>The bed</h1>\n<p class=\"summary\">Bookings from ";
    out += local_zone_minutes(window.from);
    out += " to ";
    out += local_zone_minutes(window.to);
    out += "; generated at ";
    out += local_zone_minutes(generated_at);
    out += ".</p>\n";
    // The drain entry appears when any drain is given, even if its host has no row in the chart.
    append_legend(out, !drains.empty());
    append_chart(out, chart, window, now, drains);
    append_queue(out, queue);
    out += "</body>\n</html>\n";
    return out;
}

}  // namespace expdeployd
