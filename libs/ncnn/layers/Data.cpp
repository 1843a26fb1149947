// Layers without inputs: Input (its blob is given to the extractor) and
// MemoryData (a constant blob from the model file, fp32).
#include "Layer.h"

namespace ncnn {
namespace {

// The number of dimensions depends on which sizes are set: c > 0 gives 3, else h > 0 gives 2, else
// 1. So w=4, h=0, c=0 makes a 1-D blob of 4.
bool MakeSized(Mat* m, int w, int h, int c) {
  if (c > 0) return m->create(w, h, c);
  if (h > 0) return m->create(w, h);
  return m->create(w);
}

class Input : public Layer {
 public:
  int bottom_count() const override { return 0; }
  bool forward(const std::vector<const Mat*>& bottoms, std::vector<Mat>& tops, std::string* error) const override {
    (void)bottoms;
    (void)tops;
    *error = "input not given";
    return false;
  }
};

class MemoryData : public Layer {
 public:
  int bottom_count() const override { return 0; }
  bool load_param(const ParamDict& pd, std::string* error) override {
    w_ = pd.get(0, 0);
    h_ = pd.get(1, 0);
    c_ = pd.get(2, 0);
    Mat probe;
    // Key 11 above 1 is refused, and so is a channel count without a height. The probe checks the
    // size against the blob limits before any model data is read.
    if (pd.get(11, 0) > 1 || w_ <= 0 || h_ < 0 || c_ < 0 || (c_ > 0 && h_ == 0) || !MakeSized(&probe, w_, h_, c_)) {
      *error = "bad memory data size";
      return false;
    }
    return true;
  }
  bool load_model(ModelBin& mb, std::string* error) override {
    if (!MakeSized(&data_, w_, h_, c_)) {
      *error = "out of blob space";
      return false;
    }
    // Reads exactly as many floats as the blob holds, straight into its storage.
    return mb.load(data_.total(), 1, &data_.data, error);
  }
  bool forward(const std::vector<const Mat*>& bottoms, std::vector<Mat>& tops, std::string* error) const override {
    (void)bottoms;
    (void)error;
    // Each forward copies the constant, so later layers can change their copy without touching
    // data_.
    tops[0] = data_;
    return true;
  }

 private:
  int w_ = 0, h_ = 0, c_ = 0;
  Mat data_;
};

}  // namespace

std::unique_ptr<Layer> CreateInput() { return std::make_unique<Input>(); }
std::unique_ptr<Layer> CreateMemoryData() { return std::make_unique<MemoryData>(); }

}  // namespace ncnn
