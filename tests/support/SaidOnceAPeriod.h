// Checks a log line that a peer can set off at will: a flood of the event
// within one period says it once (at most once more per period that passed),
// as it does every other line the event sets off, at any level; and the next
// line said tells how many were held back meanwhile. The lines come from
// whatever log the code writes to: the device's log tap, standard output...
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "Common/LogThrottle.h"

// The lines that an action left in the log, once it has returned.
using LinesOf = std::function<std::vector<std::string>(const std::function<void()>& action)>;

inline int CountMentions(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                        [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

// A line with its numbers of more than one digit left out: the lines of one
// log site that differ only in an address, a port or a socket are one kind
// (a single digit tells states apart, such as the client counts 0 and 1).
inline std::string LineKind(const std::string& line) {
  static const std::regex kNumber("0x[0-9a-fA-F]+|[0-9]{2,}");
  return std::regex_replace(line, kNumber, "#");
}

inline void ExpectSaidOnceAPeriod(const LinesOf& lines_of, const std::function<void()>& event, const std::string& line,
                                  int flood = 40) {
  // None said yet, the shipped period; and so again for whatever comes after.
  struct FreshSites {
    FreshSites() { LogThrottleSite::ResetAll(); }
    ~FreshSites() { LogThrottleSite::ResetAll(); }
  } fresh;
  const auto started = std::chrono::steady_clock::now();
  const std::vector<std::string> flooded = lines_of([&] {
    for (int i = 0; i < flood; ++i) event();
  });
  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  const int most = 1 + static_cast<int>(elapsed_ms / LogThrottle::kDefaultPeriodMs);
  const int said = CountMentions(flooded, line);
  EXPECT_GE(said, 1);
  EXPECT_LE(said, most) << flood << " events in " << elapsed_ms << " ms";
  std::map<std::string, int> kinds;
  for (const std::string& each : flooded) ++kinds[LineKind(each)];
  for (const auto& [kind, count] : kinds) {
    EXPECT_LE(count, most) << "said " << count << " times: " << kind;
  }
  // With no period left, the next one is said with the count of the others.
  LogThrottleSite::SetPeriodOfAll(0);
  const std::vector<std::string> next = lines_of(event);
  const std::string count = "(" + std::to_string(flood - said) + " more since this line last came)";
  auto last = std::find_if(next.rbegin(), next.rend(),
                           [&](const std::string& each) { return each.find(line) != std::string::npos; });
  ASSERT_NE(last, next.rend()) << "not said again: " << line;
  EXPECT_EQ(last->rfind(line, 0), 0u) << *last;
  EXPECT_NE(last->find(count), std::string::npos) << *last << " wanted " << count;
  EXPECT_EQ(CountMentions(next, line), 1);
}
