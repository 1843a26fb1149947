// Reader of the model file: the weights of the layers one after the other.
// A weight array is either plain little-endian fp32 (type 1), or (type 0)
// starts with a 4-byte tag that says how it is stored: all zero for fp32,
// 0x01306B47 for fp16, 0x000D4B38 for int8, 0x0002C056 for fp32, anything
// else for a table of 256 floats followed by one byte index per value. fp16,
// int8 and index arrays are padded to a multiple of 4 bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace ncnn {

class ModelBin {
 public:
  ModelBin(const unsigned char* data, size_t size) : data_(data), size_(size) {}

  // count values of the given type; false with a message when the file ends
  // early or the tag is one the runner does not compute with (int8).
  bool load(size_t count, int type, std::vector<float>* out, std::string* error);
  size_t consumed() const { return at_; }

 private:
  bool Take(size_t bytes, const unsigned char** where);
  bool SkipPadding(size_t bytes);

  const unsigned char* data_;
  size_t size_;
  size_t at_ = 0;
};

// IEEE half to single precision.
float HalfToFloat(uint16_t half);

}  // namespace ncnn
