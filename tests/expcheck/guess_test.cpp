/*
 * Checks two helpers that guess at what a mistyped description meant: one reads loosely written
 * dates, the other decides whether an unknown key is a plain misspelling of a known one. Both
 * tests run a table of inputs through a single call and compare the result, printing the input on
 * a failure. No files or processes are involved.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expcheck/date_guess.hpp"
#include "expcheck/suggest.hpp"

namespace {

// What a date was meant to say, as the form to write it in; the words for a
// date that may be read two ways; the fault of one that names no moment.
TEST(expcheck_date_guess, ReadsDatesAsPeopleWriteThem) {
    struct row {
        const char* text;
        std::vector<std::string> forms;
        // Empty forms with an empty fault mean no guess at all, as for "tomorrow" or a date with a
        // UTC offset.
        std::string fault;
    } rows[] = {
        {"2027-03-01 14:30", {"2027-03-01T14:30"}, ""},
        {"2027-03-01t14:30", {"2027-03-01T14:30"}, ""},
        {"2027-03-01_14:30:45", {"2027-03-01T14:30"}, ""},
        {"2027/03/01 9.05", {"2027-03-01T09:05"}, ""},
        {"2027-03-01T14", {"2027-03-01T14:00"}, ""},
        {"2027-03-01 14h30", {"2027-03-01T14:30"}, ""},
        {" 2027-03-01\t14:30\r", {"2027-03-01T14:30"}, ""},
        {"01.03.2027 14:30", {"2027-03-01T14:30"}, ""},
        {"01-03-2027, 14:30", {"2027-03-01T14:30"}, ""},
        {"01/03/2027 14:30", {"2027-03-01T14:30", "2027-01-03T14:30"}, ""},
        {"03/03/2027 14:30", {"2027-03-03T14:30"}, ""},
        {"13/03/2027 14:30", {"2027-03-13T14:30"}, ""},
        {"03/13/2027 14:30", {"2027-03-13T14:30"}, ""},
        {"2027-03-01", {"2027-03-01T00:00"}, ""},
        {"2027-03-01T25:30", {}, "there is no hour 25"},
        {"2027-03-01T14:75", {}, "there is no minute 75"},
        {"2027-13-01T10:00", {}, "there is no month 13"},
        {"2027-02-29T10:00", {}, "February 2027 has no day 29"},
        {"2028-02-29T10:00", {"2028-02-29T10:00"}, ""},
        {"31/31/2027 10:00", {}, "there is no month 31"},
        {"01/03/27 14:30", {}, "the year has no four digits"},
        {"tomorrow", {}, ""},
        {"2027-03-01T14:30+01:00", {}, ""},
        {"2027-03/01 14:30", {}, ""},
        {"", {}, ""},
    };
    for (const row& r : rows) {
        const expcheck::date_guess guess = expcheck::guess_date(r.text);
        std::vector<std::string> forms;
        // The order of the readings counts, as the vectors are compared element by element:
        // 01/03/2027 must give 1 March before 3 January.
        for (const expcheck::meant_start& reading : guess.readings) forms.push_back(reading.form);
        EXPECT_EQ(forms, r.forms) << r.text;
        EXPECT_EQ(guess.fault, r.fault) << r.text;
    }
    const expcheck::date_guess two = expcheck::guess_date("01/03/2027 14:30");
    // Stops here on a wrong count, since the next lines index both readings.
    ASSERT_EQ(two.readings.size(), 2u);
    EXPECT_EQ(two.readings[0].in_words, "1 March 2027");
    EXPECT_EQ(two.readings[1].in_words, "3 January 2027");
    // The form alone cannot tell a missing time from midnight, as both end in T00:00; has_time
    // does.
    EXPECT_FALSE(expcheck::guess_date("2027-03-01").has_time);
    EXPECT_TRUE(expcheck::guess_date("2027-03-01T14").has_time);
}

// A key written another way is the key; a word one letter away may be a note.
TEST(expcheck_keys, PlainMissesAreCapitalsSeparatorsAndSwaps) {
    struct row {
        const char* key;
        const char* known;
        bool plain;
    } rows[] = {
        {"Date", "date", true},     {"NODES", "nodes", true},  {"exp-id", "exp_id", true},
        {"expid", "exp_id", true},  {"Exp ID", "exp_id", true}, {"ndoes", "nodes", true},
        {"nmae", "name", true},     {"arhc", "arch", true},    {"notes", "nodes", false},
        {"data", "date", false},    {"files", "file", false},  {"node", "nodes", false},
        {"sedon", "nodes", false},  {"ndose", "nodes", false},
    };
    // One swap of neighbours passes: "ndoes" is "nodes" with o and d exchanged. "ndose" needs a
    // second swap and "sedon" is the word reversed, so having the same letters is not enough.
    for (const row& r : rows) EXPECT_EQ(expcheck::plain_miss(r.key, r.known), r.plain) << r.key;
}

}  // namespace
