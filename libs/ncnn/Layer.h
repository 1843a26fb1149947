// One layer of a network: its settings from the parameter file, its weights
// from the model file, and its computation from bottom blobs to top blobs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ModelBin.h"
#include "ParamDict.h"
#include "ncnn/mat.h"

namespace ncnn {

class Layer {
 public:
  virtual ~Layer() = default;
  // Settings; false with a message when they make no sense.
  virtual bool load_param(const ParamDict& pd, std::string* error) {
    (void)pd;
    (void)error;
    return true;
  }
  virtual bool load_model(ModelBin& mb, std::string* error) {
    (void)mb;
    (void)error;
    return true;
  }
  // How many bottoms and tops the layer takes (-1: any number, at least one).
  virtual int bottom_count() const { return 1; }
  virtual int top_count() const { return 1; }
  // false with a message when the bottoms do not fit the layer.
  virtual bool forward(const std::vector<const Mat*>& bottoms, std::vector<Mat>& tops, std::string* error) const = 0;
};

// The layer of a type name; null for a type the runner does not have.
std::unique_ptr<Layer> CreateLayer(const std::string& type);

// Shared helpers of the layers.
// Fused activation of convolutions: 0 none, 1 ReLU, 2 leaky ReLU (slope),
// 3 clip (min, max), 4 sigmoid, 5 mish, 6 hard swish (alpha, beta).
struct Activation {
  int type = 0;
  std::vector<float> params;
  bool load(const ParamDict& pd, int type_id, int params_id, std::string* error);
  float apply(float x) const;
};

// The padding of one axis: explicit values, or -233 (same, extra at the end)
// and -234 (same, extra at the start) for an output of ceil(size / stride).
void ResolvePadding(int size, int kernel_extent, int stride, int* before, int* after);

}  // namespace ncnn
