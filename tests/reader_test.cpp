#include <gtest/gtest.h>
#include "experiment/reader.hpp"
TEST(Smoke, Reads) { auto e = expdeployd::read_description("exp_id: 12\n"); EXPECT_EQ(*e->exp_id, 12); }
