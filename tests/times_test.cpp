/*
 * Checks how times and spans are written as text, in local zones, in UTC and from bare calendar
 * fields. Local results depend on TZ, which the whole process shares, so the tests that change it
 * put it back afterwards. A change of TZ is followed by tzset, which makes the C library read it
 * again.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/times.hpp"

namespace {

class local_zone : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // The text is copied because setenv may invalidate the pointer that getenv returned.
        if (tz != nullptr) saved_ = tz;
        // Tells an unset TZ from an empty one, which saved_ alone could not, so that TearDown
        // restores the right one.
        had_ = tz != nullptr;
        setenv("TZ", "Europe/Paris", 1);
        tzset();
    }
    void TearDown() override {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string saved_;
    bool had_ = false;
};

// Turns plain calendar numbers into what std::tm counts: years from 1900 and months from 0, so
// March 2030 becomes 130 and 2.
std::tm fields(int year, int month, int day, int hour, int minute) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    return tm;
}

TEST_F(local_zone, LocalTimesNameTheZone) {
    std::tm winter = fields(2030, 3, 1, 14, 30);
    winter.tm_isdst = 0;
    EXPECT_EQ(expdeployd::local_zone_minutes(std::mktime(&winter)), "2030-03-01 14:30 CET");
    std::tm summer = fields(2030, 7, 1, 10, 0);
    // With -1, mktime works out summer time itself; with 0 it would take 10:00 as standard time,
    // which is 11:00 CEST.
    summer.tm_isdst = -1;
    EXPECT_EQ(expdeployd::local_zone_minutes(std::mktime(&summer)), "2030-07-01 10:00 CEST");
    EXPECT_EQ(expdeployd::local_minutes(std::mktime(&summer)), "2030-07-01 10:00 +0200");
    // The year 9 must be padded to four digits. The zone's name that far back is left unchecked.
    std::tm early = fields(9, 12, 31, 0, 0);
    early.tm_isdst = 0;
    EXPECT_TRUE(expdeployd::local_zone_minutes(std::mktime(&early)).starts_with("0009-12-31 00:00 "));
}

TEST(times, CalendarFieldsAndClock) {
    EXPECT_EQ(expdeployd::civil_minutes(fields(2027, 3, 1, 14, 30), 'T'), "2027-03-01T14:30");
    EXPECT_EQ(expdeployd::civil_minutes(fields(2027, 3, 1, 9, 5), ' '), "2027-03-01 09:05");
    EXPECT_EQ(expdeployd::civil_minutes(fields(9, 1, 2, 0, 0), 'T'), "0009-01-02T00:00");
    EXPECT_EQ(expdeployd::clock_minutes(fields(2027, 3, 1, 9, 5)), "09:05");
}

TEST(times, SpansInDaysHoursAndMinutes) {
    // From a minute up, left-over seconds are dropped towards zero, so 90 gives 1 min and -90
    // gives -1 min. 94500 is 86400 + 7200 + 900: one day, two hours and 15 minutes.
    const std::pair<long long, const char*> rows[] = {
        {0, "0 s"},          {59, "59 s"},
        {60, "1 min"},       {90, "1 min"},
        {3600, "1 h 0 min"}, {5400, "1 h 30 min"},
        {86400, "1 d 0 h 0 min"}, {94500, "1 d 2 h 15 min"},
        {-90, "-1 min"},
    };
    for (const auto& [seconds, text] : rows) EXPECT_EQ(expdeployd::span_text(seconds), text) << seconds;
    EXPECT_EQ(expdeployd::utc_stamp(0), "1970-01-01T00:00:00Z");
}

TEST(ZoneMinutesMemo, GivesWhatLocalZoneMinutesGives) {
    // Paris across its change to summer time, Kolkata's half hour, Lord
    // Howe's clock that moves by half an hour, and a zone's local mean time
    // of 1900, which is no whole quarter hour.
    struct zone_case {
        const char* zone;
        std::time_t from;
    };
    // The first row starts two hours before Paris changes its clock at 01:00 UTC on 2024-03-31, so
    // the four hours tried below lie on both sides of the change.
    const zone_case cases[] = {{"Europe/Paris", 1711846800 - 7200},
                               {"Asia/Kolkata", 1709251200},
                               {"Australia/Lord_Howe", 1712412000 - 7200},
                               {"Europe/Paris", -2208988800}};
    const char* saved = std::getenv("TZ");
    const std::string old = saved != nullptr ? saved : "";
    for (const zone_case& item : cases) {
        SCOPED_TRACE(item.zone);
        setenv("TZ", item.zone, 1);
        tzset();
        // A new memo for each zone, so that nothing it kept under one TZ can answer for the next.
        expdeployd::zone_minutes_memo memo;
        // 97 seconds shares no factor with 60, so the samples fall on shifting seconds of the
        // minute. One memo serves the whole run, which also tests what it keeps between calls.
        for (std::time_t when = item.from; when < item.from + 4 * 3600; when += 97)
            ASSERT_EQ(memo.text(when), expdeployd::local_zone_minutes(when)) << when;
    }
    if (saved != nullptr) {
        setenv("TZ", old.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

}  // namespace
