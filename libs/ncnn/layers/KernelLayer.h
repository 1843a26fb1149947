// What the convolution and deconvolution layers share: the kernel, dilation,
// stride, padding, group and weight settings, the fused activation, their
// weights and bias from the model file, and the check of the input's
// channels. Checking and applying the padding and the computation stay with
// each layer.
#pragma once

#include "../Layer.h"

namespace ncnn {

class KernelLayer : public Layer {
 public:
  bool load_model(ModelBin& mb, std::string* error) override {
    if (!mb.load(static_cast<size_t>(weight_data_size_), 0, &weights_, error)) return false;
    if (bias_term_ && !mb.load(static_cast<size_t>(num_output_), 1, &bias_, error)) return false;
    return true;
  }

 protected:
  explicit KernelLayer(bool grouped) : grouped_(grouped) {}

  // Parameter keys 0-7 and 11-16.
  void LoadKernelParams(const ParamDict& pd) {
    num_output_ = pd.get(0, 0);
    kernel_w_ = pd.get(1, 0);
    kernel_h_ = pd.get(11, kernel_w_);
    dilation_w_ = pd.get(2, 1);
    dilation_h_ = pd.get(12, dilation_w_);
    stride_w_ = pd.get(3, 1);
    stride_h_ = pd.get(13, stride_w_);
    bias_term_ = pd.get(5, 0);
    weight_data_size_ = pd.get(6, 0);
    group_ = grouped_ ? pd.get(7, 1) : 1;
    pad_left_ = pd.get(4, 0);
    pad_right_ = pd.get(15, pad_left_);
    pad_top_ = pd.get(14, pad_left_);
    pad_bottom_ = pd.get(16, pad_top_);
  }

  bool KernelParamsValid() const {
    return num_output_ > 0 && kernel_w_ > 0 && kernel_h_ > 0 && dilation_w_ > 0 && dilation_h_ > 0 && stride_w_ > 0 &&
           stride_h_ > 0 && group_ > 0 && num_output_ % group_ == 0 && weight_data_size_ > 0 && kernel_w_ <= 1024 &&
           kernel_h_ <= 1024;
  }

  // Inputs per group from the weight count, then the activation (keys 9, 10).
  bool SplitWeightsAndLoadActivation(const ParamDict& pd, std::string* error) {
    long long per_input = static_cast<long long>(num_output_) * kernel_w_ * kernel_h_;
    if (weight_data_size_ % per_input != 0) {
      *error = "weight size does not fit the outputs and kernel";
      return false;
    }
    inputs_per_group_ = static_cast<int>(weight_data_size_ / per_input);
    return activation_.load(pd, 9, 10, error);
  }

  bool InputFits(const Mat& in, std::string* error) const {
    if (in.dims == 3 && in.c == inputs_per_group_ * group_) return true;
    *error = "input has " + std::to_string(in.c) + " channels, the weights want " +
             std::to_string(inputs_per_group_ * group_);
    return false;
  }

  bool grouped_;
  int num_output_ = 0, kernel_w_ = 0, kernel_h_ = 0, dilation_w_ = 1, dilation_h_ = 1, stride_w_ = 1, stride_h_ = 1;
  int bias_term_ = 0, weight_data_size_ = 0, group_ = 1, inputs_per_group_ = 0;
  int pad_left_ = 0, pad_right_ = 0, pad_top_ = 0, pad_bottom_ = 0;
  Activation activation_;
  std::vector<float> weights_, bias_;
};

}  // namespace ncnn
