// The rows of a chart of the bed, one per host, and what covers their cells.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "bed/chart_booking.hpp"

namespace expdeployd {

// The hosts that the bookings book, one row each, in the natural order of
// their host_key (node2 before node10); for each booking the rows it is
// on, and for each row the bookings on it.
struct chart_rows {
    std::vector<std::string> hosts;      // each row's host, as first written
    std::vector<std::string> keys;       // each row's host_key
    std::vector<int> rows;               // every booking's rows, ascending, one booking after the other
    std::vector<std::size_t> first;      // booking i's rows: rows[first[i]] up to rows[first[i + 1]]
    std::vector<int> bookings;           // every row's bookings, ascending, one row after the other
    std::vector<std::size_t> row_first;  // row r's bookings: bookings[row_first[r]] up to bookings[row_first[r + 1]]

    std::size_t row_count() const { return hosts.size(); }
};

// A row for every host that any of the bookings books.
chart_rows chart_rows_of(const std::vector<bed_booking>& bookings);

// True when a sorts before b with the runs of digits in both compared as numbers.
bool natural_less(std::string_view a, std::string_view b);

// How many bookings cover each cell of one row, counted from spans added
// one by one.
class span_counts {
public:
    explicit span_counts(int columns) : counts_(static_cast<std::size_t>(columns) + 1, 0) {}

    // Starts a new row: no span.
    void clear() { std::fill(counts_.begin(), counts_.end(), 0); }
    // Counts one more booking over the columns first to last, both included.
    void add(int first, int last) {
        counts_[static_cast<std::size_t>(first)] += 1;
        counts_[static_cast<std::size_t>(last) + 1] -= 1;
    }
    // Turns the added spans into counts; call it once a row, after the last add.
    void finish() {
        for (std::size_t column = 1; column < counts_.size(); ++column) counts_[column] += counts_[column - 1];
    }
    // The count of a cell, once finished.
    int at(int column) const { return counts_[static_cast<std::size_t>(column)]; }

private:
    std::vector<int> counts_;
};

// True when a booking has a start and a booked end and books some of the window.
bool in_window(const bed_booking& item, time_window window);

}  // namespace expdeployd
