// Padding: adds rows (top, bottom), columns (left, right) and, for 3
// dimensions, channels (front, behind). Type 0 fills with a value (or a value
// per output channel), 1 repeats the edge, 2 mirrors without repeating it.
#include "Layer.h"

namespace ncnn {
namespace {

class Padding : public Layer {
 public:
  bool load_param(const ParamDict& pd, std::string* error) override {
    top_ = pd.get(0, 0);
    bottom_ = pd.get(1, 0);
    left_ = pd.get(2, 0);
    right_ = pd.get(3, 0);
    type_ = pd.get(4, 0);
    value_ = pd.get(5, 0.f);
    per_channel_size_ = pd.get(6, 0);
    front_ = pd.get(7, 0);
    behind_ = pd.get(8, 0);
    // Every amount must lie in 0..65536 and the type in 0..2.
    if (top_ < 0 || bottom_ < 0 || left_ < 0 || right_ < 0 || front_ < 0 || behind_ < 0 || type_ < 0 || type_ > 2 ||
        per_channel_size_ < 0 || top_ > 65536 || bottom_ > 65536 || left_ > 65536 || right_ > 65536 || front_ > 65536 ||
        behind_ > 65536) {
      *error = "bad padding settings";
      return false;
    }
    return true;
  }

  bool load_model(ModelBin& mb, std::string* error) override {
    if (per_channel_size_ == 0) return true;
    return mb.load(static_cast<size_t>(per_channel_size_), 1, &per_channel_, error);
  }

  bool forward(const std::vector<const Mat*>& bottoms, std::vector<Mat>& tops, std::string* error) const override {
    const Mat& in = *bottoms[0];
    // Top and bottom apply only from 2 dimensions up, and front and behind only to 3 dimensions.
    int top = in.dims >= 2 ? top_ : 0, bottom = in.dims >= 2 ? bottom_ : 0;
    int front = in.dims == 3 ? front_ : 0, behind = in.dims == 3 ? behind_ : 0;
    long long w = static_cast<long long>(in.w) + left_ + right_, h = static_cast<long long>(in.h) + top + bottom;
    long long c = static_cast<long long>(in.c) + front + behind;
    // A mirror excludes the edge, so each pad must be smaller than that axis. With 3 columns, a
    // pad of 3 would need column 3.
    if (type_ == 2 &&
        (left_ >= in.w || right_ >= in.w || top >= in.h || bottom >= in.h || front >= in.c || behind >= in.c)) {
      *error = "mirror padding wider than the input";
      return false;
    }
    // The per-channel values must cover every output channel, including those added at the front
    // and behind.
    if (per_channel_size_ > 0 && per_channel_size_ < c) {
      *error = "fewer per-channel values than channels";
      return false;
    }
    Mat& out = tops[0];
    // The size limits are checked first, so create is reached only with sizes that fit in int.
    bool made = w <= 65536 && h <= 65536 && c <= 65536 &&
                (in.dims == 1   ? out.create(static_cast<int>(w))
                 : in.dims == 2 ? out.create(static_cast<int>(w), static_cast<int>(h))
                                : out.create(static_cast<int>(w), static_cast<int>(h), static_cast<int>(c)));
    if (!made) {
      *error = "out of blob space";
      return false;
    }
    for (int q = 0; q < out.c; ++q) {
      // Each output channel picks its fill from the loaded per-channel values, or else the single
      // value.
      float fill = per_channel_size_ > 0 ? per_channel_[q] : value_;
      int source_q = Map(q - front, in.c);
      for (int y = 0; y < out.h; ++y) {
        int source_y = Map(y - top, in.h);
        float* line = out.row(q, y);
        for (int x = 0; x < out.w; ++x) {
          int source_x = Map(x - left_, in.w);
          // A position takes the fill when any axis maps outside the input, which happens only
          // with type 0.
          line[x] = (source_q < 0 || source_y < 0 || source_x < 0) ? fill : in.row(source_q, source_y)[source_x];
        }
      }
    }
    return true;
  }

 private:
  // The input index that fills position i of an axis of n; -1 for the fill value.
  int Map(int i, int n) const {
    // Inside the axis the index maps to itself.
    if (i >= 0 && i < n) return i;
    if (type_ == 0) return -1;
    // Repeats the edge: with n=4, i=-1 maps to 0 and i=5 maps to 3.
    if (type_ == 1) return i < 0 ? 0 : n - 1;
    // Mirrors without repeating the edge: with n=4, i=-1 maps to 1 and i=5 maps to 2*3-5 = 1.
    return i < 0 ? -i : 2 * (n - 1) - i;
  }

  int top_ = 0, bottom_ = 0, left_ = 0, right_ = 0, type_ = 0, per_channel_size_ = 0, front_ = 0, behind_ = 0;
  float value_ = 0.f;
  std::vector<float> per_channel_;
};

}  // namespace

std::unique_ptr<Layer> CreatePadding() { return std::make_unique<Padding>(); }

}  // namespace ncnn
