// Picture scaling of the simulated media system (libswscale).
#include "SimFrame.h"

#include <algorithm>
#include <mutex>

extern "C" {
#include <libswscale/swscale.h>
}

namespace {
// Spare picture buffers. Never destroyed: pictures may still be let go
// while the program exits.
struct FramePool {
  std::mutex lock;
  // Pictures are released by whichever thread drops the last reference, hence the lock.
  std::vector<std::vector<uint8_t>> spare;
};
// Once this many buffers are spare, a released buffer is freed instead.
constexpr size_t kSpareMax = 24;

FramePool& Pool() {
  // Allocated on first use and never deleted, so GiveBack still finds it during exit.
  static FramePool* pool = new FramePool;
  return *pool;
}

// The deleter of every SimNewFrame picture: it keeps the buffer when there is room, then always
// deletes the frame itself.
void GiveBack(SimFrame* frame) {
  if (!frame->data.empty()) {
    FramePool& pool = Pool();
    std::lock_guard<std::mutex> guard(pool.lock);
    if (pool.spare.size() < kSpareMax) pool.spare.push_back(std::move(frame->data));
  }
  delete frame;
}
}  // namespace

SimFramePtr SimNewFrame(int w, int h) {
  // A 640 x 480 picture needs 640 * 480 * 3 / 2 = 460800 bytes.
  const size_t size = static_cast<size_t>(w) * h * 3 / 2;
  std::vector<uint8_t> data;
  {
    FramePool& pool = Pool();
    std::lock_guard<std::mutex> guard(pool.lock);
    // Only a spare of exactly this size is reused, so a pool full of other sizes gives nothing
    // back here.
    auto found = std::find_if(pool.spare.begin(), pool.spare.end(),
                              [size](const std::vector<uint8_t>& b) { return b.size() == size; });
    if (found != pool.spare.end()) {
      data = std::move(*found);
      pool.spare.erase(found);
    }
  }
  // No matching spare: a new zeroed buffer.
  if (data.size() != size) data.assign(size, 0);
  SimFramePtr frame(new SimFrame, GiveBack);
  frame->width = w;
  frame->height = h;
  frame->data = std::move(data);
  return frame;
}

SimScaler::~SimScaler() { sws_freeContext(context_); }

SimFramePtr SimScaler::Scale(const SimFrame& in, SimRect crop, int width, int height) {
  if (crop.width <= 0 || crop.height <= 0) crop = SimRect{0, 0, in.width, in.height};
  SimFramePtr out = SimNewFrame(width, height);
  out->nominal_width = in.nominal_width;
  out->nominal_height = in.nominal_height;
  out->pts = in.pts;
  out->sequence = in.sequence;
  // Same size and no crop: a plain copy, with no swscale call.
  if (crop.x == 0 && crop.y == 0 && crop.width == in.width && crop.height == in.height && width == in.width &&
      height == in.height) {
    std::copy(in.data.begin(), in.data.end(), out->data.begin());
    return out;
  }
  // The cached context is reused while sizes and formats stay the same, and rebuilt when they
  // change.
  context_ = sws_getCachedContext(context_, crop.width, crop.height, AV_PIX_FMT_NV12, width, height, AV_PIX_FMT_NV12,
                                  SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
  if (context_ == nullptr) return out;
  // One chroma row serves two luma rows, hence crop.y / 2; interleaved U and V give two bytes per
  // two pixels, so crop.x is the same byte offset in both planes.
  const uint8_t* source[4] = {in.Y() + static_cast<size_t>(crop.y) * in.width + crop.x,
                              in.UV() + static_cast<size_t>(crop.y / 2) * in.width + crop.x, nullptr, nullptr};
  const int source_stride[4] = {in.width, in.width, 0, 0};
  uint8_t* target[4] = {out->Y(), out->UV(), nullptr, nullptr};
  const int target_stride[4] = {width, width, 0, 0};
  sws_scale(context_, source, source_stride, 0, crop.height, target, target_stride);
  return out;
}

// Nominal 1920 x 1080 held at 960 x 540, with x 101 and width 200: left 50 (50.5 truncated), right
// 150, giving a rectangle 100 wide.
SimRect SimNominalToHeld(const SimFrame& frame, int x, int y, int width, int height) {
  // Without a nominal size there is nothing to scale from, so the result is empty.
  if (frame.nominal_width <= 0 || frame.nominal_height <= 0) return SimRect{};
  auto map = [](int value, int held, int nominal) {
    // Computed in long long, so value * held cannot overflow an int.
    return static_cast<int>(static_cast<long long>(value) * held / nominal);
  };
  int left = std::clamp(map(x, frame.width, frame.nominal_width), 0, frame.width) & ~1;
  int top = std::clamp(map(y, frame.height, frame.nominal_height), 0, frame.height) & ~1;
  int right = std::clamp(map(x + width, frame.width, frame.nominal_width), 0, frame.width) & ~1;
  int bottom = std::clamp(map(y + height, frame.height, frame.nominal_height), 0, frame.height) & ~1;
  if (right <= left || bottom <= top) return SimRect{};
  return SimRect{left, top, right - left, bottom - top};
}
