// Encoded video for the RTSP tests: an H.264 or H.265 Annex B file made once
// by ffmpeg (a test pattern, key frame every 25 frames with its parameter
// sets), split into NAL units and grouped into pictures.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "ProgramRunner.h"
#include "WaitUntil.h"

#ifndef DOORPANEL_TEST_FIXTURES
#define DOORPANEL_TEST_FIXTURES "/tmp"
#endif

namespace test_support {

enum class VideoCodec { kH264, kH265 };

// One picture: its NAL units without start codes (parameter sets first).
struct AccessUnit {
  std::vector<std::string> nals;
  bool key = false;
};

// Makes the file when it is missing; tests running side by side write to a
// name of their own and rename, so nobody reads a half-written file.
inline std::string VideoFixture(VideoCodec codec) {
  const bool h265 = codec == VideoCodec::kH265;
  std::string dir = DOORPANEL_TEST_FIXTURES;
  mkdir(dir.c_str(), 0755);
  std::string path = dir + (h265 ? "/pattern-320x240.h265" : "/pattern-320x240.h264");
  if (access(path.c_str(), R_OK) == 0) return path;
  std::string temporary = path + "." + std::to_string(getpid());
  std::vector<std::string> argv = {"ffmpeg", "-v",    "error", "-y",
                                   "-f",     "lavfi", "-i",    "testsrc=size=320x240:rate=25",
                                   "-t",     "2"};
  if (h265) {
    argv.insert(argv.end(), {"-c:v", "libx265", "-preset", "ultrafast", "-g", "25", "-bf", "0",
                             "-x265-params", "repeat-headers=1:log-level=error", "-f", "hevc"});
  } else {
    argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-bf", "0",
                             "-x264-params", "repeat-headers=1", "-f", "h264"});
  }
  argv.push_back(temporary);
  // Two seconds of small pictures: a moment on a quiet machine, but many
  // times that where every core runs several tests.
  ProgramResult result = RunProgram(argv, std::chrono::milliseconds(ScaledTestMs(30000)));
  if (result.status != 0) {
    fprintf(stderr, "ffmpeg failed%s: %s\n", result.timed_out ? " (time-out)" : "", result.output.c_str());
    unlink(temporary.c_str());
    return "";
  }
  rename(temporary.c_str(), path.c_str());
  return path;
}

inline std::vector<std::string> SplitAnnexB(const std::string& data) {
  std::vector<std::string> nals;
  size_t start = std::string::npos;
  size_t i = 0;
  while (i + 3 <= data.size()) {
    bool three = data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1;
    bool four = i + 4 <= data.size() && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 &&
                data[i + 3] == 1;
    if (three || four) {
      if (start != std::string::npos) nals.push_back(data.substr(start, i - start));
      i += three ? 3 : 4;
      start = i;
    } else {
      ++i;
    }
  }
  if (start != std::string::npos && start < data.size()) nals.push_back(data.substr(start));
  // A trailing zero of the next start code belongs to no NAL unit.
  for (std::string& nal : nals) {
    while (!nal.empty() && nal.back() == 0) nal.pop_back();
  }
  return nals;
}

// Groups the NAL units into pictures: a picture ends with its slice.
inline std::vector<AccessUnit> LoadAccessUnits(VideoCodec codec) {
  std::vector<AccessUnit> units;
  std::string path = VideoFixture(codec);
  if (path.empty()) return units;
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  AccessUnit current;
  for (const std::string& nal : SplitAnnexB(data)) {
    if (nal.empty()) continue;
    const uint8_t header = static_cast<uint8_t>(nal[0]);
    bool slice, key;
    if (codec == VideoCodec::kH265) {
      const int type = (header >> 1) & 0x3F;
      slice = type < 32;
      key = type >= 16 && type <= 21;
    } else {
      const int type = header & 0x1F;
      slice = type >= 1 && type <= 5;
      key = type == 5;
    }
    current.nals.push_back(nal);
    current.key = current.key || key;
    if (slice) {
      units.push_back(current);
      current = AccessUnit();
    }
  }
  return units;
}

}  // namespace test_support
