// Pooling: max or average over windows, global, or adaptive to a given
// output size. Pad modes: 0 full (an extra tail so the last window fits,
// as output sizes round up), 1 valid, 2 same with the extra at the end,
// 3 same with the extra at the start. Averages count the picture's own
// cells, or with count_include_pad every cell of the padded area except the
// full mode's tail.
#include <algorithm>
#include <cfloat>

#include "Layer.h"

namespace ncnn {
namespace {

class Pooling : public Layer {
 public:
  // Heights default to widths, and each pad side falls back to another (right and top to left,
  // bottom to top), so a single value gives a square window or even padding.
  bool load_param(const ParamDict& pd, std::string* error) override {
    type_ = pd.get(0, 0);
    kernel_w_ = pd.get(1, 0);
    kernel_h_ = pd.get(11, kernel_w_);
    stride_w_ = pd.get(2, 1);
    stride_h_ = pd.get(12, stride_w_);
    pad_left_ = pd.get(3, 0);
    pad_right_ = pd.get(14, pad_left_);
    pad_top_ = pd.get(13, pad_left_);
    pad_bottom_ = pd.get(15, pad_top_);
    global_ = pd.get(4, 0);
    pad_mode_ = pd.get(5, 0);
    include_pad_ = pd.get(6, 0);
    adaptive_ = pd.get(7, 0);
    out_w_ = pd.get(8, 0);
    out_h_ = pd.get(18, out_w_);
    if (type_ < 0 || type_ > 1 || pad_mode_ < 0 || pad_mode_ > 3) {
      *error = "bad pooling type or pad mode";
      return false;
    }
    // Global and adaptive pooling never use the window, stride or padding, so those are checked
    // only for plain windowed pooling.
    if (adaptive_ && (out_w_ <= 0 || out_h_ <= 0)) {
      *error = "adaptive pooling without an output size";
      return false;
    }
    if (!global_ && !adaptive_ &&
        (kernel_w_ <= 0 || kernel_h_ <= 0 || stride_w_ <= 0 || stride_h_ <= 0 || pad_left_ < 0 || pad_right_ < 0 ||
         pad_top_ < 0 || pad_bottom_ < 0 || kernel_w_ > 4096 || kernel_h_ > 4096)) {
      *error = "bad pooling window";
      return false;
    }
    return true;
  }

