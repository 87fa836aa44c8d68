// The rows of a chart of the bed, one per host, and what covers their cells.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "view/booking.hpp"

namespace expdeployd {

// The hosts that the bookings book, one row each, in the order of their
// host_key; and for each booking the rows it is on.
struct chart_rows {
    std::vector<std::string> hosts;  // each row's host, as first written
    std::vector<int> rows;           // every booking's rows, in row order, one after the other
    std::vector<std::size_t> first;  // booking i's rows: rows[first[i]] to rows[first[i + 1]]

    std::size_t row_count() const { return hosts.size(); }
};

// A row for every host that any of the bookings books.
chart_rows chart_rows_of(const std::vector<booking>& bookings);

// How many bookings cover each cell of a grid of rows by columns, counted
// from spans added one by one.
class coverage {
public:
    coverage(std::size_t rows, int columns);

    // Counts one more booking on row over the columns first to last, both included.
    void add(std::size_t row, int first, int last);
    // Turns the added spans into counts; call it once, after the last add.
    void finish();
    // The count of a cell, once finished.
    int at(std::size_t row, int column) const { return counts_[row * stride_ + static_cast<std::size_t>(column)]; }

private:
    std::size_t stride_;
    std::vector<int> counts_;
};

// True when a booking has a start and a booked end and books some of the window.
bool in_window(const booking& item, time_window window);

}  // namespace expdeployd
