// The SDK clock, time zones, summer time, broken-down times, HTTP dates and
// random numbers.
#include "orvi_adapter/utilities/uni_time.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/utilities/uni_system.h"
#include "sdk_test_env.h"

namespace {

const uint32_t kBase = 1700000000;   // 2023-11-14 22:13:20 UTC

class UniTimeTest : public ::testing::Test {
 protected:
  // uni_time_reset clears what earlier cases set, so each case starts unsynced and without a zone.
  void SetUp() override {
    sdktest::EnsureBase();
    ASSERT_EQ(0, uni_time_init());
    uni_time_reset();
  }
};

// A new server time at most 5 seconds behind the current one is ignored. One 6 or more seconds
// behind, or any time ahead, is taken.
TEST_F(UniTimeTest, ServerTimeWithinFiveSecondsBehindIsIgnored) {
  struct Case {
    int64_t delta;   // new value relative to the current time
    bool taken;
  } cases[] = {{-3, false}, {-5, false}, {-6, true}, {1, true}, {100, true}, {-1000, true}};
  for (const auto& c : cases) {
    // Each case starts from kBase; one second of slack allows for the clock ticking between calls.
    uni_set_posix_time(kBase, 0);
    uint32_t now = uni_get_posix_time();
    ASSERT_GE(now, kBase);
    ASSERT_LE(now, kBase + 1);
    uni_set_posix_time(static_cast<uint32_t>(now + c.delta), 0);
    uint32_t after = uni_get_posix_time();
    if (c.taken) {
      EXPECT_GE(after, now + c.delta) << c.delta;
      EXPECT_LE(after, now + c.delta + 1) << c.delta;
    } else {
      // An ignored value leaves the clock running on, so only the lower bound is checked.
      EXPECT_GE(after, now) << c.delta;
    }
  }
}

TEST_F(UniTimeTest, ClockAdvancesWithTheMonotonicCounter) {
  uni_set_posix_time(kBase, 0);
  uint64_t ms = uni_get_posix_time_ms();
  // Milliseconds follow the seconds just set: within 2000 ms of kBase * 1000.
  EXPECT_GE(ms, static_cast<uint64_t>(kBase) * 1000);
  EXPECT_LT(ms, static_cast<uint64_t>(kBase) * 1000 + 2000);
  uint64_t later = uni_get_posix_time_ms();
  EXPECT_GE(later, ms);
  uint32_t sec = 0, msec = 0;
  EXPECT_EQ(0, uni_get_system_time(&sec, &msec));
  EXPECT_LT(msec, 1000u);
  // uni_get_system_time reports monotonic time, not the POSIX time set above, and it accepts null
  // outputs.
  EXPECT_EQ(uni_get_mono_ms() / 1000, sec);
  EXPECT_EQ(0, uni_get_system_time(nullptr, nullptr));
}

// Synced answers 0 only once a zone is also set; server time alone, with either flag, gives -1.
TEST_F(UniTimeTest, SyncedNeedsServerTimeAndZone) {
  EXPECT_EQ(-1, uni_is_time_synced());
  uni_set_posix_time(kBase, 0);
  EXPECT_EQ(-1, uni_is_time_synced());
  uni_set_posix_time(kBase, 1);
  EXPECT_EQ(-1, uni_is_time_synced());
  ASSERT_EQ(0, uni_set_time_zone("+01:00"));
  EXPECT_EQ(0, uni_is_time_synced());
}

// Offsets are in seconds: "-05:30" gives -(5 * 3600 + 30 * 60) = -19800. The sign and a leading
// hour zero are optional, but the colon form is not. A refused text leaves the +03:00 set before
// it, which is 10800.
TEST_F(UniTimeTest, TimeZoneTexts) {
  struct Case {
    const char* text;
    int result;
    int32_t offset;
  } cases[] = {{"-05:30", 0, -19800}, {"+8:00", 0, 28800},  {"08:00", 0, 28800}, {"+00:00", 0, 0},
               {"-00:30", 0, -1800},  {"+05:45", 0, 20700}, {"8", OPRT_INVALID_PARM, 0},
               {"", OPRT_INVALID_PARM, 0}, {"UTC", OPRT_INVALID_PARM, 0}};
  for (const auto& c : cases) {
    ASSERT_EQ(0, uni_set_time_zone("+03:00"));
    EXPECT_EQ(c.result, uni_set_time_zone(c.text)) << c.text;
    int32_t offset = 0;
    EXPECT_EQ(0, uni_get_zone_offset(&offset));
    EXPECT_EQ(c.result == 0 ? c.offset : 10800, offset) << c.text;
  }
  EXPECT_EQ(OPRT_INVALID_PARM, uni_set_time_zone(nullptr));
  EXPECT_EQ(OPRT_INVALID_PARM, uni_get_zone_offset(nullptr));
  // The refused texts leave this message in the log.
  EXPECT_TRUE(sdktest::LogHas("sscanf err,num:"));
}

// Without a zone the offset is 0, so kBase reads 22:13, as in UTC.
TEST_F(UniTimeTest, LocalTimeIsUtcUntilAZoneIsSet) {
  uni_set_posix_time(kBase, 0);
  int32_t offset = -1;
  uni_get_zone_offset(&offset);
  EXPECT_EQ(0, offset);
  struct tm local;
  ASSERT_EQ(0, uni_get_local_tm(kBase, &local));
  EXPECT_EQ(22, local.tm_hour);
  EXPECT_EQ(13, local.tm_min);
}

TEST_F(UniTimeTest, SummerTimeRangesAreInclusiveAndAtMostSix) {
  SumTimeRange ranges[7];
  // Range i covers 1000(i + 1) to 1000(i + 1) + 100. The sixth range is 6000 to 6100, and the
  // seventh starts at 7000.
  for (uint32_t i = 0; i < 7; ++i) ranges[i] = {1000 * (i + 1), 1000 * (i + 1) + 100};
  ASSERT_EQ(0, uni_set_summer_time_table(ranges, 7));
  struct Case {
    uint32_t posix;
    int expected;
  } cases[] = {{999, 0}, {1000, 1}, {1050, 1}, {1100, 1}, {1101, 0}, {6000, 1}, {6100, 1},
               {7000, 0 /* the seventh range was dropped */}, {7050, 0}};
  // Both ends of a range count, and only the first six ranges are kept.
  for (const auto& c : cases) EXPECT_EQ(c.expected, uni_is_summer_time(c.posix)) << c.posix;
  // A count of 0 empties the table.
  uni_set_summer_time_table(ranges, 0);
  EXPECT_EQ(0, uni_is_summer_time(1050));
}

TEST_F(UniTimeTest, LocalTimeAddsZoneAndSummerTimeOfTheCurrentMoment) {
  uni_set_posix_time(kBase, 0);
  ASSERT_EQ(0, uni_set_time_zone("+01:00"));
  struct tm tm;
  ASSERT_EQ(0, uni_get_local_tm(kBase, &tm));
  // kBase is 22:13 UTC, so one hour of zone gives 23.
  EXPECT_EQ(23, tm.tm_hour);

  // Summer time now: one hour more, also for a time outside the range.
  SumTimeRange now_range{kBase - 100, kBase + 3600};
  // Summer time is judged at the current moment and then added to any time converted. 08:49 UTC in
  // 1994 reads as 8 + 1 for the zone + 1 for summer = 10.
  uni_set_summer_time_table(&now_range, 1);
  EXPECT_EQ(1, uni_is_summer_time_now());
  ASSERT_EQ(0, uni_get_local_tm(784111777, &tm));   // 1994-11-06 08:49:37 UTC
  EXPECT_EQ(10, tm.tm_hour);
  EXPECT_EQ(49, tm.tm_min);
  // uni_get_dst_tm adds the summer hour to the current UTC only: 22 + 1 = 23.
  ASSERT_EQ(0, uni_get_dst_tm(&tm));   // no zone offset
  EXPECT_EQ(23, tm.tm_hour);
  // While summer time holds, the current time gains 3600 seconds.
  EXPECT_GE(uni_get_posix_time_dst(), kBase + 3600);

  // A range around the given time but not now does not count.
  SumTimeRange other_range{784000000, 785000000};
  uni_set_summer_time_table(&other_range, 1);
  ASSERT_EQ(0, uni_get_local_tm(784111777, &tm));
  // Now lies outside the range, so 784111777 gets only the zone hour: 9.
  EXPECT_EQ(9, tm.tm_hour);
  ASSERT_EQ(0, uni_get_local_tm_now(&tm));
  // The current local time carries the zone hour, 23, while UTC stays 22.
  EXPECT_EQ(23, tm.tm_hour);
  ASSERT_EQ(0, uni_get_utc_tm(&tm));
  EXPECT_EQ(22, tm.tm_hour);

  EXPECT_EQ(OPRT_INVALID_PARM, uni_get_local_tm(0, nullptr));
  EXPECT_EQ(OPRT_INVALID_PARM, uni_get_utc_tm(nullptr));
  EXPECT_EQ(OPRT_INVALID_PARM, uni_get_dst_tm(nullptr));
}

TEST(UniTimeConvertTest, BrokenDownTimeMatchesTheCLibrary) {
  // Every 9 days and 7 hours from 1970 to 2105, plus a few chosen moments.
  std::vector<uint32_t> moments = {0, 59, 86399, 86400, 951782400 /* 2000-02-29 */, 951868800,
                                   4107542399u /* 2100-02-28 23:59:59 */, 4107542400u};
  // The step is 802800 s, so the hour shifts by 7 each time, and the loop stops just below the
  // 32-bit limit, 4294967295.
  for (uint64_t t = 0; t < 4290000000ull; t += 9 * 86400 + 7 * 3600) moments.push_back(static_cast<uint32_t>(t));
  for (uint32_t t : moments) {
    time_t wide = t;
    struct tm expected;
    gmtime_r(&wide, &expected);
    struct tm got;
    // uni_posix_to_tm answers nonzero on success and 0 for a null output, the reverse of the
    // 0-on-success calls elsewhere.
    ASSERT_NE(0, uni_posix_to_tm(t, &got));
    ASSERT_EQ(expected.tm_year, got.tm_year) << t;
    ASSERT_EQ(expected.tm_mon, got.tm_mon) << t;
    ASSERT_EQ(expected.tm_mday, got.tm_mday) << t;
    ASSERT_EQ(expected.tm_hour, got.tm_hour) << t;
    ASSERT_EQ(expected.tm_min, got.tm_min) << t;
    ASSERT_EQ(expected.tm_sec, got.tm_sec) << t;
    ASSERT_EQ(expected.tm_wday, got.tm_wday) << t;
    // Converting back must give the same second.
    ASSERT_EQ(t, uni_tm_to_posix(&got)) << t;
  }
  EXPECT_EQ(0, uni_posix_to_tm(0, nullptr));
  struct tm bad{};
  bad.tm_mon = 12;
  bad.tm_year = 100;
  // A month of 12 lies outside 0 to 11, so the conversion gives 0.
  EXPECT_EQ(0u, uni_tm_to_posix(&bad));
}

// Three layouts are read: "Sun, 06 Nov 1994 08:49:37 GMT", "Sun Nov  6 08:49:37 1994" and "Sunday,
// 06-Nov-94 08:49:37 GMT". Only GMT and exact spacing pass, with a two-digit day in the first
// layout and a four-digit year in the second. Anything else gives 0. The epoch itself also gives
// 0, so 01-Jan-70 cannot be told from a failure.
TEST(UniTimeConvertTest, HttpDates) {
  struct Case {
    const char* text;
    uint32_t expected;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun, 06 Nov 1994 08:49:37 UTC", 0},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", 0},
      {"Sun, 06 Xyz 1994 08:49:37 GMT", 0},
      {"Sun, 06 Nov 1994 08-49:37 GMT", 0},
      {"Sun, 6 Nov 1994 08:49:37 GMT", 0},
      {"Sun Nov 06 08:49:37 1994", 784111777},
      {"Sun Nov  6 08:49:37 94", 0},
      {"Tuesday, 05-Mar-19 00:00:00 GMT", 1551744000},   // two-digit year below 20: 20YY
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Monday, 02-Jan-70 00:00:00 GMT", 86400},
      {"Sunday, 06-Nov-94 08:49:37 UTC", 0},
      {"Sunday,06-Nov-94 08:49:37 GMT", 0},
      {"Fri, 31 Dec 2100 23:59:59 GMT", 4133980799u},
      {"", 0},
      {"Sun", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, uni_http_date_to_posix(c.text)) << c.text;
  EXPECT_EQ(0u, uni_http_date_to_posix(nullptr));
}

// Only the first three characters are compared, and case counts: "November" gives 10, while "jan"
// and "Ja" give 12, the no-match value.
TEST(UniTimeConvertTest, MonthIndex) {
  const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(i, uni_month_index(months[i]));
  EXPECT_EQ(10, uni_month_index("November"));
  EXPECT_EQ(12, uni_month_index("jan"));
  EXPECT_EQ(12, uni_month_index("Ja"));
  EXPECT_EQ(12, uni_month_index(nullptr));
}

// Fifty 16-character strings made in quick succession must all be lowercase hex and all differ.
TEST(UniRandomTest, HexStringsDifferEvenWithinOneMillisecond) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    char text[17] = {0};
    uni_random_hex_string(text, 16);
    for (char c : std::string(text)) EXPECT_NE(nullptr, strchr("0123456789abcdef", c));
    seen.insert(text);
  }
  EXPECT_EQ(50u, seen.size());
}

