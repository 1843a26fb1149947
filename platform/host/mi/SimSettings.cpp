// Settings of the simulated camera and of the light that falls on it.
#include "SimSettings.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include "../Journal.h"
#include "platform/Paths.h"

namespace {
// settings_lock guards only camera. The ini files are read without it, so a slow read never blocks
// SimCameraSettingsNow or SimScaled.
std::mutex settings_lock;
// Never destroyed: picture threads may still read it when the process ends.
SimCameraSettings& camera = *new SimCameraSettings();

}  // namespace

// A missing or unreadable file gives an empty map, because the first getline fails. The '#' cut
// happens before the '=' search, so "# a=b" is skipped. Lines without '=' are skipped too, and for
// a repeated key the last line wins.
std::map<std::string, std::string> SimReadIni(const std::string& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    auto trim = [](std::string text) {
      size_t first = text.find_first_not_of(" \t\r");
      size_t last = text.find_last_not_of(" \t\r");
      return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    };
    values[trim(line.substr(0, equals))] = trim(line.substr(equals + 1));
  }
  return values;
}

namespace {
// The fallback is used only when the key is absent or its value is empty. Any other text goes
// through atoi, so "fps=abc" gives 0 and "fps=12x" gives 12.
int Number(const std::map<std::string, std::string>& values, const char* key, int fallback) {
  auto found = values.find(key);
  if (found == values.end() || found->second.empty()) return fallback;
  return atoi(found->second.c_str());
}
}  // namespace

// The file is read before the lock is taken, and the lock is held only to swap in the new values.
SimCameraSettings SimReloadCameraSettings() {
  SimCameraSettings read = SimReadCameraSettings();
  std::lock_guard<std::mutex> guard(settings_lock);
  camera = read;
  return camera;
}

SimCameraSettings SimReadCameraSettings() {
  std::map<std::string, std::string> values = SimReadIni(Plat_SimPath("camera.ini"));
  SimCameraSettings read;
  read.scale = Number(values, "scale", 1);
  // Besides keeping to the documented range, this stops SimScaled from dividing by a scale of 0.
  if (read.scale < 1 || read.scale > 8) {
    HostJournal("camera.log", "scale " + std::to_string(read.scale) + " out of 1..8: using 1");
    read.scale = 1;
  }
  read.fps_limit = Number(values, "fps", 0);
  // A negative limit becomes 0, which is the default of no limit.
  if (read.fps_limit < 0) read.fps_limit = 0;
  if (values.count("source") && !values["source"].empty()) read.source = values["source"];
  // "640x480" gives 640 and 480. A value without 'x' leaves both at 0.
  if (values.count("yuv_size")) {
    const std::string& size = values["yuv_size"];
    size_t x = size.find('x');
    if (x != std::string::npos) {
      read.yuv_width = atoi(size.substr(0, x).c_str());
      read.yuv_height = atoi(size.substr(x + 1).c_str());
    }
  }
  if (values.count("sensor") && !values["sensor"].empty()) read.sensor = values["sensor"];
  // Any nonzero number turns the tap on.
  read.tap = Number(values, "tap", 0) != 0;
  return read;
}

SimCameraSettings SimCameraSettingsNow() {
  std::lock_guard<std::mutex> guard(settings_lock);
  return camera;
}

SimLightSettings SimReadLightSettings() {
  std::map<std::string, std::string> values = SimReadIni(Plat_SimPath("light.ini"));
  SimLightSettings light;
  light.bv = Number(values, "bv", light.bv);
  light.r = Number(values, "r", light.r);
  light.g = Number(values, "g", light.g);
  light.b = Number(values, "b", light.b);
  light.shutter_us = Number(values, "shutter_us", light.shutter_us);
  light.sensor_fps = Number(values, "sensor_fps", 0);
  return light;
}

// The scale is copied under the lock. The division and rounding then run without it.
int SimScaled(int nominal) {
  int scale;
  {
    std::lock_guard<std::mutex> guard(settings_lock);
    scale = camera.scale;
  }
  // With nominal 1081 and scale 1: 1081 & ~1 = 1080. With nominal 5 and scale 4: 5/4 = 1, which
  // rounds to 0 and is then raised to 2.
  int size = (nominal / scale) & ~1;
  return size < 2 ? 2 : size;
}
