// The start gate, in several time zones given as POSIX TZ rules (no zone
// database needed). Dates built from the input must come out as the zone's
// standard time all year round; any bytes must give a start time that
// check_date compares with the clock as written (equal counts as come).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "experiment/deployable.hpp"
#include "experiment/schedule.hpp"

namespace {

struct zone {
    const char* rule;
    long standard_offset;  // seconds east of UTC outside summer time
};

constexpr zone zones[] = {
    {"UTC0", 0},
    {"CET-1CEST,M3.5.0,M10.5.0/3", 3600},
    {"EST5EDT,M3.2.0,M11.1.0", -5 * 3600},
    {"<+0530>-5:30", 5 * 3600 + 1800},
    {"NZST-12NZDT,M9.5.0,M4.1.0/3", 12 * 3600},
};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz_start_time: %s\n", what.c_str());
    std::abort();
}

// The date the input spells, cut after one of its fields; the start it must
// give is that of a broken-down time holding only the fields before the cut.
void check_built_date(const zone& z, const std::uint8_t* data, std::size_t size) {
    if (size < 7) return;
    std::tm fields{};
    fields.tm_year = 1900 + (data[0] | data[1] << 8) % 301 - 1900;
    const int month = data[2] % 12, day = 1 + data[3] % 28, hour = data[4] % 24, minute = data[5] % 60;
    const int cut = data[6] % 5;  // 0: year only ... 4: all fields
    char text[64];
    static const char* const formats[] = {"%04d", "%04d-%02d", "%04d-%02d-%02d", "%04d-%02d-%02dT%02d",
                                          "%04d-%02d-%02dT%02d:%02d"};
    std::snprintf(text, sizeof text, formats[cut], fields.tm_year + 1900, month + 1, day, hour, minute);
    if (cut >= 1) fields.tm_mon = month;
    if (cut >= 2) fields.tm_mday = day;
    if (cut >= 3) fields.tm_hour = hour;
    if (cut >= 4) fields.tm_min = minute;
    std::string date = text;
    // Whatever follows the minutes is ignored.
    if (cut == 4) date.append(reinterpret_cast<const char*>(data + 7), size - 7);
    const std::time_t expected = timegm(&fields) - z.standard_offset;
    const std::time_t got = expdeployd::start_time(date);
    if (got != expected)
        fail(std::string("TZ=") + z.rule + " date \"" + text + "\": got " + std::to_string(got) +
             ", expected " + std::to_string(expected));
}

// check_date answers 1 exactly when the start lies after now.
void check_gate(const std::string& date) {
    const std::time_t start = expdeployd::start_time(date);
    if (start == static_cast<std::time_t>(-1)) return;  // not representable: mktime's error value
    auto record = expdeployd::new_exp();
    record->exp_id = 1;
    record->name = "gate";
    record->date = date;
    record->time = "0:1";
    record->arch = "x86";
    record->dir = "d";
    const expdeployd::vetted_exp vetted = expdeployd::vet_exp(std::move(record));
    // A date holding a zero byte is refused before the gate ever sees it.
    const auto* exp = std::get_if<expdeployd::deployable>(&vetted);
    if (exp == nullptr) return;
    if (expdeployd::check_date(*exp, start) != 0) fail("start equal to now not due: " + date);
    if (expdeployd::check_date(*exp, start - 1) != 1) fail("start after now is due: " + date);
    if (expdeployd::check_date(*exp, start + 1) != 0) fail("start before now not due: " + date);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The start message goes to standard output; keep it out of the fuzzer's log.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const zone& z = zones[data[0] % (sizeof zones / sizeof zones[0])];
    setenv("TZ", z.rule, 1);
    tzset();
    check_built_date(z, data + 1, size - 1);
    check_gate(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    return 0;
}
