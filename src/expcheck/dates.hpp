// Start dates and durations as expcheck explains them.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "expcheck/diagnostic.hpp"

namespace expcheck {

// "5400 seconds (1 h 30 min)".
std::string duration_text(std::int32_t seconds);

// What a reader of the description, at line, should know about how the
// daemon reads this start date at now: an error for a date it reads only in
// part or not at all, with the form to write and the start it takes instead;
// warnings for a rest it ignores, a day that does not exist, a start in
// summer time. Empty when the date is read as written.
std::vector<diagnostic> explain_date(const std::string& date, int line, std::time_t now);

// The error for a start that passed more than the settle time before now,
// when the daemon deploys the experiment at once; nothing otherwise.
std::optional<diagnostic> passed_start(std::time_t start, int line, std::time_t now);

}  // namespace expcheck
