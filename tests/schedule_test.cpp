/*
 * Checks how a description's duration and start date become numbers, and when a start counts as
 * reached. Duration texts run through one parameterised test that compares each with its seconds,
 * or with nullopt when the text gives no duration. The date tests share a fixture that switches
 * the process's time zone, since the same date text is another instant in another zone. Their
 * expected instants come mostly from timegm, which ignores TZ and so stays fixed while the zone
 * changes.
 */
#include "experiment/schedule.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "case_names.hpp"
#include "experiment/reader.hpp"
#include "fixture.hpp"

using namespace expdeployd;

namespace {

// Nullopt and 0 are different answers: "x:y" has two fields that read as 0, while ":::" has no
// field to read.
struct duration_case {
    const char* time;
    std::optional<std::int32_t> seconds;
};

class Duration : public ::testing::TestWithParam<duration_case> {};

TEST_P(Duration, IsHoursTimes3600PlusMinutesTimes60) {
    EXPECT_EQ(parse_duration(GetParam().time), GetParam().seconds) << GetParam().time;
}

// The names of the cases below, in their order.
const char* const duration_names[] = {
    "one_thirty", "forty_five_minutes", "one_digit_hours", "ninety_minutes", "seconds_ignored",
    "minus_one_hour", "leading_colons", "blanks_before_numbers", "letters", "hundred_hours",
    "largest_that_fits", "one_minute_too_many", "most_negative_that_fits", "hours_overflow", "empty",
    "only_colons", "no_colon", "no_minutes", "no_hours",
};

// Hours and minutes keep their own signs, so "-1:30" is -3600 + 1800 = -1800. 596523 hours and 14
// minutes make 2147482800 + 840 = 2147483640, just under the int32 limit of 2147483647; one minute
// more passes it. A new case needs its name at the same place in duration_names.
INSTANTIATE_TEST_SUITE_P(
    Schedule, Duration,
    ::testing::Values(duration_case{"01:30", 5400}, duration_case{"00:45", 2700},
                      duration_case{"2:05", 7500}, duration_case{"01:90", 9000},
                      duration_case{"1:30:45", 5400}, duration_case{"-1:30", -1800},
                      duration_case{"::1:30", 5400}, duration_case{" 1: 30", 5400},
                      duration_case{"x:y", 0}, duration_case{"100:00:00", 360000},
                      duration_case{"596523:14", 2147483640}, duration_case{"596523:15", std::nullopt},
                      duration_case{"-596523:-14", -2147483640}, duration_case{"99999999999:00", std::nullopt},
                      duration_case{"", std::nullopt}, duration_case{":::", std::nullopt},
                      duration_case{"130", std::nullopt}, duration_case{"1:", std::nullopt},
                      duration_case{":1", std::nullopt}),
    testing_support::case_names(duration_names));

TEST(Schedule, ProcessTimeGivesTheDurationOrZero) {
    EXPECT_EQ(process_time(*read_description("time: 01:30\n")), 5400);
    EXPECT_EQ(process_time(*read_description("name: x\n")), 0);
}

// Runs the test body in a fixed time zone and restores the previous one.
class InZone : public ::testing::Test {
protected:
    void use_zone(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
    }
    // tzset has to follow either branch, or the C library could go on using the test's zone.
    void TearDown() override {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    // Read while the fixture is built, before a test body can call use_zone. It is a copy because
    // setenv may overwrite the text getenv points to.
    std::optional<std::string> old_ =
        std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

std::time_t utc(int year, int month, int day, int hour, int minute) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    return timegm(&tm);
}

struct date_case {
    const char* date;
    std::time_t start;
};

TEST_F(InZone, StartTimeParsesAsFarAsTheTextFits) {
    use_zone("UTC");
    // Fields that could not be read stay zero: "2099" leaves day 0 of January, which normalises to
    // 2098-12-31, and an empty text gives day 0 of January 1900. A blank in place of the T loses
    // the hour and minute.
    const date_case cases[] = {
        {"2024-03-01T14:30", utc(2024, 3, 1, 14, 30)},
        {"2024-03-01T14:30:59 and more", utc(2024, 3, 1, 14, 30)},
        {"2024-03-01T14", utc(2024, 3, 1, 14, 0)},
        {"2024-03-01 14:30", utc(2024, 3, 1, 0, 0)},
        {"2099", utc(2098, 12, 31, 0, 0)},
        {"", utc(1899, 12, 31, 0, 0)},
        {"next tuesday", utc(1899, 12, 31, 0, 0)},
    };
    for (const date_case& c : cases) EXPECT_EQ(start_time(c.date), c.start) << c.date;
}

TEST_F(InZone, StartIsTheZonesStandardTimeAllYear) {
    use_zone("Europe/Paris");  // UTC+1, summer time UTC+2
    EXPECT_EQ(start_time("2024-01-15T10:00"), utc(2024, 1, 15, 9, 0));
    // 10:00 standard time is 11:00 summer time.
    EXPECT_EQ(start_time("2024-07-01T10:00"), utc(2024, 7, 1, 9, 0));
}

TEST_F(InZone, CheckDateAnnouncesOnceTheStartHasCome) {
    use_zone("UTC");
    const deployable exp = testing_support::deployable_of(
        "exp_id: 12\nname: blink test\ndate: 2024-03-01T14:30\ntime: 0:1\narch: x86\ndir: d\n");
    const std::time_t start = utc(2024, 3, 1, 14, 30);

    testing::internal::CaptureStdout();
    EXPECT_EQ(check_date(exp, start - 1), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // The start second itself already counts, and a later call announces again.
    for (std::time_t now : {start, start + 3600}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(check_date(exp, now), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Starting deployment of \"[12] blink test\" ...\n");
    }
}

TEST_F(InZone, FarStartsAnsweredEarlyAgreeWithTheFullConversion) {
    const std::time_t day = 24 * 3600;
    for (const char* date : {"2031-06-15T08:00", "2099", "2028-02-29T23:59", "2028-03-00T00:00",
                             "2400-12-31T23:59", "1969-12-31T23:59", "", "2031-01-01T00:00"}) {
        const deployable exp = testing_support::deployable_of(
            std::string("exp_id: 1\nname: n\ntime: 0:1\narch: x86\ndir: d\ndate: ") + date + "\n");
        // POSIX zone strings reverse the sign: "<+14>-14" is 14 hours ahead of UTC and "<-12>12"
        // is 12 hours behind.
        for (const char* zone : {"UTC", "<+14>-14", "<-12>12", "Europe/Paris", "America/Anchorage"}) {
            use_zone(zone);
            // Computed again in each zone, because the description stays the same while its
            // instant moves.
            const std::time_t start = start_time(exp.date());
            for (std::time_t ahead : {4 * day, 3 * day + 1, 3 * day, 2 * day, day, std::time_t{1}, std::time_t{0},
                                      std::time_t{-1}, -4 * day}) {
                testing::internal::CaptureStdout();
                EXPECT_EQ(check_date(exp, start - ahead), ahead > 0 ? 1 : 0) << date << " " << zone << " " << ahead;
                testing::internal::GetCapturedStdout();
            }
        }
    }
}

}  // namespace
