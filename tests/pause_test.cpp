/*
 * Runs scan_pause on two fake sleeps that return at once, so the tests take no real time. One
 * stands for sleeping until an end time, the other for sleeping a given span; both return 0 or an
 * errno value. The globals script the answers and record the calls.
 */
#include "daemon/pause.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

using namespace expdeployd;

namespace {

// What the stand-in sleeps were asked, and what they answer.
int until_calls = 0;
std::vector<int> until_answers;  // one per call; the last one repeats
std::vector<timespec> during_asked;
int during_interruptions = 0;

int fake_until(const timespec&) {
    // The list must not be empty, or size() - 1 would wrap around.
    const int answer = until_answers[std::min<std::size_t>(until_calls, until_answers.size() - 1)];
    ++until_calls;
    return answer;
}

int fake_during(timespec& left) {
    during_asked.push_back(left);
    if (during_interruptions > 0) {
        --during_interruptions;
        // Leaves half the span, so a resumed sleep that ignored the remainder would show.
        left.tv_sec /= 2;
        return EINTR;
    }
    return 0;
}

class Pause : public testing::Test {
protected:
    // until_answers is not reset here; each test sets it before waiting.
    void SetUp() override {
        until_calls = 0;
        during_asked.clear();
        during_interruptions = 0;
    }
    scan_pause pause{sleep_calls{fake_until, fake_during}};
};

TEST_F(Pause, SleepsToTheEndTimeAgainAfterEachSignal) {
    until_answers = {EINTR, EINTR, 0};
    testing::internal::CaptureStderr();
    pause.wait(10);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(until_calls, 3);
    EXPECT_TRUE(during_asked.empty());
}

TEST_F(Pause, AFailingSleepFallsBackToTheTimeLeftAndIsReportedOnce) {
    until_answers = {EINTR, EINVAL};
    during_interruptions = 1;
    testing::internal::CaptureStderr();
    pause.wait(10);
    ASSERT_EQ(until_calls, 2) << "a failed sleep is not tried again in a loop";
    ASSERT_EQ(during_asked.size(), 2u) << "the relative sleep resumes after a signal";
    // Part of the first second may have passed since the end time was fixed, leaving 9 whole
    // seconds.
    EXPECT_TRUE(during_asked[0].tv_sec == 9 || during_asked[0].tv_sec == 10) << during_asked[0].tv_sec;
    EXPECT_EQ(during_asked[1].tv_sec, during_asked[0].tv_sec / 2) << "with what the signal left";

    until_answers = {EINVAL};
    pause.wait(10);
    EXPECT_EQ(during_asked.size(), 3u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "expdeployd: cannot sleep until the next scan: Invalid argument; sleeping for the time left "
              "instead\n");
}

}  // namespace
