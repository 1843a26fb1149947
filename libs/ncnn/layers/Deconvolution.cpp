// Deconvolution and DeconvolutionDepthWise (transposed convolution, grouped):
// every input value adds its kernel, scaled, into the output at stride
// steps; the full output is then cut by the padding (or, with the same-size
// padding values -233 and -234, to output_w x output_h, or to the input size
// times the stride). Weights: [output][input of the group][row][column].
#include "KernelLayer.h"

namespace ncnn {
namespace {

class Deconvolution : public KernelLayer {
 public:
  explicit Deconvolution(bool grouped) : KernelLayer(grouped) {}

  bool load_param(const ParamDict& pd, std::string* error) override {
    LoadKernelParams(pd);
    // By default the bottom output pad equals the right one and output_h equals output_w.
    output_pad_right_ = pd.get(18, 0);
    output_pad_bottom_ = pd.get(19, output_pad_right_);
    output_w_ = pd.get(20, 0);
    output_h_ = pd.get(21, output_w_);
    if (pd.get(28, 0) != 0) {
      *error = "dynamic weights are not supported";
      return false;
    }
    // -233 or -234 on an axis means same-size cutting, so the usual non-negative check on pads is
    // skipped for that axis.
    bool same_w = pad_left_ == -233 || pad_left_ == -234, same_h = pad_top_ == -233 || pad_top_ == -234;
    if (!KernelParamsValid() || stride_w_ > 1024 || stride_h_ > 1024 || output_pad_right_ < 0 ||
        output_pad_bottom_ < 0 || output_w_ < 0 || output_h_ < 0 || (!same_w && (pad_left_ < 0 || pad_right_ < 0)) ||
        (!same_h && (pad_top_ < 0 || pad_bottom_ < 0))) {
      *error = "bad deconvolution settings";
      return false;
    }
    return SplitWeightsAndLoadActivation(pd, error);
  }

  bool forward(const std::vector<const Mat*>& bottoms, std::vector<Mat>& tops, std::string* error) const override {
    const Mat& in = *bottoms[0];
    if (!InputFits(in, error)) return false;
    int extent_w = dilation_w_ * (kernel_w_ - 1) + 1, extent_h = dilation_h_ * (kernel_h_ - 1) + 1;
    // For example, width 4, stride 2, kernel 3, dilation 1 and no output pad give (4-1)*2+3 = 9.
    long long full_w = static_cast<long long>(in.w - 1) * stride_w_ + extent_w + output_pad_right_;
    long long full_h = static_cast<long long>(in.h - 1) * stride_h_ + extent_h + output_pad_bottom_;
    if (full_w > 65536 || full_h > 65536) {
      *error = "output too large";
      return false;
    }
    Mat full;
    if (!full.create(static_cast<int>(full_w), static_cast<int>(full_h), num_output_)) {
      *error = "out of blob space";
      return false;
    }
    int outputs_per_group = num_output_ / group_;
    size_t kernel_size = static_cast<size_t>(kernel_w_) * kernel_h_;
    for (int p = 0; p < num_output_; ++p) {
      int g = p / outputs_per_group;
      const float* kernel = weights_.data() + static_cast<size_t>(p) * inputs_per_group_ * kernel_size;
      // Each output channel starts at its bias, and every input value then adds into it.
      full.fill_channel(p, bias_term_ ? bias_[p] : 0.f);
      for (int i = 0; i < inputs_per_group_; ++i) {
        const float* k = kernel + i * kernel_size;
        int q = g * inputs_per_group_ + i;
        for (int y = 0; y < in.h; ++y) {
          const float* source = in.row(q, y);
          for (int x = 0; x < in.w; ++x) {
            float value = source[x];
            for (int ky = 0; ky < kernel_h_; ++ky) {
              // Input pixel (x, y) adds its scaled kernel at (x*stride, y*stride); windows overlap
              // and add up when the stride is smaller than the span.
              float* target = full.row(p, y * stride_h_ + ky * dilation_h_) + x * stride_w_;
              for (int kx = 0; kx < kernel_w_; ++kx) target[kx * dilation_w_] += value * k[ky * kernel_w_ + kx];
            }
          }
        }
      }
    }
    int left, right, top, bottom;
    // Both axes are cut, and each must keep at least one column or row.
    if (!Cut(static_cast<int>(full_w), in.w, stride_w_, pad_left_, pad_right_, output_w_, &left, &right) ||
        !Cut(static_cast<int>(full_h), in.h, stride_h_, pad_top_, pad_bottom_, output_h_, &top, &bottom)) {
      *error = "padding leaves no output";
      return false;
    }
    int out_w = static_cast<int>(full_w) - left - right, out_h = static_cast<int>(full_h) - top - bottom;
    Mat& out = tops[0];
    if (!out.create(out_w, out_h, num_output_)) {
      *error = "out of blob space";
      return false;
    }
    for (int p = 0; p < num_output_; ++p) {
      for (int y = 0; y < out_h; ++y) {
        const float* from = full.row(p, y + top) + left;
        float* to = out.row(p, y);
        // The activation is applied only to the values that stay after the cut.
        for (int x = 0; x < out_w; ++x) to[x] = activation_.apply(from[x]);
      }
    }
    return true;
  }

 private:
  // What to cut from each end of one axis of the full output.
  static bool Cut(int full, int in, int stride, int pad_before, int pad_after, int wanted, int* before, int* after) {
    if (pad_before == -233 || pad_before == -234) {
      // The target size is output_w or output_h when set, else input times stride. With full 9,
      // input 4 and stride 2 the target is 8 and the cut 1: -233 cuts 0 before and 1 after, while
      // -234 cuts 1 before and 0 after.
      long long target = wanted > 0 ? wanted : static_cast<long long>(in) * stride;
      long long cut = full - target;
      // A full output smaller than the target is not cut at all.
      if (cut < 0) cut = 0;
      *before = static_cast<int>(pad_before == -233 ? cut / 2 : cut - cut / 2);
      *after = static_cast<int>(cut) - *before;
    } else {
      *before = pad_before;
      *after = pad_after;
    }
    // Fails when the cuts would remove the whole axis, e.g. explicit pads 5 and 4 on a full size
    // of 9.
    return static_cast<long long>(*before) + *after < full;
  }

  int output_pad_right_ = 0, output_pad_bottom_ = 0, output_w_ = 0, output_h_ = 0;
};

}  // namespace

std::unique_ptr<Layer> CreateDeconvolution() { return std::make_unique<Deconvolution>(false); }
std::unique_ptr<Layer> CreateDeconvolutionDepthWise() { return std::make_unique<Deconvolution>(true); }

}  // namespace ncnn
