/*
 * Draws the bookings as plain text: a scale line, a line for now, one line of cells for each host
 * and a legend. The width left beside the host names sets how many seconds a column stands for,
 * and everything after that is placed on this grid of columns. For each host the cells are written
 * in layers, where a later one overwrites an earlier one: bar or clash, then the marks at the
 * edges, then the labels.
 */
#include "bed/timeline.hpp"

#include <algorithm>
#include <string_view>

#include "base/quote.hpp"
#include "base/times.hpp"
#include "bed/chart_rows.hpp"
#include "bed/chart_scale.hpp"
#include "bed/drain.hpp"
#include "bed/text_width.hpp"

namespace expdeployd {

namespace {

constexpr int no_booking = -1;

// The columns of a chart over a window, each step seconds long.
struct columns {
    time_window shown;
    long long step;
    int count;

    // Rounds down and checks nothing: a time before shown.from, or at shown.to or later, does not
    // give a usable column.
    int of(std::time_t when) const { return static_cast<int>((when - shown.from) / step); }
};

std::string clock_of(std::time_t when) {
    std::tm fields{};
    localtime_r(&when, &fields);
    return clock_minutes(fields);
}

// Where a booking's bar lies among the columns and whether it goes on past them.
struct bar {
    int first, last;
    bool before, after;
};

bar bar_of(const bed_booking& item, const columns& grid) {
    const std::time_t end = drawn_end(item);
    bar placed;
    placed.before = *item.start < grid.shown.from;
    placed.after = end > grid.shown.to;
    // A bar that began before the window is held at column 0.
    placed.first = grid.of(std::max(*item.start, grid.shown.from));
    // The end is not part of the booking, hence the second taken off. With steps of 60, a booking
    // from 0 to 120 covers columns 0 and 1, and one that starts at 120 begins in column 2. The max
    // keeps a booking without length at one column.
    placed.last = std::max(placed.first, grid.of(std::min(end, grid.shown.to) - 1));
    return placed;
}

// One row's cells, each a piece of text one column wide.
class row_cells {
public:
    explicit row_cells(int count) : cells_(static_cast<std::size_t>(count), " ") {}
    void set(int column, std::string_view piece) { cells_[static_cast<std::size_t>(column)] = piece; }
    std::string_view get(int column) const { return cells_[static_cast<std::size_t>(column)]; }
    void append_to(std::string& out) const {
        for (std::string_view piece : cells_) out += piece;
    }

private:
    // Views, not copies: the text behind each piece must outlive the row. Here the pieces are
    // literals or parts of labels, which keeps its strings until the end.
    std::vector<std::string_view> cells_;
};

// The line of text that puts each piece at its column, as far as it fits.
std::string placed_line(std::size_t indent, int width, const std::vector<std::pair<int, std::string>>& pieces) {
    std::string line(indent, ' ');
    std::size_t at = indent;
    for (const auto& [column, text] : pieces) {
        const std::size_t wanted = indent + static_cast<std::size_t>(std::max(column, 0));
        // Drops a piece that would run into the one before or past the width. The first test also
        // keeps wanted - at from wrapping below zero. After "12:00" at column 0 the next piece may
        // begin at column 6, not at 5.
        if (wanted < at || wanted + text_columns(text) > static_cast<std::size_t>(width)) continue;
        line.append(wanted - at, ' ');
        line += text;
        at = wanted + text_columns(text) + 1;
        line += ' ';
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

// The two texts on one line when they fit in width, else on two.
std::string one_or_two_lines(const std::string& first, const std::string& second, int width) {
    if (text_columns(first) + 2 + text_columns(second) <= static_cast<std::size_t>(width))
        return first + "  " + second + "\n";
    return first + "\n" + second + "\n";
}

}  // namespace

std::string timeline_text(const std::vector<bed_booking>& bookings, time_window window, std::time_t now, int width,
                          std::span<const node_drain> drains) {
    // Less than TIMELINE_MIN_WIDTH is raised to it, so the lines can be longer than the width
    // asked for.
    width = std::max(width, TIMELINE_MIN_WIDTH);
    if (window.to <= window.from) window.to = window.from + 1;
    const chart_rows chart = chart_rows_of(bookings);

    std::vector<std::string> hosts;
    hosts.reserve(chart.row_count());
    std::size_t host_width = 0;
    bool any_drained = false;
    for (const std::string& host : chart.hosts) {
        const bool drained = drain_of(host, drains) != nullptr;
        any_drained |= drained;
        // In front, where a name cut short keeps it.
        std::string shown = drained ? "!" : "";
        shown += escape_unprintable(host);
        hosts.push_back(std::move(shown));
        host_width = std::max(host_width, text_columns(hosts.back()));
    }
    // Names get at most a quarter of the width, but never less than 4 columns as the limit: at a
    // width of 80 they take up to 20, which leaves 80 - 20 - 1 = 59 columns for the chart.
    host_width = std::min(host_width, static_cast<std::size_t>(std::max(4, width / 4)));
    const int most = width - static_cast<int>(host_width) - 1;

    columns grid;
    grid.step = column_step(window, most);
    // Rounded up, so the last column may reach past the window: 3650 seconds at 60 a column give
    // 61 columns, and shown then spans 3660 seconds. From here on grid.shown, not window, is what
    // counts.
    grid.count = static_cast<int>((window.to - window.from + grid.step - 1) / grid.step);
    grid.shown = {window.from, window.from + static_cast<std::time_t>(grid.count * grid.step)};

    const std::size_t rows = chart.row_count();
    // Where each booking's bar lies, for those in the window.
    std::vector<bar> bars(bookings.size());
    std::vector<char> shown(bookings.size(), 0);
    for (std::size_t i = 0; i < bookings.size(); ++i) {
        if (!in_window(bookings[i], grid.shown)) continue;
        shown[i] = 1;
        bars[i] = bar_of(bookings[i], grid);
    }

    const bool now_shown = now >= grid.shown.from && now < grid.shown.to;
    const int now_column = now_shown ? grid.of(now) : -1;
    std::string out;

    std::vector<std::pair<int, std::string>> scale;
    // Asks for ticks six columns apart; placed_line drops the labels that still do not fit.
    for (const tick& mark : ticks(grid.shown, 6 * grid.step)) scale.emplace_back(grid.of(mark.when), mark.label);
    out += placed_line(host_width + 1, width, scale) + "\n";

    const std::string now_text = "now " + clock_of(now);
    std::string now_line(host_width + 1, ' ');
    if (now < grid.shown.from) {
        now_line += "< " + now_text;
    } else if (!now_shown) {
        // Padded so that the '>' stands in the last column: with 59 columns and "now 12:05", 48
        // spaces + 9 letters + 2 make 59.
        now_line.append(static_cast<std::size_t>(std::max(0, grid.count - static_cast<int>(now_text.size()) - 2)), ' ');
        now_line += now_text + " >";
    } else if (now_column + 2 + static_cast<int>(now_text.size()) <= grid.count) {
        now_line.append(static_cast<std::size_t>(now_column), ' ');
        now_line += "v " + now_text;
    } else {
        // No room to the right, so the text goes before the mark. For column 55 and 9 letters, 45
        // spaces, the text and a space put the 'v' at column 55.
        now_line.append(static_cast<std::size_t>(std::max(0, now_column - static_cast<int>(now_text.size()) - 1)), ' ');
        now_line += now_text + " v";
    }
    out += now_line + "\n";

    // Filled when a booking's label is first needed, then shared by the rows of all its hosts.
    std::vector<std::string> labels(bookings.size());
    span_counts booked(grid.count), clashing(grid.count);
    std::vector<int> starts(static_cast<std::size_t>(grid.count));
    for (std::size_t row = 0; row < rows; ++row) {
        booked.clear();
        clashing.clear();
        std::fill(starts.begin(), starts.end(), no_booking);
        bool goes_before = false, goes_after = false;
        for (std::size_t k = chart.row_first[row]; k < chart.row_first[row + 1]; ++k) {
            const auto i = static_cast<std::size_t>(chart.bookings[k]);
            if (!shown[i]) continue;
            const bar& placed = bars[i];
            booked.add(placed.first, placed.last);
            if (!bookings[i].clashes.empty()) clashing.add(placed.first, placed.last);
            goes_before |= placed.before;
            goes_after |= placed.after;
            int& first = starts[static_cast<std::size_t>(placed.first)];
            // Of several bookings that begin in one column the earliest gives the label, and on
            // equal starts the first one found.
            if (first == no_booking || *bookings[i].start < *bookings[static_cast<std::size_t>(first)].start)
                first = static_cast<int>(i);
        }
        booked.finish();
        clashing.finish();

        row_cells cells(grid.count);
        for (int column = 0; column < grid.count; ++column) {
            if (booked.at(column) == 0) {
                if (column == now_column) cells.set(column, ":");
            } else {
                // A column where only one clashing booking lies stays "=", as the overlap itself
                // is elsewhere.
                cells.set(column, clashing.at(column) >= 2 ? "#" : "=");
            }
        }
        if (goes_before) cells.set(0, "<");
        if (goes_after) cells.set(grid.count - 1, ">");
        // The last column is kept free of labels when it holds the '>'; likewise a label in column
        // 0 moves one to the right of the '<'.
        const int label_end = goes_after ? grid.count - 1 : grid.count;
        for (int column = 0; column < grid.count; ++column) {
            if (starts[static_cast<std::size_t>(column)] == no_booking) continue;
            const auto i = static_cast<std::size_t>(starts[static_cast<std::size_t>(column)]);
            if (labels[i].empty()) labels[i] = escape_unprintable(booking_label(bookings[i]));
            std::string_view label = labels[i];
            for (int at = column + (column == 0 && goes_before ? 1 : 0);
                 at <= bars[i].last && at < label_end && !label.empty(); ++at) {
                // A cell of bar keeps two labels apart.
                if (at + 1 < grid.count && starts[static_cast<std::size_t>(at) + 1] != no_booking) break;
                // Takes one whole character at a time, since a cell is one column wide but may
                // need several bytes. With bars starting at columns 3 and 7, the label "1234"
                // fills columns 3 to 5 and column 6 keeps its bar.
                const std::size_t piece = prefix_bytes(label, 1);
                cells.set(at, label.substr(0, piece));
                label.remove_prefix(piece);
            }
        }
        // Cut to host_width at most, so the padding below cannot wrap below zero. A drained host
        // keeps its mark, which stands at the front.
        const std::string name = fit_columns(hosts[row], host_width);
        out += name;
        out.append(host_width - text_columns(name) + 1, ' ');
        cells.append_to(out);
        while (!out.empty() && out.back() == ' ') out.pop_back();
        out += '\n';
    }
    if (rows == 0) out += "no booking names a host\n";

    out += "one column: " + step_text(grid.step) + "\n";
    out += one_or_two_lines("from " + local_zone_minutes(grid.shown.from), "to " + local_zone_minutes(grid.shown.to),
                            width);
    out += one_or_two_lines(any_drained ? "= booked  # clash  : now  ! drained" : "= booked  # clash  : now",
                            "< > goes on past the window", width);
    return out;
}

}  // namespace expdeployd
