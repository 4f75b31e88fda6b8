#include "engine/Song.h"
#include <gtest/gtest.h>
TEST(Smoke, Builds) { vx27::Song s; EXPECT_EQ(s.patternCount, 1); }
