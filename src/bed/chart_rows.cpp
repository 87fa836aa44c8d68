#include "bed/chart_rows.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <unordered_map>

namespace expdeployd {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Rows by the exact bytes of a host: open addressing over a table twice the
// size of what it holds, as every booking's every host is looked up here.
class spelling_index {
public:
    static constexpr int none = -1;

    // The row of host, or none.
    int find(std::string_view host) const {
        if (slots_.empty()) return none;
        const std::size_t sum = hash(host);
        for (std::size_t at = sum & mask_;; at = (at + 1) & mask_) {
            const slot& here = slots_[at];
            if (here.row == none) return none;
            if (here.sum == sum && here.host == host) return here.row;
        }
    }
    // Files host under row; host must not be there yet, and must outlive the index.
    void add(std::string_view host, int row) {
        if (2 * (count_ + 1) > slots_.size()) grow();
        const std::size_t sum = hash(host);
        std::size_t at = sum & mask_;
        while (slots_[at].row != none) at = (at + 1) & mask_;
        slots_[at] = {host, sum, row};
        ++count_;
    }

private:
    struct slot {
        std::string_view host;
        std::size_t sum = 0;  // its hash, compared before its bytes
        int row = none;
    };

    // FNV-1a: host names are short.
    static std::size_t hash(std::string_view bytes) {
        std::uint64_t value = 14695981039346656037ull;
        for (char c : bytes) value = (value ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        return static_cast<std::size_t>(value ^ (value >> 29));
    }
    void grow() {
        std::vector<slot> old = std::move(slots_);
        slots_.assign(std::max<std::size_t>(64, 2 * old.size()), slot{});
        mask_ = slots_.size() - 1;
        count_ = 0;
        for (const slot& item : old)
            if (item.row != none) add(item.host, item.row);
    }

    std::vector<slot> slots_;
    std::size_t mask_ = 0;
    std::size_t count_ = 0;
};

}  // namespace

bool natural_less(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (is_digit(a[i]) && is_digit(b[j])) {
            while (i < a.size() && a[i] == '0') ++i;
            while (j < b.size() && b[j] == '0') ++j;
            std::size_t end_a = i, end_b = j;
            while (end_a < a.size() && is_digit(a[end_a])) ++end_a;
            while (end_b < b.size() && is_digit(b[end_b])) ++end_b;
            if (end_a - i != end_b - j) return end_a - i < end_b - j;
            const int order = a.substr(i, end_a - i).compare(b.substr(j, end_b - j));
            if (order != 0) return order < 0;
            i = end_a, j = end_b;
        } else {
            if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
            ++i, ++j;
        }
    }
    if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
    // The same numbers written with other leading zeros: any fixed order will do.
    return a < b;
}

chart_rows chart_rows_of(const std::vector<bed_booking>& bookings) {
    chart_rows chart;
    // Most hosts come back in the spelling they came in first: those are
    // found by their bytes without normalising them again.
    spelling_index row_of_spelling;
    std::unordered_map<std::string, int> row_of_key;
    chart.first.reserve(bookings.size() + 1);
    for (const bed_booking& item : bookings) {
        chart.first.push_back(chart.rows.size());
        for (const std::string& host : item.hosts) {
            int row = row_of_spelling.find(host);
            if (row == spelling_index::none) {
                auto [found, added] = row_of_key.try_emplace(host_key(host), static_cast<int>(chart.keys.size()));
                if (added) {
                    chart.keys.push_back(found->first);
                    chart.hosts.push_back(host);
                }
                row = found->second;
                row_of_spelling.add(host, row);
            }
            chart.rows.push_back(row);
        }
    }
    chart.first.push_back(chart.rows.size());

    // Rows were numbered as their hosts came; number them in key order.
    const std::size_t count = chart.keys.size();
    std::vector<int> order(count);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        return natural_less(chart.keys[static_cast<std::size_t>(a)], chart.keys[static_cast<std::size_t>(b)]);
    });
    std::vector<int> rank(count);
    std::vector<std::string> hosts(count), keys(count);
    for (std::size_t place = 0; place < count; ++place) {
        const auto was = static_cast<std::size_t>(order[place]);
        rank[was] = static_cast<int>(place);
        hosts[place] = std::move(chart.hosts[was]);
        keys[place] = std::move(chart.keys[was]);
    }
    chart.hosts = std::move(hosts);
    chart.keys = std::move(keys);

    // A booking that names a host twice is on its row once.
    std::size_t kept = 0;
    for (std::size_t i = 0; i + 1 < chart.first.size(); ++i) {
        const auto begin = chart.rows.begin() + static_cast<std::ptrdiff_t>(chart.first[i]);
        const auto end = chart.rows.begin() + static_cast<std::ptrdiff_t>(chart.first[i + 1]);
        for (auto at = begin; at != end; ++at) *at = rank[static_cast<std::size_t>(*at)];
        std::sort(begin, end);
        const auto unique_end = std::unique(begin, end);
        chart.first[i] = kept;
        kept = static_cast<std::size_t>(
            std::copy(begin, unique_end, chart.rows.begin() + static_cast<std::ptrdiff_t>(kept)) - chart.rows.begin());
    }
    chart.first.back() = kept;
    chart.rows.resize(kept);

    // The same pairs by row, bookings in their order.
    chart.row_first.assign(count + 1, 0);
    for (int row : chart.rows) ++chart.row_first[static_cast<std::size_t>(row) + 1];
    std::partial_sum(chart.row_first.begin(), chart.row_first.end(), chart.row_first.begin());
    chart.bookings.resize(chart.rows.size());
    std::vector<std::size_t> next(chart.row_first.begin(), chart.row_first.end() - 1);
    for (std::size_t i = 0; i + 1 < chart.first.size(); ++i)
        for (std::size_t k = chart.first[i]; k < chart.first[i + 1]; ++k)
            chart.bookings[next[static_cast<std::size_t>(chart.rows[k])]++] = static_cast<int>(i);
    return chart;
}

bool in_window(const bed_booking& item, time_window window) {
    if (!item.start || !item.booked_end) return false;
    return *item.start < window.to && drawn_end(item) > window.from;
}

}  // namespace expdeployd
