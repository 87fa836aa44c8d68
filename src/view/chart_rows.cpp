/*
 * Lays bookings out as a grid in which hosts are rows and a booking is a slice of row numbers.
 * chart_rows_of numbers hosts as they appear, renumbers them by key, then sorts and compacts the
 * slices in place. coverage counts overlaps from the ends of spans, so its cells hold counts only
 * after the last add and one finish. in_window tells whether a booking touches a time window.
 */
#include "view/chart_rows.hpp"

#include <algorithm>
#include <numeric>
#include <unordered_map>

namespace expdeployd {

chart_rows chart_rows_of(const std::vector<booking>& bookings) {
    chart_rows chart;
    std::unordered_map<std::string, int> row_of_key;
    std::vector<std::string> keys;
    chart.first.reserve(bookings.size() + 1);
    for (const booking& item : bookings) {
        chart.first.push_back(chart.rows.size());
        for (const std::string& host : item.hosts) {
            auto [found, added] = row_of_key.try_emplace(host_key(host), static_cast<int>(keys.size()));
            if (added) {
                keys.push_back(found->first);
                chart.hosts.push_back(host);
            }
            chart.rows.push_back(found->second);
        }
    }
    chart.first.push_back(chart.rows.size());

    // Rows were numbered as their hosts came; number them in key order.
    std::vector<int> order(keys.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int a, int b) { return keys[a] < keys[b]; });
    std::vector<int> rank(keys.size());
    std::vector<std::string> hosts(keys.size());
    for (std::size_t place = 0; place < order.size(); ++place) {
        // rank is the inverse of order: hosts arriving as b, a give order {1, 0}, so old row 0 (b)
        // becomes row 1 and old row 1 (a) becomes row 0.
        rank[order[place]] = static_cast<int>(place);
        hosts[place] = std::move(chart.hosts[order[place]]);
    }
    chart.hosts = std::move(hosts);

    // A booking that names a host twice is on its row once.
    std::size_t kept = 0;
    for (std::size_t i = 0; i + 1 < chart.first.size(); ++i) {
        const auto begin = chart.rows.begin() + static_cast<std::ptrdiff_t>(chart.first[i]);
        const auto end = chart.rows.begin() + static_cast<std::ptrdiff_t>(chart.first[i + 1]);
        for (auto at = begin; at != end; ++at) *at = rank[*at];
        std::sort(begin, end);
        const auto unique_end = std::unique(begin, end);
        // Written only after both old bounds were read; first[i + 1] must keep its old offset
        // until the next round has used it.
        chart.first[i] = kept;
        kept = static_cast<std::size_t>(std::copy(begin, unique_end, chart.rows.begin() + static_cast<std::ptrdiff_t>(kept)) -
                                        chart.rows.begin());
    }
    chart.first.back() = kept;
    chart.rows.resize(kept);
    return chart;
}

coverage::coverage(std::size_t rows, int columns)
    : stride_(static_cast<std::size_t>(columns) + 1), counts_(rows * stride_, 0) {}

void coverage::add(std::size_t row, int first, int last) {
    // With 5 columns, a span from 1 to 3 puts +1 at 1 and -1 at 4, which finish sums to 0 1 1 1 0
    // 0. The extra sixth column takes the -1 of a span that reaches the right edge; without it
    // that would land in the next row.
    counts_[row * stride_ + static_cast<std::size_t>(first)] += 1;
    counts_[row * stride_ + static_cast<std::size_t>(last) + 1] -= 1;
}

void coverage::finish() {
    for (std::size_t row = 0; row * stride_ < counts_.size(); ++row) {
        int running = 0;
        for (std::size_t column = 0; column < stride_; ++column) {
            running += counts_[row * stride_ + column];
            counts_[row * stride_ + column] = running;
        }
    }
}

bool in_window(const booking& item, time_window window) {
    if (!item.start || !item.booked_end) return false;
    // A booking of no length still takes the moment it starts.
    const std::time_t end = std::max(*item.booked_end, *item.start + 1);
    // Both ranges are half-open: a booking that starts at window.to or ends at window.from is
    // outside.
    return *item.start < window.to && end > window.from;
}

}  // namespace expdeployd
