// The simulated camera's pictures.
#include "SimCamera.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "../Journal.h"
#include "platform/Paths.h"

namespace {
struct Yuv {
  uint8_t y, u, v;
};
// White, yellow, cyan, green, magenta, red, blue, black (BT.601, limited range).
constexpr Yuv kBars[8] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                          {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128}};

// 3 x 5 digit glyphs, one row per byte (bit 2 is the left column).
constexpr uint8_t kDigits[10][5] = {{7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7},
                                    {5, 5, 7, 1, 1}, {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1},
                                    {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}};

void FillRect(SimFrame* frame, int x, int y, int width, int height, Yuv colour) {
  // Edges are clipped to the frame and rounded down to even coordinates, so every 2x2 luma block
  // keeps its single U,V pair.
  int left = std::max(0, x) & ~1, top = std::max(0, y) & ~1;
  int right = std::min(frame->width, x + width) & ~1, bottom = std::min(frame->height, y + height) & ~1;
  for (int row = top; row < bottom; ++row)
    memset(frame->Y() + static_cast<size_t>(row) * frame->width + left, colour.y, right - left);
  for (int row = top / 2; row < bottom / 2; ++row) {
    // In NV12 each interleaved U,V row serves two luma rows and is as many bytes wide as a luma
    // row.
    uint8_t* uv = frame->UV() + static_cast<size_t>(row) * frame->width;
    for (int column = left; column < right; column += 2) {
      uv[column] = colour.u;
      uv[column + 1] = colour.v;
    }
  }
}

// Bounces between 0 and range.
int Bounce(uint32_t step, int range) {
  // For range 10, steps 0 to 10 rise, step 11 gives 9, and step 20 gives 0 again.
  if (range <= 0) return 0;
  int period = 2 * range;
  int position = static_cast<int>(step % static_cast<uint32_t>(period));
  return position <= range ? position : period - position;
}
}  // namespace

SimCamera::~SimCamera() {
  if (file_) fclose(file_);
}

// The bar row is built once per Open. Even x and the pixel after it share a bar and one U,V pair,
// so the width must be even. At width 640, x 0 to 79 is white and x 80 is yellow.
void SimCamera::Open(const SimCameraSettings& settings, int width, int height) {
  width_ = width;
  height_ = height;
  bars_y_.resize(width);
  bars_uv_.resize(width);
  for (int x = 0; x < width; x += 2) {
    const Yuv& bar = kBars[std::min(7, x * 8 / width)];
    bars_y_[x] = bars_y_[x + 1] = bar.y;
    bars_uv_[x] = bar.u;
    bars_uv_[x + 1] = bar.v;
  }
  // moving_ only affects the pattern, which a file source also falls back to.
  moving_ = settings.source != "still";
  if (file_) fclose(file_);
  file_ = nullptr;
  if (settings.source == "pattern" || settings.source == "still") return;
  // A source path starting with '/' is placed under the root. Other names are looked up in the
  // root's sim folder.
  std::string path = settings.source[0] == '/' ? Plat_Path(settings.source) : Plat_SimPath(settings.source.c_str());
  struct stat info;
  // An I420 frame holds width*height luma bytes plus a quarter of that for each of U and V, so
  // 320x240 gives 115200 bytes.
  long frame_bytes = static_cast<long>(settings.yuv_width) * settings.yuv_height * 3 / 2;
  // Odd or too-small dimensions, a missing file, or a file shorter than one frame all fall back to
  // the pattern, and the reason goes to camera.log.
  if (settings.yuv_width < 2 || settings.yuv_height < 2 || (settings.yuv_width | settings.yuv_height) & 1 ||
      stat(path.c_str(), &info) != 0 || info.st_size < frame_bytes || (file_ = fopen(path.c_str(), "rb")) == nullptr) {
    HostJournal("camera.log", "yuv source " + settings.source + " unusable (size " +
                                  std::to_string(settings.yuv_width) + "x" + std::to_string(settings.yuv_height) +
                                  "): showing the test pattern");
    return;
  }
  file_width_ = settings.yuv_width;
  file_height_ = settings.yuv_height;
  // Trailing bytes that do not make a whole frame are never read.
  file_frames_ = info.st_size / frame_bytes;
  file_frame_.resize(frame_bytes);
  file_nv12_.Allocate(file_width_, file_height_);
}

void SimCamera::Render(uint32_t counter, SimFrame* frame) {
  // A failed seek or short read falls back to the pattern for that frame only.
  if (file_ && RenderFile(counter, frame)) return;
  RenderPattern(counter, frame);
}

