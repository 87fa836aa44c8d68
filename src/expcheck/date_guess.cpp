/*
 * Turns a date typed in a common form into the moments it can mean, or into the reason it means
 * none. One cursor consumes the text from left to right: three numbers around a separator, then an
 * optional time. The widths of the numbers settle which one is the year, the candidate orders are
 * tested against the calendar, and those that pass are formatted. Text of another shape comes back
 * with neither a reading nor a fault.
 */
#include "expcheck/date_guess.hpp"

#include <algorithm>
#include <ctime>
#include <optional>

#include "base/times.hpp"
#include "expcheck/text.hpp"

namespace expcheck {

namespace {

constexpr const char* month_names[12] = {"January", "February", "March",     "April",   "May",      "June",
                                         "July",    "August",   "September", "October", "November", "December"};

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// month must already lie in 1 to 12, since it indexes the table; fault_of tests it first.
int days_in(int year, int month) {
    static constexpr int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// Reads the text from its start, one piece at a time.
class cursor {
public:
    explicit cursor(std::string_view text) : text_(text) {}

    bool at_end() const { return text_.empty(); }

    // Up to four digits as a number, or nothing when no digit stands here.
    std::optional<int> number(std::size_t* width = nullptr) {
        std::size_t n = 0;
        while (n < text_.size() && n < 5 && text_[n] >= '0' && text_[n] <= '9') ++n;
        // A run of five or more digits yields nothing and consumes nothing, so 20270 is not read
        // as 2027 with a digit left over.
        if (n == 0 || n > 4) return std::nullopt;
        int value = 0;
        for (std::size_t i = 0; i < n; ++i) value = value * 10 + (text_[i] - '0');
        text_.remove_prefix(n);
        if (width) *width = n;
        return value;
    }

    // Takes one byte when it is one of bytes; answers it, or 0.
    char one_of(std::string_view bytes) {
        if (text_.empty() || bytes.find(text_.front()) == std::string_view::npos) return 0;
        const char c = text_.front();
        text_.remove_prefix(1);
        return c;
    }

    // Takes every byte from here on that is one of bytes; whether there was one.
    bool any_of(std::string_view bytes) {
        // find_first_not_of answers npos when all the remaining bytes match; the minimum turns
        // that into the rest of the text.
        const std::size_t n = std::min(text_.size(), text_.find_first_not_of(bytes));
        text_.remove_prefix(n);
        return n > 0;
    }

private:
    std::string_view text_;
};

struct fields {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
};

// Why the fields name no moment, or empty when they do.
std::string fault_of(const fields& f) {
    if (f.year < 1) return "there is no year 0";
    if (f.month < 1 || f.month > 12) return "there is no month " + std::to_string(f.month);
    if (f.day < 1 || f.day > days_in(f.year, f.month))
        return std::string(month_names[f.month - 1]) + " " + std::to_string(f.year) + " has no day " +
               std::to_string(f.day);
    if (f.hour > 23) return "there is no hour " + std::to_string(f.hour);
    if (f.minute > 59) return "there is no minute " + std::to_string(f.minute);
    return {};
}

meant_start reading_of(const fields& f) {
    std::tm tm{};
    tm.tm_year = f.year - 1900;
    tm.tm_mon = f.month - 1;
    tm.tm_mday = f.day;
    tm.tm_hour = f.hour;
    tm.tm_min = f.minute;
    return {expdeployd::civil_minutes(tm, 'T'),
            std::to_string(f.day) + " " + month_names[f.month - 1] + " " + std::to_string(f.year)};
}

}  // namespace

date_guess guess_date(std::string_view text) {
    cursor at(trim(text, " \t\r"));
    date_guess guess;
    std::size_t widths[3] = {};
    const auto a = at.number(&widths[0]);
    const char separator = a ? at.one_of("-/.") : 0;
    const auto b = separator ? at.number(&widths[1]) : std::nullopt;
    // The second separator has to repeat the first: 2027-03/01 gives no third number and so no
    // reading.
    const auto c = b && at.one_of(std::string_view(&separator, 1)) ? at.number(&widths[2]) : std::nullopt;
    if (!c) return guess;

    fields time;
    if (!at.at_end()) {
        if (!at.any_of(" \tTt_,")) return guess;
        // The hour may run to four digits, so 1430 is taken here and refused later, as an hour
        // that does not exist.
        const auto hour = at.number();
        if (!hour) return guess;
        time.hour = *hour;
        if (at.one_of(":.h")) {
            if (const auto minute = at.number()) {
                time.minute = *minute;
                // After a second colon the seconds have to be a number, but their value is
                // dropped: 14:30:15 reads as 14:30.
                if (at.one_of(":") && !at.number()) return guess;
            }
        }
        at.any_of(" \t");
        if (!at.at_end()) return guess;
    } else {
        guess.has_time = false;
    }

    std::vector<fields> candidates;
    const auto with = [&](int year, int month, int day) {
        fields f = time;
        f.year = year, f.month = month, f.day = day;
        candidates.push_back(f);
    };
    if (widths[0] == 4) {
        with(*a, *b, *c);
    } else if (widths[2] == 4) {
        with(*c, *b, *a);
        // 03/04/2027 gives 3 April and 4 March; 01/13/2027 keeps only 13 January, because month 13
        // is dropped below. Equal numbers such as 05/05/2027 would give the same date twice.
        if (separator == '/' && *a != *b) with(*c, *a, *b);
    } else {
        guess.fault = "the year has no four digits";
        return guess;
    }
    for (const fields& f : candidates)
        if (fault_of(f).empty()) guess.readings.push_back(reading_of(f));
    // The day-first order stands at the front, so 31/02/2027 is explained by February having no
    // day 31, not by a month 31.
    if (guess.readings.empty()) guess.fault = fault_of(candidates.front());
    return guess;
}

}  // namespace expcheck