// A range below 255 gives bytes 0 to range - 1; both 255 and 0 allow the full 0 to 255.
TEST(UniRandomTest, BytesStayInTheirRange) {
  struct Case {
    uint32_t range;
    int max_value;
  } cases[] = {{1, 0}, {2, 1}, {10, 9}, {100, 99}, {254, 253}, {255, 255}, {0, 255}};
  for (const auto& c : cases) {
    uint8_t buf[4096];
    ASSERT_EQ(0, uni_random_bytes(buf, sizeof(buf), c.range));
    int top = 0;
    for (uint8_t b : buf) top = std::max(top, static_cast<int>(b));
    EXPECT_LE(top, c.max_value) << c.range;
    if (c.max_value > 0) {
      // Among 4096 bytes, the largest should reach three quarters of the maximum.
      EXPECT_GE(top, c.max_value * 3 / 4) << c.range;   // the whole range is used
    }
  }
  EXPECT_NE(uni_random_u32(), uni_random_u32());
}

TEST(UniSystemTest, HooksAnswerAsOnTheDevice) {
  EXPECT_EQ(0, uni_system_init());
  // The reset reason is a fixed text; the serial number is null until set, and null again after
  // being set to null.
  EXPECT_STREQ("do't support get reset reason", uni_get_reset_reason());
  EXPECT_EQ(nullptr, uni_get_serial_no());
  uni_set_serial_no("SN123");
  EXPECT_STREQ("SN123", uni_get_serial_no());
  uni_set_serial_no(nullptr);
  EXPECT_EQ(nullptr, uni_get_serial_no());
  uint64_t before = uni_get_mono_ms();
  uni_sleep_ms(20);
  // One millisecond of slack below the 20 slept.
  EXPECT_GE(uni_get_mono_ms() - before, 19u);
  uni_system_reset();
}

