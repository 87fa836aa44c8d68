// What a start date that is not written YYYY-MM-DDTHH:MM was meant to say.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace expcheck {

// One reading of a date: as the daemon wants it written, and in words.
struct meant_start {
    std::string form;      // "2027-03-01T14:30"
    std::string in_words;  // "1 March 2027"
};

struct date_guess {
    // One reading, two when day and month could be either, none when the
    // text is no date written in a common way or names a field that does
    // not exist.
    std::vector<meant_start> readings;
    std::string fault;     // with no reading: the field that does not exist ("there is no hour 25"), if any
    bool has_time = true;  // false: a date alone, read as 00:00
};

// Reads text as a person would write a date and time: year, month and day
// with '-', '/' or '.' between them, the year first or last (day first after
// it, except that "A/B/YYYY" may be either), then a time "HH:MM", "HH.MM",
// "HHhMM", "HH:MM:SS" or an hour alone after a blank, 'T', '_' or ','.
date_guess guess_date(std::string_view text);

}  // namespace expcheck
