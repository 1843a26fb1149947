// Element-wise layers: AbsVal and ReLU (with an optional negative slope).
#include <cmath>

#include "Layer.h"

namespace ncnn {
namespace {

class AbsVal : public Layer {
 public:
  bool forward(const std::vector<const Mat*>& bottoms, std::vector<Mat>& tops, std::string* error) const override {
    (void)error;
    // The output starts as a copy of the input and is changed in place, so every shape passes
    // through unchanged.
    tops[0] = *bottoms[0];
    for (float& value : tops[0].data) value = std::fabs(value);
    return true;
  }
};

class ReLU : public Layer {
 public:
  bool load_param(const ParamDict& pd, std::string* error) override {
    (void)error;
    // The slope comes from key 0. The default 0 gives a plain ReLU; a slope of 0.1 maps -5 to
    // -0.5.
    slope_ = pd.get(0, 0.f);
    return true;
  }
  bool forward(const std::vector<const Mat*>& bottoms, std::vector<Mat>& tops, std::string* error) const override {
    (void)error;
    tops[0] = *bottoms[0];
    for (float& value : tops[0].data) {
      // Only negative values are scaled; zero and positive values are kept.
      if (value < 0.f) value *= slope_;
    }
    return true;
  }

 private:
  float slope_ = 0.f;
};

}  // namespace

std::unique_ptr<Layer> CreateAbsVal() { return std::make_unique<AbsVal>(); }
std::unique_ptr<Layer> CreateReLU() { return std::make_unique<ReLU>(); }

}  // namespace ncnn
