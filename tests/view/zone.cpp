// Every views test reads times in UTC, whatever the machine's zone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

class utc_zone : public ::testing::Environment {
public:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

::testing::Environment* const zone = ::testing::AddGlobalTestEnvironment(new utc_zone);

}  // namespace
