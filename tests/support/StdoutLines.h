// The lines that an action printed to standard output (from any thread), for
// the code that logs there: the RTSP server's logger, whose time, level and
// place are left off each line, and its plain printed lines.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>

#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

inline std::vector<std::string> StdoutLinesOf(const std::function<void()>& action) {
  static const std::regex kLoggerHead(R"(^\[[^\]]*\]\[(DEBUG|CONFIG|INFO|WARNING|ERROR)\]\[[^\]]*\] )");
  fflush(stdout);
  testing::internal::CaptureStdout();
  action();
  fflush(stdout);
  std::istringstream printed(testing::internal::GetCapturedStdout());
  std::vector<std::string> lines;
  for (std::string line; std::getline(printed, line);) lines.push_back(std::regex_replace(line, kLoggerHead, ""));
  return lines;
}
