// Checks a log line that a peer can set off at will: a flood of the event
// within one period says it once (at most once more per period that passed),
// and the next line said tells how many were held back meanwhile.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "Common/LogThrottle.h"
#include "LogLines.h"

inline void ExpectSaidOnceAPeriod(const std::function<void()>& event, const std::string& line, int flood = 40) {
  LogThrottleSite::ResetAll();  // none said yet, the shipped period
  LogLines log;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < flood; ++i) event();
  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  const int said = log.Count(line);
  EXPECT_GE(said, 1);
  EXPECT_LE(said, 1 + elapsed_ms / LogThrottle::kDefaultPeriodMs) << flood << " events in " << elapsed_ms << " ms";
  // With no period left, the next one is said with the count of the others.
  LogThrottleSite::SetPeriodOfAll(0);
  event();
  const std::string count = "(" + std::to_string(flood - said) + " more since this line last came)";
  const std::string last = log.Last(line);
  EXPECT_EQ(last.rfind(line, 0), 0u) << last;
  EXPECT_NE(last.find(count), std::string::npos) << last << " wanted " << count;
  EXPECT_EQ(log.Count(line), said + 1);
}
