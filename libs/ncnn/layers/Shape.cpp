// Layers that move data without arithmetic: Concat and Slice along an axis,
// Split (copies) and ShuffleChannel. An axis counts from the outermost size
// of the blob (channels for 3 dimensions, rows for 2), negative from the end.
#include <cstring>

#include "Layer.h"

namespace ncnn {
namespace {

// A blob seen as [outer][mid][inner] around one axis.
struct AxisView {
  // outer * mid * inner is the element count; the elements of one outer index lie together as mid
  // * inner floats.
  size_t outer = 1, mid = 1, inner = 1;
};

// The sizes of a blob as [c][h][w], with 1 for the dimensions it lacks.
void Shape3(const Mat& m, int shape[3]) {
  shape[0] = m.dims == 3 ? m.c : 1;
  shape[1] = m.dims >= 2 ? m.h : 1;
  shape[2] = m.w;
}

// Position in [c][h][w] of an axis of a blob with `dims` dimensions; -1 when out of range.
int AxisPosition(int axis, int dims) {
  // Negative axes count from the end, and positions align to the right of [c][h][w]: with 2
  // dimensions, axis 0 is position 1 (rows), and with 3 dimensions, axis -1 is position 2
  // (columns).
  if (axis < 0) axis += dims;
  if (axis < 0 || axis >= dims) return -1;
  return 3 - dims + axis;
}

// For example, shape [4][5][6] at position 1 gives outer 4, mid 5 and inner 6.
AxisView View(const int shape[3], int position) {
  AxisView view;
  for (int i = 0; i < position; ++i) view.outer *= static_cast<size_t>(shape[i]);
  view.mid = static_cast<size_t>(shape[position]);
  for (int i = position + 1; i < 3; ++i) view.inner *= static_cast<size_t>(shape[i]);
  return view;
}

bool MakeShaped(Mat* m, int dims, const int shape[3]) {
  // This creates a blob of the given rank, taking its sizes from the right end of shape.
  if (dims == 1) return m->create(shape[2]);
  if (dims == 2) return m->create(shape[2], shape[1]);
  return m->create(shape[2], shape[1], shape[0]);
}

class Concat : public Layer {
 public:
  int bottom_count() const override { return -1; }
  bool load_param(const ParamDict& pd, std::string* error) override {
    (void)error;
    axis_ = pd.get(0, 0);
    return true;
  }
  bool forward(const std::vector<const Mat*>& bottoms, std::vector<Mat>& tops, std::string* error) const override {
    // The first input sets the rank and the sizes; each input, the first included, must match them
    // at every position except the axis.
    int dims = bottoms[0]->dims;
    int position = AxisPosition(axis_, dims);
    if (position < 0) {
      *error = "axis out of range";
      return false;
    }
    int shape[3];
    Shape3(*bottoms[0], shape);
    long long total = 0;
    for (const Mat* bottom : bottoms) {
      int other[3];
      Shape3(*bottom, other);
      for (int i = 0; i < 3; ++i) {
        if (bottom->dims != dims || (i != position && other[i] != shape[i])) {
          *error = "inputs differ beside the axis";
          return false;
        }
      }
      total += other[position];
    }
    // This limits the joined length along the axis, so larger totals are refused before anything
    // is allocated.
    if (total > 65536 * 4) {
      *error = "output too large";
      return false;
    }
    shape[position] = static_cast<int>(total);
    Mat& out = tops[0];
    if (!MakeShaped(&out, dims, shape)) {
      *error = "out of blob space";
      return false;
    }
    // For every outer index, each input's mid*inner block goes after those of the inputs before
    // it. Joining rows of widths 2 and 3 (2 dimensions, axis 1): whole.mid is 5, and for row o the
    // first input lands at o*5 and the second at o*5+2.
    AxisView whole = View(shape, position);
    size_t offset = 0;
    for (const Mat* bottom : bottoms) {
      int part_shape[3];
      Shape3(*bottom, part_shape);
      AxisView part = View(part_shape, position);
      size_t block = part.mid * part.inner;
      for (size_t o = 0; o < part.outer; ++o)
        memcpy(out.data.data() + o * whole.mid * whole.inner + offset, bottom->data.data() + o * block,
               block * sizeof(float));
      offset += block;
    }
    return true;
  }

