// Settings of the simulated camera, read from the root:
//
// "sim/camera.ini" (read when the sensor is enabled):
//   scale=N        every picture is N times smaller than the program asks (1..8, default 1)
//   fps=N          frame-rate limit of the sensor (default: none, the rate the program sets)
//   source=pattern moving colour bars, a bouncing square and a frame counter (default)
//   source=still   the colour bars only; nothing moves
//   source=PATH    raw I420 frames of yuv_size from a file (a device path, or a
//                  name under sim/), played in a loop
//   yuv_size=WxH   size of the frames in that file
//   sensor=NAME    the fitted sensor: sc2335 (default), sc223A, or none
//   tap=1          each encoder channel's packets are appended, as the program
//                  takes them, to "sim/venc<N>.h264", ".h265" or ".mjpeg"
// While the sensor runs, a change of the file (its time or size) switches the
// picture source (source= and yuv_size=) at the next picture, so tests can
// change the scene; the other keys keep their values until the sensor is
// enabled again.
//
// "sim/light.ini" (read at every ISP query, so tests can change the light):
//   bv=N           scene brightness value (default 20000; night below about -50000)
//   r=, g=, b=     average colour of the white-balance zones (default 150, 128, 100)
//   shutter_us=N   long-exposure shutter time (default 10000)
//   sensor_fps=N   frame rate the sensor reports in place of the one set (default: the set one)
#pragma once

#include <map>
#include <string>

// The key=value lines of an ini file ('#' starts a comment; no sections).
std::map<std::string, std::string> SimReadIni(const std::string& path);

struct SimCameraSettings {
  int scale = 1;
  int fps_limit = 0;
  std::string source = "pattern";
  int yuv_width = 0;
  int yuv_height = 0;
  std::string sensor = "sc2335";
  bool tap = false;
};

struct SimLightSettings {
  int bv = 20000;
  int r = 150, g = 128, b = 100;
  int shutter_us = 10000;
  int sensor_fps = 0;
};

// Reads "sim/camera.ini" again and keeps the result.
SimCameraSettings SimReloadCameraSettings();
// Reads "sim/camera.ini" without keeping it.
SimCameraSettings SimReadCameraSettings();
// The settings last read (defaults before the first read).
SimCameraSettings SimCameraSettingsNow();
SimLightSettings SimReadLightSettings();

// The size held for a picture the program asked to be `nominal` wide or high:
// nominal / scale, even, at least 2.
int SimScaled(int nominal);
