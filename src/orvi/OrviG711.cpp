// G.711 A-law and mu-law encoding of 16-bit linear PCM (ITU-T G.711).
#include "OrviG711.h"

#include <stdio.h>

namespace {

// Upper bounds of the eight segments of each law.
const int16_t kAlawSegmentEnd[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
const int16_t kUlawSegmentEnd[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
constexpr int kUlawBias = 0x84;
constexpr int kUlawClip = 8159;

int Segment(int value, const int16_t* ends) {
  for (int segment = 0; segment < 8; ++segment) {
    if (value <= ends[segment]) return segment;
  }
  return 8;
}

// 13-bit magnitude, sign in the mask; even bits inverted on the line.
uint8_t LinearToAlaw(int16_t sample) {
  int value = sample >> 3;
  int mask;
  if (value >= 0) {
    mask = 0xD5;
  } else {
    mask = 0x55;
    value = -value - 1;
  }
  int segment = Segment(value, kAlawSegmentEnd);
  if (segment >= 8) return static_cast<uint8_t>(0x7F ^ mask);
  int code = segment << 4;
  code |= segment < 2 ? (value >> 1) & 0x0F : (value >> segment) & 0x0F;
  return static_cast<uint8_t>(code ^ mask);
}

// 14-bit magnitude with the bias; all bits inverted on the line.
uint8_t LinearToUlaw(int16_t sample) {
  int value = sample >> 2;
  int mask;
  if (value < 0) {
    value = -value;
    mask = 0x7F;
  } else {
    mask = 0xFF;
  }
  if (value > kUlawClip) value = kUlawClip;
  value += kUlawBias >> 2;
  int segment = Segment(value, kUlawSegmentEnd);
  if (segment >= 8) return static_cast<uint8_t>(0x7F ^ mask);
  int code = (segment << 4) | ((value >> (segment + 1)) & 0x0F);
  return static_cast<uint8_t>(code ^ mask);
}

}  // namespace

int orvi_g711_encode(int law, const int16_t* input, uint32_t input_length, uint8_t* output,
                     uint32_t* output_length) {
  if (input == nullptr || output == nullptr) {
    printf("%s %d error\n", __func__, __LINE__);
    return -1;
  }
  const uint32_t samples = input_length / 2;
  for (uint32_t i = 0; i < samples; ++i) {
    output[i] = law == 0 ? LinearToAlaw(input[i]) : LinearToUlaw(input[i]);
  }
  if (output_length != nullptr) *output_length = samples;
  return 0;
}