 private:
  int axis_ = 0;
};

class Slice : public Layer {
 public:
  int top_count() const override { return -1; }
  bool load_param(const ParamDict& pd, std::string* error) override {
    // The sizes come as floats and are truncated to int.
    std::vector<float> slices = pd.get_array(0);
    if (slices.empty()) {
      *error = "slice without slices";
      return false;
    }
    for (float value : slices) {
      int size = static_cast<int>(value);
      // -233 marks a size that is shared out at run time; every other size must be positive.
      if (size != -233 && size <= 0) {
        *error = "bad slice size";
        return false;
      }
      slices_.push_back(size);
    }
    axis_ = pd.get(1, 0);
    return true;
  }
  bool forward(const std::vector<const Mat*>& bottoms, std::vector<Mat>& tops, std::string* error) const override {
    const Mat& in = *bottoms[0];
    // The output count must equal the number of sizes, since each output takes the size at its own
    // index.
    if (tops.size() != slices_.size()) {
      *error = "number of slices differs from the outputs";
      return false;
    }
    int position = AxisPosition(axis_, in.dims);
    if (position < 0) {
      *error = "axis out of range";
      return false;
    }
    int shape[3];
    Shape3(in, shape);
    AxisView whole = View(shape, position);
    int remaining = shape[position];
    size_t offset = 0;
    for (size_t t = 0; t < tops.size(); ++t) {
      // A -233 share is what is left divided by the outputs still to fill, rounding down, so the
      // last share takes the rest: an axis of 10 with three shares gives 3, 3 and 4, and with {4,
      // -233, -233} it gives 4, 3 and 3.
      int size = slices_[t] == -233 ? remaining / static_cast<int>(tops.size() - t) : slices_[t];
      // A share that rounds down to 0, or a fixed size larger than what remains, fails the call.
      if (size <= 0 || size > remaining) {
        *error = "slices larger than the input";
        return false;
      }
      int part_shape[3] = {shape[0], shape[1], shape[2]};
      part_shape[position] = size;
      if (!MakeShaped(&tops[t], in.dims, part_shape)) {
        *error = "out of blob space";
        return false;
      }
      size_t block = static_cast<size_t>(size) * whole.inner;
      // Each output copies size*inner floats per outer index, starting at offset within the
      // input's outer stride of mid*inner.
      for (size_t o = 0; o < whole.outer; ++o)
        memcpy(tops[t].data.data() + o * block, in.data.data() + o * whole.mid * whole.inner + offset,
               block * sizeof(float));
      offset += block;
      remaining -= size;
    }
    return true;
  }

 private:
  std::vector<int> slices_;
  int axis_ = 0;
};

class Split : public Layer {
 public:
  int top_count() const override { return -1; }
  bool forward(const std::vector<const Mat*>& bottoms, std::vector<Mat>& tops, std::string* error) const override {
    (void)error;
    // Every output is a whole copy of the input, so any number of outputs works.
    for (Mat& top : tops) top = *bottoms[0];
    return true;
  }
};

// Channels seen as [group][channels / group] come out as [channels / group][group]
// (reverse: the other way round).
class ShuffleChannel : public Layer {
 public:
  bool load_param(const ParamDict& pd, std::string* error) override {
    group_ = pd.get(0, 1);
    reverse_ = pd.get(1, 0);
    if (group_ <= 0) {
      *error = "bad group";
      return false;
    }
    return true;
  }
  bool forward(const std::vector<const Mat*>& bottoms, std::vector<Mat>& tops, std::string* error) const override {
    const Mat& in = *bottoms[0];
    // The group count must divide the channels evenly so that the grid below is complete;
    // load_param has already made group_ positive.
    if (in.dims != 3 || in.c % group_ != 0) {
      *error = "channels do not divide into the groups";
      return false;
    }
    // The channels form a rows x columns grid that is read by rows and written by columns. With 6
    // channels and group 2, rows 2 and columns 3 give the order 0,3,1,4,2,5; reverse makes rows 3
    // and columns 2, which maps 0,3,1,4,2,5 back to 0 to 5.
    int rows = reverse_ ? in.c / group_ : group_;
    int columns = in.c / rows;
    Mat& out = tops[0];
    if (!out.create_like(in)) {
      *error = "out of blob space";
      return false;
    }
    for (int r = 0; r < rows; ++r) {
      for (int k = 0; k < columns; ++k)
        memcpy(out.channel(k * rows + r), in.channel(r * columns + k), in.plane() * sizeof(float));
    }
    return true;
  }

 private:
  int group_ = 1, reverse_ = 0;
};

}  // namespace

std::unique_ptr<Layer> CreateConcat() { return std::make_unique<Concat>(); }
std::unique_ptr<Layer> CreateSlice() { return std::make_unique<Slice>(); }
std::unique_ptr<Layer> CreateSplit() { return std::make_unique<Split>(); }
std::unique_ptr<Layer> CreateShuffleChannel() { return std::make_unique<ShuffleChannel>(); }

}  // namespace ncnn
