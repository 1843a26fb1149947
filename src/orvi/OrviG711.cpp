// G.711 A-law and mu-law (ITU-T G.711) through tables made at compile time:
// encoding looks up the sample's magnitude and applies the sign as a mask,
// decoding reads a 256-entry table of samples.
#include "OrviG711.h"

#include <stdio.h>

#include <array>

namespace {

// ITU-T G.711 encoding of a non-negative 16-bit value, segment by segment.
constexpr int Segment(int value, const int (&ends)[8]) {
  for (int segment = 0; segment < 8; ++segment) {
    if (value <= ends[segment]) return segment;
  }
  return 8;
}

constexpr int kAlawSegmentEnd[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
constexpr int kUlawSegmentEnd[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};

// 13-bit magnitude; even bits inverted on the line (0xD5 for the smallest).
constexpr uint8_t AlawOfPositive(int sample) {
  const int value = sample >> 3;
  const int segment = Segment(value, kAlawSegmentEnd);
  if (segment >= 8) return static_cast<uint8_t>(0x7F ^ 0xD5);
  const int step = segment < 2 ? (value >> 1) & 0x0F : (value >> segment) & 0x0F;
  return static_cast<uint8_t>(((segment << 4) | step) ^ 0xD5);
}

// 14-bit magnitude plus the bias of 33; all bits inverted on the line.
constexpr uint8_t UlawOfPositive(int sample) {
  int value = sample >> 2;
  if (value > 8159) value = 8159;
  value += 33;
  const int segment = Segment(value, kUlawSegmentEnd);
  if (segment >= 8) return 0x80;
  return static_cast<uint8_t>(((segment << 4) | ((value >> (segment + 1)) & 0x0F)) ^ 0xFF);
}

// Codes of the magnitudes 16i (A-law) and 4 + 8i (mu-law): one entry per step
// of the finest segment.
constexpr std::array<uint8_t, 2048> MakeAlawTable() {
  std::array<uint8_t, 2048> table{};
  for (int i = 0; i < 2048; ++i) table[i] = AlawOfPositive(16 * i);
  return table;
}

constexpr std::array<uint8_t, 4096> MakeUlawTable() {
  std::array<uint8_t, 4096> table{};
  for (int i = 0; i < 4096; ++i) table[i] = UlawOfPositive(4 + 8 * i);
  return table;
}

// ITU-T G.711 expansion. Mu-law's two zero codes give -2 and +2 here, so
// that silence decodes to a little noise of either sign rather than to 0.
constexpr std::array<int16_t, 256> MakeAlawDecodeTable() {
  std::array<int16_t, 256> table{};
  for (int code = 0; code < 256; ++code) {
    const int bits = code ^ 0x55;
    int magnitude = (bits & 0x0F) << 4;
    const int segment = (bits & 0x70) >> 4;
    if (segment == 0) {
      magnitude += 8;
    } else {
      magnitude = (magnitude + 0x108) << (segment - 1);
    }
    table[code] = static_cast<int16_t>((bits & 0x80) ? magnitude : -magnitude);
  }
  return table;
}

constexpr std::array<int16_t, 256> MakeUlawDecodeTable() {
  std::array<int16_t, 256> table{};
  for (int code = 0; code < 256; ++code) {
    const int bits = ~code & 0xFF;
    const int magnitude = ((((bits & 0x0F) << 3) + 0x84) << ((bits & 0x70) >> 4)) - 0x84;
    table[code] = static_cast<int16_t>((bits & 0x80) ? -magnitude : magnitude);
  }
  table[0x7F] = -2;
  table[0xFF] = 2;
  return table;
}

constexpr std::array<uint8_t, 2048> kAlawTable = MakeAlawTable();
constexpr std::array<uint8_t, 4096> kUlawTable = MakeUlawTable();
constexpr std::array<int16_t, 256> kAlawDecode = MakeAlawDecodeTable();
constexpr std::array<int16_t, 256> kUlawDecode = MakeUlawDecodeTable();

// Magnitude (-32768 counts as -32767) and the sign as a mask over the code.
uint8_t Encode(int law, int16_t sample) {
  const int mask = sample < 0 ? 0x7F : 0xFF;
  int magnitude = sample < 0 ? -static_cast<int>(sample) : sample;
  if (magnitude > 32767) magnitude = 32767;
  if (law == 0) return static_cast<uint8_t>(kAlawTable[magnitude >> 4] & mask);
  if (magnitude < 4) return static_cast<uint8_t>(mask);
  return static_cast<uint8_t>(kUlawTable[(magnitude - 4) >> 3] & mask);
}

int EncodeEvery(int law, const int16_t* input, uint32_t count, uint32_t stride, uint8_t* output,
                uint32_t* output_length, const char* func) {
  if (input == nullptr || output == nullptr) {
    printf("%s %d error\n", func, __LINE__);
    return -1;
  }
  for (uint32_t i = 0; i < count; ++i) output[i] = Encode(law, input[i * stride]);
  if (output_length != nullptr) *output_length = count;
  return 0;
}

}  // namespace

int orvi_g711_encode(int law, const int16_t* input, uint32_t input_length, uint8_t* output,
                     uint32_t* output_length) {
  return EncodeEvery(law, input, input_length / 2, 1, output, output_length, __func__);
}

int orvi_g711_encode_16K(int law, const int16_t* input, uint32_t input_length, uint8_t* output,
                         uint32_t* output_length) {
  return EncodeEvery(law, input, input_length / 4, 2, output, output_length, __func__);
}

int orvi_g711_decode(int law, const uint8_t* input, uint32_t count, int16_t* output, uint32_t* output_length) {
  if (input == nullptr || output == nullptr) {
    printf("%s %d error\n", __func__, __LINE__);
    return -1;
  }
  const std::array<int16_t, 256>& table = law == 0 ? kAlawDecode : kUlawDecode;
  for (uint32_t i = 0; i < count; ++i) output[i] = table[input[i]];
  if (output_length != nullptr) *output_length = count * 2;
  return 0;
}
