/*
 * Checks that the fake clock moves its steady and Unix readings together and clamps negative
 * times, and that the system clock is plausible.
 */
#include "crvn/platform/clock.h"

#include <gtest/gtest.h>

namespace crvn::platform {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, MovesBothClocksTogetherOnlyWhenAdvanced) {
    FakeClock clock(1000);
    const auto steady = clock.now_steady();
    EXPECT_EQ(clock.now_unix_seconds(), 1000u);
    clock.advance(2500ms);
    EXPECT_EQ(clock.now_steady() - steady, 2500ms);
    // 1000 s plus 2.5 s is 1002.5 s; the Unix reading drops the fraction.
    EXPECT_EQ(clock.now_unix_seconds(), 1002u);
}

TEST(FakeClock, TimeBefore1970ReadsAsZero) {
    FakeClock clock;
    clock.set_unix_seconds(-5);
    EXPECT_EQ(clock.now_unix_seconds(), 0u);
}

TEST(SystemClock, ReadsPresentTime) {
    // 2023-01-01: any machine running this is later.
    EXPECT_GT(system_clock().now_unix_seconds(), 1'672'531'200u);
}

}  // namespace
}  // namespace crvn::platform
