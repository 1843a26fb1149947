// Quantize (to int8 values: round half away from zero, clamp to -127..127)
// and Dequantize (scale and bias). The runner keeps every blob in fp32, so
// quantized values are whole numbers held as floats. One scale (and bias)
// for the whole blob, or one per element (1 dimension), row (2) or channel (3).
#include <cmath>

#include "Layer.h"

namespace ncnn {
namespace {

// Units is the number of groups a per-unit value covers: elements for 1 dimension, rows for 2,
// channels for 3. UnitSize is the number of elements in each group, so element i belongs to unit i
// / UnitSize; with w 4 and h 3, element 9 is in row 2.
size_t Units(const Mat& m) { return m.dims == 1 ? static_cast<size_t>(m.w) : m.dims == 2 ? m.h : m.c; }
size_t UnitSize(const Mat& m) { return m.dims == 1 ? 1 : m.dims == 2 ? static_cast<size_t>(m.w) : m.plane(); }

// A single value applies to every unit; any other count must match Units exactly.
bool Fits(const std::vector<float>& values, const Mat& m) { return values.size() == 1 || values.size() == Units(m); }

float At(const std::vector<float>& values, size_t unit) { return values.size() == 1 ? values[0] : values[unit]; }

class Quantize : public Layer {
 public:
  bool load_param(const ParamDict& pd, std::string* error) override {
    scale_size_ = pd.get(0, 1);
    if (scale_size_ <= 0) {
      *error = "bad scale count";
      return false;
    }
    return true;
  }
  bool load_model(ModelBin& mb, std::string* error) override {
    return mb.load(static_cast<size_t>(scale_size_), 1, &scale_, error);
  }
  bool forward(const std::vector<const Mat*>& bottoms, std::vector<Mat>& tops, std::string* error) const override {
    const Mat& in = *bottoms[0];
    // This is checked here rather than at load, because the unit count depends on the input's
    // shape.
    if (!Fits(scale_, in)) {
      *error = "scales do not fit the input";
      return false;
    }
    Mat& out = tops[0];
    // The output starts as the input so that it keeps its shape, and then each element is replaced
    // in place.
    out = in;
    size_t unit_size = UnitSize(in);
    for (size_t i = 0; i < out.data.size(); ++i) {
      // std::round rounds halves away from zero (2.5 gives 3, -2.5 gives -3). With scale 10, an
      // input of 13.04 gives 130, which is clamped to 127. The range is symmetric, so -128 never
      // appears.
      float value = std::round(out.data[i] * At(scale_, i / unit_size));
      out.data[i] = value > 127.f ? 127.f : value < -127.f ? -127.f : value;
    }
    return true;
  }

 private:
  int scale_size_ = 1;
  std::vector<float> scale_;
};

class Dequantize : public Layer {
 public:
  bool load_param(const ParamDict& pd, std::string* error) override {
    scale_size_ = pd.get(0, 1);
    bias_size_ = pd.get(1, 0);
    if (scale_size_ <= 0 || bias_size_ < 0) {
      *error = "bad scale or bias count";
      return false;
    }
    return true;
  }
  bool load_model(ModelBin& mb, std::string* error) override {
    if (!mb.load(static_cast<size_t>(scale_size_), 1, &scale_, error)) return false;
    // Biases follow the scales in the model data. With a bias count of 0 none are read and bias_
    // stays empty, which forward treats as no bias.
    return bias_size_ == 0 || mb.load(static_cast<size_t>(bias_size_), 1, &bias_, error);
  }
  bool forward(const std::vector<const Mat*>& bottoms, std::vector<Mat>& tops, std::string* error) const override {
    const Mat& in = *bottoms[0];
    if (!Fits(scale_, in) || (!bias_.empty() && !Fits(bias_, in))) {
      *error = "scales or biases do not fit the input";
      return false;
    }
    Mat& out = tops[0];
    out = in;
    size_t unit_size = UnitSize(in);
    for (size_t i = 0; i < out.data.size(); ++i) {
      size_t unit = i / unit_size;
      // With scales {0.5, 2} and no bias on a 2-row blob, row 0 is halved and row 1 doubled.
      out.data[i] = out.data[i] * At(scale_, unit) + (bias_.empty() ? 0.f : At(bias_, unit));
    }
    return true;
  }

 private:
  int scale_size_ = 1, bias_size_ = 0;
  std::vector<float> scale_, bias_;
};

}  // namespace

std::unique_ptr<Layer> CreateQuantize() { return std::make_unique<Quantize>(); }
std::unique_ptr<Layer> CreateDequantize() { return std::make_unique<Dequantize>(); }

}  // namespace ncnn