  bool forward(const std::vector<const Mat*>& bottoms, std::vector<Mat>& tops, std::string* error) const override {
    const Mat& in = *bottoms[0];
    if (in.dims != 3) {
      *error = "pooling needs a 3-dimensional input";
      return false;
    }
    Mat& out = tops[0];
    // Global pooling makes a one-dimensional output with one value per channel; the count passed
    // is the plane size, so an average is the channel's sum over w*h.
    if (global_) {
      if (!out.create(in.c)) return OutOfSpace(error);
      for (int q = 0; q < in.c; ++q) out.data[q] = Reduce(in, q, 0, in.w, 0, in.h, static_cast<int>(in.plane()));
      return true;
    }
    if (adaptive_) {
      if (!out.create(out_w_, out_h_, in.c)) return OutOfSpace(error);
      for (int q = 0; q < in.c; ++q) {
        for (int y = 0; y < out_h_; ++y) {
          // The start rounds down and the end rounds up, so neighbouring windows may share a cell:
          // in.h 5 into out_h 3 gives rows [0,2), [1,4) and [3,5). The products are widened to
          // long long before dividing.
          int y0 = static_cast<int>(static_cast<long long>(y) * in.h / out_h_);
          int y1 = static_cast<int>((static_cast<long long>(y + 1) * in.h + out_h_ - 1) / out_h_);
          for (int x = 0; x < out_w_; ++x) {
            int x0 = static_cast<int>(static_cast<long long>(x) * in.w / out_w_);
            int x1 = static_cast<int>((static_cast<long long>(x + 1) * in.w + out_w_ - 1) / out_w_);
            out.row(q, y)[x] = Reduce(in, q, x0, x1, y0, y1, (x1 - x0) * (y1 - y0));
          }
        }
      }
      return true;
    }
    int left = pad_left_, right = pad_right_, top = pad_top_, bottom = pad_bottom_, tail_w = 0, tail_h = 0;
    if (pad_mode_ >= 2) {
      // Modes 2 and 3 give ResolvePadding a different start value, and it derives each pair of
      // sides from the input size, kernel and stride; the loaded left and top pads are not used
      // here.
      left = top = pad_mode_ == 2 ? -233 : -234;
      ResolvePadding(in.w, kernel_w_, stride_w_, &left, &right);
      ResolvePadding(in.h, kernel_h_, stride_h_, &top, &bottom);
    }
    long long span_w = static_cast<long long>(in.w) + left + right,
              span_h = static_cast<long long>(in.h) + top + bottom;
    if (span_w < kernel_w_ || span_h < kernel_h_) {
      *error = "input smaller than the pooling window";
      return false;
    }
    // Full mode pads the span up to the next stride step: span 10, kernel 3 and stride 2 leave
    // (10-3)%2 = 1, so the tail is 1 and out_w is (10+1-3)/2+1 = 5 instead of 4.
    if (pad_mode_ == 0) {
      if ((span_w - kernel_w_) % stride_w_) tail_w = stride_w_ - static_cast<int>((span_w - kernel_w_) % stride_w_);
      if ((span_h - kernel_h_) % stride_h_) tail_h = stride_h_ - static_cast<int>((span_h - kernel_h_) % stride_h_);
    }
    long long out_w = (span_w + tail_w - kernel_w_) / stride_w_ + 1,
              out_h = (span_h + tail_h - kernel_h_) / stride_h_ + 1;
    if (out_w > 65536 || out_h > 65536 || !out.create(static_cast<int>(out_w), static_cast<int>(out_h), in.c))
      return OutOfSpace(error);
    for (int q = 0; q < in.c; ++q) {
      for (int y = 0; y < out.h; ++y) {
        // The window is in input coordinates: it starts negative in the leading padding, may run
        // past the picture into trailing padding or the tail, and is then clipped to the picture's
        // rows.
        int wy0 = y * stride_h_ - top, wy1 = wy0 + kernel_h_;
        int y0 = std::max(wy0, 0), y1 = std::min(wy1, in.h);
        for (int x = 0; x < out.w; ++x) {
          int wx0 = x * stride_w_ - left, wx1 = wx0 + kernel_w_;
          int x0 = std::max(wx0, 0), x1 = std::min(wx1, in.w);
          // Only the picture's cells are counted; the count is 0 when the window lies wholly in
          // padding, and Reduce then returns 0.
          int count = std::max(0, x1 - x0) * std::max(0, y1 - y0);
          if (include_pad_) {
            // The padded area, without the tail that the full mode adds.
            int px = std::min(wx1, in.w + right) - std::max(wx0, -left);
            int py = std::min(wy1, in.h + bottom) - std::max(wy0, -top);
            // In the example above with no padding, the last window spans 8 to 11 but stops at
            // in.w + right = 10, so it averages over 2 cells, not 3.
            count = std::max(0, px) * std::max(0, py);
          }
          out.row(q, y)[x] = Reduce(in, q, x0, x1, y0, y1, count);
        }
      }
    }
    return true;
  }

 private:
  static bool OutOfSpace(std::string* error) {
    *error = "out of blob space";
    return false;
  }

  // Max or average of the picture cells [x0, x1) x [y0, y1); 0 for none.
  float Reduce(const Mat& in, int q, int x0, int x1, int y0, int y1, int count) const {
    // An empty range gives 0 for max as well, rather than -FLT_MAX.
    if (x1 <= x0 || y1 <= y0) return 0.f;
    if (type_ == 0) {
      float best = -FLT_MAX;
      for (int y = y0; y < y1; ++y) {
        const float* line = in.row(q, y);
        for (int x = x0; x < x1; ++x) best = std::max(best, line[x]);
      }
      return best;
    }
    float sum = 0.f;
    for (int y = y0; y < y1; ++y) {
      const float* line = in.row(q, y);
      for (int x = x0; x < x1; ++x) sum += line[x];
    }
    // The count can exceed the number of cells summed when padding counts, which lowers the
    // average; a zero count gives 0 instead of dividing.
    return count > 0 ? sum / static_cast<float>(count) : 0.f;
  }

  // The flag fields (global_, include_pad_, adaptive_) act as booleans: any nonzero value turns
  // them on.
  int type_ = 0, kernel_w_ = 0, kernel_h_ = 0, stride_w_ = 1, stride_h_ = 1;
  int pad_left_ = 0, pad_right_ = 0, pad_top_ = 0, pad_bottom_ = 0;
  int global_ = 0, pad_mode_ = 0, include_pad_ = 0, adaptive_ = 0, out_w_ = 0, out_h_ = 0;
};

}  // namespace

std::unique_ptr<Layer> CreatePooling() { return std::make_unique<Pooling>(); }

}  // namespace ncnn
