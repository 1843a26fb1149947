// One picture inside the simulated media system: YUV 4:2:0 semi-planar
// (NV12), held at the simulation's scale, with the size the program set for
// the port it came from.
#pragma once

#include <stdint.h>

#include <memory>
#include <vector>

struct SimFrame {
  int width = 0;  // held size (even)
  int height = 0;
  int nominal_width = 0;  // size the program set for the port
  int nominal_height = 0;
  uint64_t pts = 0;  // capture time, microseconds
  uint32_t sequence = 0;
  std::vector<uint8_t> data;  // width * height luminance, then width * height / 2 chroma

  void Allocate(int w, int h) {
    width = w;
    height = h;
    data.assign(static_cast<size_t>(w) * h * 3 / 2, 0);
  }
  uint8_t* Y() { return data.data(); }
  uint8_t* UV() { return data.data() + static_cast<size_t>(width) * height; }
  const uint8_t* Y() const { return data.data(); }
  const uint8_t* UV() const { return data.data() + static_cast<size_t>(width) * height; }
};

using SimFramePtr = std::shared_ptr<SimFrame>;

// A w x h picture whose buffer comes from a small pool of spare ones and goes
// back there when the last holder lets go. Every port passes on several
// pictures a second: a fresh, zeroed buffer for each was most of what the
// simulation cost. A recycled buffer keeps its old pixels: the caller writes
// every one.
SimFramePtr SimNewFrame(int w, int h);

// A rectangle in a picture's own (held) pixels.
struct SimRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// Scales the rectangle `crop` of `in` (whole picture when empty) to
// width x height; timing and sizes the program set are copied.
class SimScaler {
 public:
  SimScaler() = default;
  ~SimScaler();
  SimScaler(const SimScaler&) = delete;
  SimScaler& operator=(const SimScaler&) = delete;
  SimFramePtr Scale(const SimFrame& in, SimRect crop, int width, int height);

 private:
  struct SwsContext* context_ = nullptr;
};

// Maps a rectangle given in a picture's nominal pixels onto its held pixels
// (even origin and size, inside the picture; empty when nothing is left).
SimRect SimNominalToHeld(const SimFrame& frame, int x, int y, int width, int height);
