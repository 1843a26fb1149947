// Convolution and ConvolutionDepthWise (grouped; depth-wise when the group
// count equals the channels), with dilation, stride, padding and a fused
// activation. Weights: [output][input of the group][kernel row][kernel column].
#include "KernelLayer.h"

namespace ncnn {
namespace {

class Convolution : public KernelLayer {
 public:
  explicit Convolution(bool grouped) : KernelLayer(grouped) {}

  bool load_param(const ParamDict& pd, std::string* error) override {
    LoadKernelParams(pd);
    // Key 18 is the value written into the padded border.
    pad_value_ = pd.get(18, 0.f);
    if (pd.get(8, 0) != 0) {
      *error = "int8 convolution is not supported";
      return false;
    }
    if (pd.get(19, 0) != 0) {
      *error = "dynamic weights are not supported";
      return false;
    }
    // Each pad must be non-negative or one of -233 and -234. Right or bottom may be negative only
    // when left or top is also negative.
    if (!KernelParamsValid() || !ValidPad(pad_left_) || !ValidPad(pad_top_) ||
        (pad_right_ < 0 && pad_left_ >= 0) || (pad_bottom_ < 0 && pad_top_ >= 0)) {
      *error = "bad convolution settings";
      return false;
    }
    return SplitWeightsAndLoadActivation(pd, error);
  }

  bool forward(const std::vector<const Mat*>& bottoms, std::vector<Mat>& tops, std::string* error) const override {
    const Mat& in = *bottoms[0];
    if (!InputFits(in, error)) return false;
    // The span the kernel covers once dilated: kernel 3 with dilation 2 spans 5 pixels.
    int extent_w = dilation_w_ * (kernel_w_ - 1) + 1, extent_h = dilation_h_ * (kernel_h_ - 1) + 1;
    int left = pad_left_, right = pad_right_, top = pad_top_, bottom = pad_bottom_;
    // ResolvePadding gets the input size, span and stride and may rewrite the pad amounts before
    // they are used.
    ResolvePadding(in.w, extent_w, stride_w_, &left, &right);
    ResolvePadding(in.h, extent_h, stride_h_, &top, &bottom);
    // The sum is done in long long so that large pads cannot overflow before the 65536 limit is
    // checked.
    long long padded_w = static_cast<long long>(in.w) + left + right,
              padded_h = static_cast<long long>(in.h) + top + bottom;
    if (padded_w < extent_w || padded_h < extent_h || padded_w > 65536 || padded_h > 65536) {
      *error = "input smaller than the kernel";
      return false;
    }
    Mat padded;
    if (!padded.create(static_cast<int>(padded_w), static_cast<int>(padded_h), in.c)) {
      *error = "out of blob space";
      return false;
    }
    // The whole padded blob is filled with the pad value first, then the input is copied in at
    // offset (left, top).
    padded.fill(pad_value_);
    for (int q = 0; q < in.c; ++q) {
      for (int y = 0; y < in.h; ++y) {
        const float* from = in.row(q, y);
        float* to = padded.row(q, y + top) + left;
        for (int x = 0; x < in.w; ++x) to[x] = from[x];
      }
    }
    // For example, padded width 7, span 3 and stride 2 give (7-3)/2+1 = 3 columns.
    int out_w = static_cast<int>((padded_w - extent_w) / stride_w_ + 1);
    int out_h = static_cast<int>((padded_h - extent_h) / stride_h_ + 1);
    Mat& out = tops[0];
    if (!out.create(out_w, out_h, num_output_)) {
      *error = "out of blob space";
      return false;
    }
    int outputs_per_group = num_output_ / group_;
    size_t kernel_size = static_cast<size_t>(kernel_w_) * kernel_h_;
    for (int p = 0; p < num_output_; ++p) {
      // Output p belongs to group p / outputs_per_group. With 8 outputs in 2 groups, outputs 4 to
      // 7 read only the second group's input channels.
      int g = p / outputs_per_group;
      // Each output's weights are one contiguous block of inputs_per_group_ kernels.
      const float* kernel = weights_.data() + static_cast<size_t>(p) * inputs_per_group_ * kernel_size;
      float bias = bias_term_ ? bias_[p] : 0.f;
      for (int y = 0; y < out_h; ++y) {
        float* line = out.row(p, y);
        for (int x = 0; x < out_w; ++x) {
          float sum = bias;
          for (int i = 0; i < inputs_per_group_; ++i) {
            const float* k = kernel + i * kernel_size;
            int q = g * inputs_per_group_ + i;
            for (int ky = 0; ky < kernel_h_; ++ky) {
              // Row and column of the padded input under this kernel tap, from the output position
              // times the stride plus the dilated tap offset.
              const float* source = padded.row(q, y * stride_h_ + ky * dilation_h_) + x * stride_w_;
              for (int kx = 0; kx < kernel_w_; ++kx) sum += source[kx * dilation_w_] * k[ky * kernel_w_ + kx];
            }
          }
          // The fused activation runs on each finished sum, which already includes the bias.
          line[x] = activation_.apply(sum);
        }
      }
    }
    return true;
  }

 private:
  // -233 and -234 are the only negative pads accepted; ResolvePadding handles them.
  static bool ValidPad(int pad) { return pad >= 0 || pad == -233 || pad == -234; }

  float pad_value_ = 0.f;
};

}  // namespace

std::unique_ptr<Layer> CreateConvolution() { return std::make_unique<Convolution>(false); }
std::unique_ptr<Layer> CreateConvolutionDepthWise() { return std::make_unique<Convolution>(true); }

}  // namespace ncnn
