// A blob of the runner: 1 to 3 dimensions (w; w x h; w x h x c), fp32,
// channel after channel with no padding between them.
#pragma once

#include <stddef.h>

#include <vector>

namespace ncnn {

class Mat {
 public:
  Mat() = default;
  explicit Mat(int w) { create(w); }
  Mat(int w, int h) { create(w, h); }
  Mat(int w, int h, int c) { create(w, h, c); }

  // Each returns false (and leaves the Mat empty) for a size that is not
  // positive or larger than the runner allows.
  bool create(int w);
  bool create(int w, int h);
  bool create(int w, int h, int c);
  // Same dims and sizes as other.
  bool create_like(const Mat& other);
  void release();
  void fill(float value);
  void fill_channel(int q, float value);

  bool empty() const { return data.empty(); }
  size_t total() const { return data.size(); }
  // Elements in one channel (w for 1 dimension, w x h otherwise).
  size_t plane() const { return static_cast<size_t>(w) * (dims >= 2 ? h : 1); }
  float* channel(int q) { return data.data() + plane() * q; }
  const float* channel(int q) const { return data.data() + plane() * q; }
  float* row(int q, int y) { return channel(q) + static_cast<size_t>(w) * y; }
  const float* row(int q, int y) const { return channel(q) + static_cast<size_t>(w) * y; }
  bool same_shape(const Mat& other) const { return dims == other.dims && w == other.w && h == other.h && c == other.c; }

  int dims = 0;
  int w = 0, h = 0, c = 0;  // unused sizes are 1
  std::vector<float> data;
};

// The largest blob the runner builds (elements).
constexpr size_t kMaxMatElements = size_t(1) << 27;

}  // namespace ncnn
