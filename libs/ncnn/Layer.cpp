// The layer registry and helpers shared by the layers.
#include "Layer.h"

#include <cmath>

namespace ncnn {

// Each creator is defined alongside its own layer's code. It must also have an entry in kLayers
// below, or CreateLayer cannot find it.
std::unique_ptr<Layer> CreateAbsVal();
std::unique_ptr<Layer> CreateReLU();
std::unique_ptr<Layer> CreateConvolution();
std::unique_ptr<Layer> CreateConvolutionDepthWise();
std::unique_ptr<Layer> CreateDeconvolution();
std::unique_ptr<Layer> CreateDeconvolutionDepthWise();
std::unique_ptr<Layer> CreatePooling();
std::unique_ptr<Layer> CreatePadding();
std::unique_ptr<Layer> CreateConcat();
std::unique_ptr<Layer> CreateSlice();
std::unique_ptr<Layer> CreateSplit();
std::unique_ptr<Layer> CreateShuffleChannel();
std::unique_ptr<Layer> CreateEltwise();
std::unique_ptr<Layer> CreateQuantize();
std::unique_ptr<Layer> CreateDequantize();
std::unique_ptr<Layer> CreateInput();
std::unique_ptr<Layer> CreateMemoryData();

// The type name is matched exactly and case-sensitively in a linear scan, so the alphabetical
// order of kLayers is only for reading. A name that is not listed gives null, and ParseParam
// reports it as an unknown type.
std::unique_ptr<Layer> CreateLayer(const std::string& type) {
  struct Entry {
    const char* name;
    std::unique_ptr<Layer> (*create)();
  };
  static const Entry kLayers[] = {
      {"AbsVal", CreateAbsVal},
      {"Concat", CreateConcat},
      {"Convolution", CreateConvolution},
      {"ConvolutionDepthWise", CreateConvolutionDepthWise},
      {"Deconvolution", CreateDeconvolution},
      {"DeconvolutionDepthWise", CreateDeconvolutionDepthWise},
      {"Dequantize", CreateDequantize},
      {"Eltwise", CreateEltwise},
      {"Input", CreateInput},
      {"MemoryData", CreateMemoryData},
      {"Padding", CreatePadding},
      {"Pooling", CreatePooling},
      {"Quantize", CreateQuantize},
      {"ReLU", CreateReLU},
      {"ShuffleChannel", CreateShuffleChannel},
      {"Slice", CreateSlice},
      {"Split", CreateSplit},
  };
  for (const Entry& entry : kLayers) {
    if (type == entry.name) return entry.create();
  }
  return nullptr;
}

bool Activation::load(const ParamDict& pd, int type_id, int params_id, std::string* error) {
  type = pd.get(type_id, 0);
  params = pd.get_array(params_id);
  // needed is the number of params that apply reads: one slope for type 2, min and max for type 3,
  // alpha and beta for type 6.
  size_t needed = type == 2 ? 1 : (type == 3 || type == 6) ? 2 : 0;
  if (type < 0 || type > 6) {
    *error = "unknown activation type " + std::to_string(type);
    return false;
  }
  // Missing values get a default where one exists: leaky ReLU with slope 0 acts as ReLU, and hard
  // swish takes 0.2 and 0.5. Clip has no default and fails, so apply can index params without
  // checking.
  if (params.size() < needed) {
    if (type == 2) params = {0.f};
    if (type == 3) {
      *error = "clip activation without its bounds";
      return false;
    }
    if (type == 6) params = {0.2f, 0.5f};
  }
  return true;
}

float Activation::apply(float x) const {
  switch (type) {
    case 1:
      return x > 0.f ? x : 0.f;
    case 2:
      return x > 0.f ? x : x * params[0];
    case 3:
      return x < params[0] ? params[0] : x > params[1] ? params[1] : x;
    case 4:
      return 1.f / (1.f + std::exp(-x));
    case 5:
      return x * std::tanh(std::log1p(std::exp(x)));
    case 6: {
      // With the defaults 0.2 and 0.5, x = 1 gives gate 0.7 and result 0.7, while x = -3 gives
      // gate -0.1, clamped to 0, and result 0.
      float gate = x * params[0] + params[1];
      gate = gate < 0.f ? 0.f : gate > 1.f ? 1.f : gate;
      return x * gate;
    }
    default:
      return x;
  }
}

void ResolvePadding(int size, int kernel_extent, int stride, int* before, int* after) {
  // Only before is tested for the sentinels; explicit padding leaves both outputs as they are.
  if (*before != -233 && *before != -234) return;
  // total is the padding that lets the last window start at the last stride step. For size 8,
  // kernel_extent 3, stride 2 it is 3 + 7 / 2 * 2 - 8 = 1, so -233 gives 0 before and 1 after,
  // -234 gives 1 and 0, and the output is 4 = ceil(8 / 2).
  int total = kernel_extent + (size - 1) / stride * stride - size;
  if (total < 0) total = 0;
  if (*before == -233) {
    *before = total / 2;
    *after = total - total / 2;
  } else {
    *before = total - total / 2;
    *after = total / 2;
  }
}

}  // namespace ncnn
