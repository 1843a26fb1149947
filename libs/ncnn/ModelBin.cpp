// Weight arrays of the model file, converted to fp32.
#include "ModelBin.h"

#include <cstring>

namespace ncnn {
namespace {
constexpr uint32_t kTagFp16 = 0x01306B47;
constexpr uint32_t kTagInt8 = 0x000D4B38;
constexpr uint32_t kTagFp32 = 0x0002C056;

uint32_t ReadU32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

float ReadF32(const unsigned char* p) {
  uint32_t bits = ReadU32(p);
  float value;
  memcpy(&value, &bits, sizeof(value));
  return value;
}

// Gives the bytes needed to reach the next multiple of 4: 6 gives 2, and 8 gives 0.
size_t Padding(size_t bytes) { return (4 - bytes % 4) % 4; }
}  // namespace

float HalfToFloat(uint16_t half) {
  uint32_t sign = static_cast<uint32_t>(half & 0x8000) << 16;
  uint32_t exponent = (half >> 10) & 0x1F;
  uint32_t mantissa = half & 0x3FF;
  uint32_t bits;
  if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {
      // Subnormal: normalise into the float's range.
      int shift = 0;
      // In the subnormal path, half mantissa 1 shifts 10 times to reach bit 10. That leaves
      // mantissa 0 and exponent field 127 - 15 - 10 + 1 = 103, which is 2^-24.
      while ((mantissa & 0x400) == 0) {
        mantissa <<= 1;
        ++shift;
      }
      mantissa &= 0x3FF;
      bits = sign | static_cast<uint32_t>(127 - 15 - shift + 1) << 23 | mantissa << 13;
    }
  } else if (exponent == 0x1F) {
    // An exponent of all ones means infinity or NaN; copying the mantissa keeps which one it is.
    bits = sign | 0x7F800000u | mantissa << 13;
  } else {
    // For normal values the exponent is rebiased from 15 to 127, so exponent 15 with mantissa 0
    // becomes 1.0f.
    bits = sign | (exponent - 15 + 127) << 23 | mantissa << 13;
  }
  float value;
  memcpy(&value, &bits, sizeof(value));
  return value;
}

bool ModelBin::Take(size_t bytes, const unsigned char** where) {
  // The bound is compared by subtraction so at_ + bytes cannot overflow. at_ never passes size_,
  // and a failed Take consumes nothing.
  if (bytes > size_ - at_) return false;
  *where = data_ + at_;
  at_ += bytes;
  return true;
}

bool ModelBin::SkipPadding(size_t bytes) {
  const unsigned char* unused;
  return Take(Padding(bytes), &unused);
}

bool ModelBin::load(size_t count, int type, std::vector<float>* out, std::string* error) {
  out->assign(count, 0.f);
  const unsigned char* p = nullptr;
  // The cap of 2^28 values keeps count * 2 and count * 4 within size_t before they are passed to
  // Take.
  if (count > (size_t(1) << 28)) {
    *error = "weight array too large";
    return false;
  }
  if (type == 0) {
    if (!Take(4, &p)) {
      *error = "model file ends before a weight tag";
      return false;
    }
    uint32_t tag = ReadU32(p);
    if (tag == kTagFp16) {
      if (!Take(count * 2, &p) || !SkipPadding(count * 2)) {
        *error = "model file ends inside fp16 weights";
        return false;
      }
      // Each value is two little-endian bytes.
      for (size_t i = 0; i < count; ++i) (*out)[i] = HalfToFloat(static_cast<uint16_t>(p[2 * i] | p[2 * i + 1] << 8));
      return true;
    }
    if (tag == kTagInt8) {
      *error = "int8 weights need int8 inference, which this runner does not do";
      return false;
    }
    // Tag 0 and kTagFp32 fall through to the plain fp32 read below, with their tag already
    // consumed.
    if (tag != 0 && tag != kTagFp32) {
      const unsigned char* table;
      if (!Take(256 * 4, &table) || !Take(count, &p) || !SkipPadding(count)) {
        *error = "model file ends inside table-coded weights";
        return false;
      }
      // Each index byte selects one of the 256 four-byte floats in the table.
      for (size_t i = 0; i < count; ++i) (*out)[i] = ReadF32(table + 4 * p[i]);
      return true;
    }
  } else if (type != 1) {
    *error = "unknown weight type";
    return false;
  }
  // Type 1 arrives here directly, with no tag before its values.
  if (count > (size_ - at_) / 4 || !Take(count * 4, &p)) {
    *error = "model file ends inside fp32 weights";
    return false;
  }
  for (size_t i = 0; i < count; ++i) (*out)[i] = ReadF32(p + 4 * i);
  return true;
}

}  // namespace ncnn