// Failures in a row -> the pause before the next try: doubled from the first
// pause each time, held at the bound, and no overflow on long faults.
TEST(UniSystemTest, RetryWaitsDoubleUpToTheirBound) {
  // The pause is first * 2^(failures - 1), with 0 failures treated as 1. So 9 failures give 100 *
  // 256 = 25600, and 10 would give 51200 but are held at 30000. With a first of 1, 32 failures
  // give 2^31, and 33 would exceed 32 bits, so they give the bound. A first of 0 stays 0, and a
  // first above the bound gives the bound.
  struct Case {
    uint32_t failures, first, max, wait;
  } cases[] = {
      {0, 100, 30000, 100},
      {1, 100, 30000, 100},
      {2, 100, 30000, 200},
      {3, 100, 30000, 400},
      {9, 100, 30000, 25600},
      {10, 100, 30000, 30000},
      {11, 100, 30000, 30000},
      {4000000000u, 100, 30000, 30000},
      {40, 1000, 0xFFFFFFFFu, 0xFFFFFFFFu},
      {33, 1, 0xFFFFFFFFu, 0xFFFFFFFFu},
      {32, 1, 0xFFFFFFFFu, 0x80000000u},
      {5, 0, 1000, 0},
      {3, 5000, 3000, 3000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.wait, uni_retry_wait_ms(c.failures, c.first, c.max))
        << c.failures << " failures, first " << c.first << " ms, at most " << c.max << " ms";
  }
}

}  // namespace
