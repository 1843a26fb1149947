// What the code prints to standard output (from any thread), for the code
// that logs there: the RTSP server's logger, whose time, level and place are
// left off each line, and its plain printed lines.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

// Standard output goes to a file while the object lives; its lines can be
// read at any time, so that a test can wait for one.
class StdoutCapture {
 public:
  StdoutCapture() {
    char path[] = "/tmp/stdout_lines_XXXXXX";
    fflush(stdout);
    file_ = mkstemp(path);
    path_ = path;
    saved_ = dup(STDOUT_FILENO);
    if (file_ >= 0 && saved_ >= 0) dup2(file_, STDOUT_FILENO);
  }
  ~StdoutCapture() {
    fflush(stdout);
    if (saved_ >= 0) {
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
    }
    if (file_ >= 0) close(file_);
    unlink(path_.c_str());
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  std::vector<std::string> Lines() const {
    static const std::regex kLoggerHead(R"(^\[[^\]]*\]\[(DEBUG|CONFIG|INFO|WARNING|ERROR)\]\[[^\]]*\] )");
    fflush(stdout);
    std::ifstream in(path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(std::regex_replace(line, kLoggerHead, ""));
    return lines;
  }

 private:
  std::string path_;
  int file_ = -1;
  int saved_ = -1;
};

inline std::vector<std::string> StdoutLinesOf(const std::function<void()>& action) {
  StdoutCapture capture;
  action();
  return capture.Lines();
}
