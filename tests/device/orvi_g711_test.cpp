// G.711 encoder: code tables of both laws, the round trip within each law's
// step, lengths and the refusal of missing buffers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "orvi/OrviG711.h"

namespace {

// ITU-T G.711 decoding, to check the encoder against.
int AlawToLinear(uint8_t code) {
  code ^= 0x55;
  int magnitude = (code & 0x0F) << 4;
  int segment = (code & 0x70) >> 4;
  if (segment == 0) {
    magnitude += 8;
  } else {
    magnitude += 0x108;
    magnitude <<= segment - 1;
  }
  return (code & 0x80) ? magnitude : -magnitude;
}

int UlawToLinear(uint8_t code) {
  code = static_cast<uint8_t>(~code);
  int magnitude = (((code & 0x0F) << 3) + 0x84) << ((code & 0x70) >> 4);
  return (code & 0x80) ? 0x84 - magnitude : magnitude - 0x84;
}

uint8_t Encode(int law, int16_t sample) {
  uint8_t code = 0;
  uint32_t length = 0;
  EXPECT_EQ(orvi_g711_encode(law, &sample, 2, &code, &length), 0);
  EXPECT_EQ(length, 1u);
  return code;
}

TEST(OrviG711, KnownCodesOfBothLaws) {
  struct Case {
    int law;
    int16_t sample;
    uint8_t code;
  };
  // Codes of a reference G.711 encoder for the same samples. Negative A-law
  // samples are taken in one's complement as in the ITU reference coder, so
  // the tie at -16 codes like -8.
  const Case cases[] = {
      {0, 0, 0xD5},    {0, -1, 0x55},    {0, 8, 0xD5},     {0, -8, 0x55},
      {0, 16, 0xD4},   {0, -16, 0x55},   {0, 32767, 0xAA}, {0, INT16_MIN, 0x2A},
      {0, 1000, 0xFA}, {0, -1000, 0x7A}, {0, 100, 0xD3},   {0, -100, 0x53},
      {0, 4095, 0x9A}, {0, -4096, 0x1A}, {0, 12345, 0xBD}, {0, -12345, 0x3D},
      {1, 0, 0xFF},    {1, -1, 0x7E},    {1, 8, 0xFE},     {1, -8, 0x7E},
      {1, 16, 0xFD},   {1, -16, 0x7D},   {1, 32767, 0x80}, {1, INT16_MIN, 0x00},
      {1, 1000, 0xCE}, {1, -1000, 0x4E}, {1, 100, 0xF2},   {1, -100, 0x72},
      {1, 4095, 0xAF}, {1, -4096, 0x2F}, {1, 12345, 0x97}, {1, -12345, 0x17},
      {7, 1000, 0xCE},  // any law but 0 is mu-law
  };

  for (const Case& c : cases) {
    EXPECT_EQ(Encode(c.law, c.sample), c.code) << "law " << c.law << " sample " << c.sample;
  }
}

TEST(OrviG711, DecodedCodesStayWithinTheStepOfTheSample) {
  for (int law : {0, 1}) {
    for (int sample = -32768; sample <= 32767; sample += 7) {
      uint8_t code = Encode(law, static_cast<int16_t>(sample));
      int decoded = law == 0 ? AlawToLinear(code) : UlawToLinear(code);
      // The quantisation step grows with the magnitude: 1/16 of it, at least 16.
      int step = std::max(16, std::abs(sample) / 16 + 16);
      ASSERT_LE(std::abs(decoded - sample), step) << "law " << law << " sample " << sample;
    }
  }
}

TEST(OrviG711, LengthsAndMissingBuffers) {
  std::vector<int16_t> pcm(320, 100);
  std::vector<uint8_t> out(400, 0xEE);
  uint32_t length = 99;
  ASSERT_EQ(orvi_g711_encode(0, pcm.data(), 640, out.data(), &length), 0);
  EXPECT_EQ(length, 320u);  // a 640-byte capture frame gives 320 codes
  EXPECT_EQ(out[319], Encode(0, 100));
  EXPECT_EQ(out[320], 0xEE);
  ASSERT_EQ(orvi_g711_encode(0, pcm.data(), 3, out.data(), &length), 0);
  EXPECT_EQ(length, 1u);
  ASSERT_EQ(orvi_g711_encode(0, pcm.data(), 1, out.data(), &length), 0);
  EXPECT_EQ(length, 0u);
  out[0] = 0xEE;
  length = 99;
  EXPECT_EQ(orvi_g711_encode(0, nullptr, 640, out.data(), &length), -1);
  EXPECT_EQ(orvi_g711_encode(1, pcm.data(), 640, nullptr, &length), -1);
  EXPECT_EQ(out[0], 0xEE);
  EXPECT_EQ(length, 99u);
}

}  // namespace
