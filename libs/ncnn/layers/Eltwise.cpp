// Eltwise: product, sum (with optional coefficients per input) or maximum of
// inputs of one shape.
#include <algorithm>

#include "Layer.h"

namespace ncnn {
namespace {

class Eltwise : public Layer {
 public:
  int bottom_count() const override { return -1; }
  bool load_param(const ParamDict& pd, std::string* error) override {
    // 0 multiplies, 1 adds, 2 takes the maximum; key 1 holds the optional sum coefficients.
    op_ = pd.get(0, 0);
    coeffs_ = pd.get_array(1);
    if (op_ < 0 || op_ > 2) {
      *error = "unknown eltwise operation";
      return false;
    }
    return true;
  }
  bool forward(const std::vector<const Mat*>& bottoms, std::vector<Mat>& tops, std::string* error) const override {
    for (const Mat* bottom : bottoms) {
      // Each input is compared with the first, so every input has the same dims and sizes.
      if (!bottom->same_shape(*bottoms[0])) {
        *error = "inputs of different shapes";
        return false;
      }
    }
    // Coefficients are used only for the sum, and when given there must be one per input.
    if (op_ == 1 && !coeffs_.empty() && coeffs_.size() != bottoms.size()) {
      *error = "coefficients do not match the inputs";
      return false;
    }
    Mat& out = tops[0];
    out = *bottoms[0];
    // The output starts as the first input times its coefficient; with coefficients [0.5, 2] and
    // inputs a, b the result is 0.5a + 2b.
    float first = (op_ == 1 && !coeffs_.empty()) ? coeffs_[0] : 1.f;
    if (first != 1.f) {
      for (float& value : out.data) value *= first;
    }
    for (size_t b = 1; b < bottoms.size(); ++b) {
      const std::vector<float>& other = bottoms[b]->data;
      float coeff = (op_ == 1 && !coeffs_.empty()) ? coeffs_[b] : 1.f;
      // Equal shapes give equal data sizes, so each input can be read at the same flat index.
      for (size_t i = 0; i < out.data.size(); ++i) {
        if (op_ == 0)
          out.data[i] *= other[i];
        else if (op_ == 1)
          out.data[i] += coeff * other[i];
        else
          out.data[i] = std::max(out.data[i], other[i]);
      }
    }
    return true;
  }

 private:
  int op_ = 0;
  std::vector<float> coeffs_;
};

}  // namespace

std::unique_ptr<Layer> CreateEltwise() { return std::make_unique<Eltwise>(); }

}  // namespace ncnn