void SimCamera::RenderPattern(uint32_t counter, SimFrame* frame) {
  int width = frame->width, height = frame->height;
  // The bars scroll by at least two pixels per frame, kept even so chroma pairs stay aligned. At
  // width 640 the step is 4, so counter 200 gives 800 % 640 = 160.
  int shift = moving_ ? static_cast<int>((counter * static_cast<uint32_t>(std::max(2, width / 160))) % width) & ~1 : 0;
  for (int row = 0; row < height; ++row) {
    uint8_t* y = frame->Y() + static_cast<size_t>(row) * width;
    // Each row is the bar row rotated left by shift, written in two copies.
    memcpy(y, bars_y_.data() + shift, width - shift);
    memcpy(y + width - shift, bars_y_.data(), shift);
  }
  for (int row = 0; row < height / 2; ++row) {
    uint8_t* uv = frame->UV() + static_cast<size_t>(row) * width;
    memcpy(uv, bars_uv_.data() + shift, width - shift);
    memcpy(uv + width - shift, bars_uv_.data(), shift);
  }
  if (!moving_) return;
  int side = std::max(4, height / 6);
  int step = std::max(2, width / 120);
  // A white square, one sixth of the height on a side, bounces across the frame, moving vertically
  // at two thirds of its horizontal speed.
  FillRect(frame, Bounce(counter * step, width - side), Bounce(counter * step * 2 / 3, height - side), side, side,
           Yuv{235, 128, 128});
  // Frame counter, bottom left: six digits on black.
  int cell = std::max(1, height / 60);
  int digit_width = 4 * cell;
  int box_height = 7 * cell;
  int top = height - box_height - 2 * cell;
  // The black box holds six digits of four cells each, plus one cell of margin on each side. At
  // height 480 the cell is 8, so the box is 208x56 with its top at 408.
  FillRect(frame, 2 * cell, top, 6 * digit_width + 2 * cell, box_height, Yuv{16, 128, 128});
  uint32_t value = counter;
  // Digits are drawn from the right with units at place 5, so only the low six digits show:
  // counter 1234567 shows "234567".
  for (int place = 5; place >= 0; --place) {
    const uint8_t* glyph = kDigits[value % 10];
    value /= 10;
    int left = 3 * cell + place * digit_width;
    for (int row = 0; row < 5; ++row) {
      for (int column = 0; column < 3; ++column) {
        // Bit 2 is the left column, so 4 >> column walks the columns from left to right.
        if (glyph[row] & (4 >> column))
          FillRect(frame, left + column * cell, top + cell + row * cell, cell, cell, Yuv{235, 128, 128});
      }
    }
  }
}

bool SimCamera::RenderFile(uint32_t counter, SimFrame* frame) {
  // The file loops: the counter modulo the number of frames picks the frame.
  long index = static_cast<long>(counter % static_cast<uint32_t>(file_frames_));
  if (fseek(file_, index * static_cast<long>(file_frame_.size()), SEEK_SET) != 0 ||
      fread(file_frame_.data(), 1, file_frame_.size(), file_) != file_frame_.size())
    return false;
  // I420 to NV12.
  size_t luma = static_cast<size_t>(file_width_) * file_height_;
  memcpy(file_nv12_.Y(), file_frame_.data(), luma);
  const uint8_t* u = file_frame_.data() + luma;
  const uint8_t* v = u + luma / 4;
  uint8_t* uv = file_nv12_.UV();
  // Each sample of the quarter-size U and V planes becomes one interleaved U,V pair.
  for (size_t i = 0; i < luma / 4; ++i) {
    uv[2 * i] = u[i];
    uv[2 * i + 1] = v[i];
  }
  // The converted picture is scaled to the frame's size, and its buffer replaces the frame's data.
  SimFramePtr scaled = scaler_.Scale(file_nv12_, SimRect{}, frame->width, frame->height);
  frame->data.swap(scaled->data);
  return true;
}

// Mirroring reverses each luma row and swaps U,V pairs as units, so U stays before V. Flipping
// exchanges rows top to bottom in both planes.
void SimMirrorFlip(SimFrame* frame, bool mirror, bool flip) {
  int width = frame->width, height = frame->height;
  if (mirror) {
    for (int row = 0; row < height; ++row)
      std::reverse(frame->Y() + static_cast<size_t>(row) * width, frame->Y() + static_cast<size_t>(row + 1) * width);
    for (int row = 0; row < height / 2; ++row) {
      uint8_t* uv = frame->UV() + static_cast<size_t>(row) * width;
      // The pair indices start at 0 and width - 2, so the two ends move inward two bytes at a
      // time.
      for (int left = 0, right = width - 2; left < right; left += 2, right -= 2) {
        std::swap(uv[left], uv[right]);
        std::swap(uv[left + 1], uv[right + 1]);
      }
    }
  }
  if (flip) {
    for (int row = 0; row < height / 2; ++row)
      std::swap_ranges(frame->Y() + static_cast<size_t>(row) * width, frame->Y() + static_cast<size_t>(row + 1) * width,
                       frame->Y() + static_cast<size_t>(height - 1 - row) * width);
    int chroma_rows = height / 2;
    // The chroma plane has height/2 rows. When that count is odd, its middle row stays in place.
    for (int row = 0; row < chroma_rows / 2; ++row)
      std::swap_ranges(frame->UV() + static_cast<size_t>(row) * width,
                       frame->UV() + static_cast<size_t>(row + 1) * width,
                       frame->UV() + static_cast<size_t>(chroma_rows - 1 - row) * width);
  }
}
