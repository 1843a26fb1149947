// The simulated camera's picture source: a moving test pattern with a frame
// counter, a still pattern, or raw I420 frames from a file in the root.
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

#include "SimFrame.h"
#include "SimSettings.h"

class SimCamera {
 public:
  SimCamera() = default;
  ~SimCamera();
  SimCamera(const SimCamera&) = delete;
  SimCamera& operator=(const SimCamera&) = delete;

  // Prepares pictures of width x height from the settings' source.
  void Open(const SimCameraSettings& settings, int width, int height);
  // Draws picture number `counter` into frame (already allocated at the open size).
  void Render(uint32_t counter, SimFrame* frame);

 private:
  void RenderPattern(uint32_t counter, SimFrame* frame);
  bool RenderFile(uint32_t counter, SimFrame* frame);

  int width_ = 0, height_ = 0;
  bool moving_ = true;
  std::vector<uint8_t> bars_y_, bars_uv_;  // one line of colour bars
  FILE* file_ = nullptr;
  int file_width_ = 0, file_height_ = 0;
  long file_frames_ = 0;
  std::vector<uint8_t> file_frame_;
  SimFrame file_nv12_;
  SimScaler scaler_;
};

// Mirrors (left-right) and/or flips (upside down) a picture in place.
void SimMirrorFlip(SimFrame* frame, bool mirror, bool flip);
