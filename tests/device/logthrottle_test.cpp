// Log lines said once a period with a count of those held back.
#include "Common/LogThrottle.h"

#include <gtest/gtest.h>

TEST(LogThrottle, SaysTheFirstThenOnceAPeriodWithTheCountHeldBack) {
  struct Step {
    int64_t now_ms;
    bool said;
    uint64_t unsaid;  // when said
  } steps[] = {
      {1000, true, 0},   // the first is said at once
      {1001, false, 0},  // within the period: held back
      {5000, false, 0},
      {10999, false, 0},
      {11000, true, 3},  // a period after the last one said, with the three held back
      {11000, false, 0},
      {30000, true, 1},
      {40000, true, 0},  // nothing held back in between
  };
  LogThrottle throttle(10000);
  for (const Step& step : steps) {
    uint64_t unsaid = 99;
    EXPECT_EQ(throttle.Take(step.now_ms, &unsaid), step.said) << step.now_ms;
    if (step.said) EXPECT_EQ(unsaid, step.unsaid) << step.now_ms;
  }
  EXPECT_EQ(throttle.Take(40001, nullptr), false);
  uint64_t unsaid = 99;
  EXPECT_TRUE(throttle.Take(50000, &unsaid));
  EXPECT_EQ(unsaid, 1u);  // the one held back with no place to say it
  EXPECT_TRUE(throttle.Take(60000, &unsaid));
  EXPECT_EQ(unsaid, 0u);
}

// A line that must not wait is said at once with what was held back, and the
// period starts again from it.
TEST(LogThrottle, TakeNowSaysAtOnceWithTheCountHeldBack) {
  LogThrottle throttle(600000);
  uint64_t unsaid = 99;
  EXPECT_TRUE(throttle.Take(&unsaid));
  EXPECT_FALSE(throttle.Take(&unsaid));
  EXPECT_FALSE(throttle.Take(&unsaid));
  EXPECT_EQ(throttle.TakeNow(), 2u);
  EXPECT_FALSE(throttle.Take(&unsaid));
  EXPECT_EQ(throttle.TakeNow(), 1u);
  EXPECT_EQ(throttle.TakeNow(), 0u);
}

// Every site takes the period given to all, those made later too; starting
// afresh forgets what each said and held back, at the shipped period again.
TEST(LogThrottle, SitesShareOnePeriodAndStartAfresh) {
  LogThrottleSite before;
  LogThrottleSite::SetPeriodOfAll(0);
  LogThrottleSite after;
  uint64_t unsaid = 99;
  for (LogThrottleSite* site : {&before, &after}) {
    EXPECT_TRUE(site->Take(1000, &unsaid));
    EXPECT_TRUE(site->Take(1000, &unsaid));  // no period: every one is said
    EXPECT_EQ(unsaid, 0u);
  }
  LogThrottleSite::SetPeriodOfAll(100);
  EXPECT_FALSE(before.Take(1050, &unsaid));
  LogThrottleSite::ResetAll();
  EXPECT_TRUE(before.Take(1060, &unsaid));  // forgotten: said at once, nothing held back
  EXPECT_EQ(unsaid, 0u);
  EXPECT_FALSE(before.Take(1060 + LogThrottle::kDefaultPeriodMs - 1, &unsaid));
  EXPECT_TRUE(before.Take(1060 + LogThrottle::kDefaultPeriodMs, &unsaid));
  EXPECT_EQ(unsaid, 1u);
}
