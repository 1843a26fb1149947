// Blob storage.
#include "ncnn/mat.h"

#include <algorithm>

namespace ncnn {

// Releasing first means a failed create leaves an empty Mat with dims 0. w times h is checked
// against kMaxMatElements before the channel product, and new data are zeroed.
bool Mat::create(int w_, int h_, int c_) {
  release();
  if (w_ <= 0 || h_ <= 0 || c_ <= 0) return false;
  size_t count = static_cast<size_t>(w_) * static_cast<size_t>(h_);
  if (count > kMaxMatElements || count * static_cast<size_t>(c_) > kMaxMatElements) return false;
  w = w_;
  h = h_;
  c = c_;
  dims = 3;
  data.assign(count * static_cast<size_t>(c_), 0.f);
  return true;
}

// Built as a 3D Mat with one channel and then relabelled, so the data layout is the same.
bool Mat::create(int w_, int h_) {
  if (!create(w_, h_, 1)) return false;
  dims = 2;
  return true;
}

bool Mat::create(int w_) {
  if (!create(w_, 1, 1)) return false;
  dims = 1;
  return true;
}

// A source with dims 0 gives false and an empty result.
bool Mat::create_like(const Mat& other) {
  if (other.dims == 1) return create(other.w);
  if (other.dims == 2) return create(other.w, other.h);
  if (other.dims == 3) return create(other.w, other.h, other.c);
  release();
  return false;
}

void Mat::release() {
  data.clear();
  data.shrink_to_fit();
  dims = 0;
  w = h = c = 0;
}

void Mat::fill(float value) { std::fill(data.begin(), data.end(), value); }

void Mat::fill_channel(int q, float value) { std::fill(channel(q), channel(q) + plane(), value); }

}  // namespace ncnn
