// G.711: known codes of both laws, sign symmetry, decoding, the 16 kHz form,
// lengths and missing buffers, and every sample and code against ffmpeg's
// pcm_alaw and pcm_mulaw.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "RunProgram.h"
#include "orvi/OrviG711.h"

namespace {

// Codes one sample by passing its 2 bytes; the encoder counts input in bytes, so exactly one code
// must come back, and EXPECT rather than ASSERT still lets the caller compare the returned code.
uint8_t Encode(int law, int16_t sample) {
  uint8_t code = 0;
  uint32_t length = 0;
  EXPECT_EQ(orvi_g711_encode(law, &sample, 2, &code, &length), 0);
  EXPECT_EQ(length, 1u);
  return code;
}

// Decodes one code; the reported length is in output bytes, so a single sample reads as 2.
int16_t Decode(int law, uint8_t code) {
  int16_t sample = 0;
  uint32_t length = 0;
  EXPECT_EQ(orvi_g711_decode(law, &code, 1, &sample, &length), 0);
  EXPECT_EQ(length, 2u);
  return sample;
}

// Each row fixes the code a law must give one sample, covering the quietest levels, full scale and
// INT16_MIN on both laws.
TEST(OrviG711, KnownCodesOfBothLaws) {
  struct Case {
    int law;
    int16_t sample;
    uint8_t code;
  };
  // Sign and magnitude: a negative sample codes like its magnitude with the
  // sign bit cleared; -32768 like -32767.
  const Case cases[] = {
      {0, 0, 0xD5},    {0, -1, 0x55},    {0, 8, 0xD5},     {0, -8, 0x55},     {0, 15, 0xD5},
      {0, 16, 0xD4},   {0, -16, 0x54},   {0, 32767, 0xAA}, {0, INT16_MIN, 0x2A},
      {0, 1000, 0xFA}, {0, -1000, 0x7A}, {0, 100, 0xD3},   {0, -100, 0x53},
      {0, 4095, 0x9A}, {0, -4096, 0x05}, {0, 12345, 0xBD}, {0, -12345, 0x3D},
      {1, 0, 0xFF},    {1, 1, 0xFF},     {1, 2, 0xFF},     {1, 3, 0xFF},      {1, -1, 0x7F},
      {1, -3, 0x7F},   {1, 4, 0xFE},     {1, 8, 0xFE},     {1, -8, 0x7E},     {1, 12, 0xFD},
      {1, 16, 0xFD},   {1, -16, 0x7D},   {1, 32767, 0x80}, {1, INT16_MIN, 0x00},
      {1, 1000, 0xCE}, {1, -1000, 0x4E}, {1, 100, 0xF2},   {1, -100, 0x72},
      {1, 4095, 0xAF}, {1, -4096, 0x2F}, {1, 12345, 0x97}, {1, -12345, 0x17},
      {7, 1000, 0xCE},  // any law but 0 is mu-law
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(c.law, c.sample), c.code) << "law " << c.law << " sample " << c.sample;
  }
  // For every magnitude from 1 to 32767, the negative sample's code must be the positive code with
  // bit 7 cleared; -32768 has no positive twin, so only the table covers it.
  for (int law : {0, 1}) {
    for (int sample = 1; sample <= 32767; ++sample) {
      ASSERT_EQ(Encode(law, static_cast<int16_t>(-sample)), Encode(law, static_cast<int16_t>(sample)) & 0x7F)
          << "law " << law << " sample " << sample;
    }
  }
}

// Each row fixes the level a code must decode to; law 9 checks that a law other than 0 decodes as
// mu-law.
TEST(OrviG711, DecodingGivesTheLevelsOfTheLaw) {
  struct Case {
    int law;
    uint8_t code;
    int16_t sample;
  };
  const Case cases[] = {
      {0, 0xD5, 8},     {0, 0x55, -8},     {0, 0xAA, 32256}, {0, 0x2A, -32256}, {0, 0xFA, 1008},
      {1, 0xFF, 2},     {1, 0x7F, -2},     {1, 0xFE, 8},     {1, 0x7E, -8},     {1, 0x80, 32124},
      {1, 0x00, -32124}, {9, 0xCE, 988},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decode(c.law, c.code), c.sample) << "law " << c.law << " code " << int(c.code);
  }
  // Every decoded level codes back to its own code (the two zero codes of
  // mu-law aside, which decode to +-2 and code as the zero codes again).
  for (int law : {0, 1}) {
    // Every one of the 256 codes must survive decode then encode, so the zero codes 0x7F and 0xFF,
    // decoding to -2 and 2, must code back to themselves, as the table's rows for -3..-1 and 0..3
    // imply.
    for (int code = 0; code < 256; ++code) {
      EXPECT_EQ(Encode(law, Decode(law, static_cast<uint8_t>(code))), code) << "law " << law << " code " << code;
    }
  }
}

// Even samples ramp by 40 (at most 638 x 40 = 25520) and odd ones sit at -5000, so any code taken
// from an odd sample would stand out; 1280 bytes give 320 codes, and out[320] keeps its 0xEE guard
// to prove nothing is written past them.
TEST(OrviG711, SixteenKilohertzFormCodesEverySecondSample) {
  std::vector<int16_t> pcm(640);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(i % 2 == 0 ? i * 40 : -5000);
  std::vector<uint8_t> out(400, 0xEE);
  uint32_t length = 0;
  ASSERT_EQ(orvi_g711_encode_16K(1, pcm.data(), 1280, out.data(), &length), 0);
  EXPECT_EQ(length, 320u);
  for (uint32_t i = 0; i < 320; ++i) ASSERT_EQ(out[i], Encode(1, pcm[2 * i])) << i;
  EXPECT_EQ(out[320], 0xEE);
  // With 7 bytes only one code comes out: a code needs a whole 4-byte pair of samples, and the 3
  // bytes left over are ignored.
  ASSERT_EQ(orvi_g711_encode_16K(0, pcm.data(), 7, out.data(), &length), 0);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(orvi_g711_encode_16K(0, nullptr, 1280, out.data(), &length), -1);
  EXPECT_EQ(orvi_g711_encode_16K(0, pcm.data(), 1280, nullptr, &length), -1);
}

// The 0xEE fill and the length of 99 act as guards: a failed call must leave both untouched.
TEST(OrviG711, LengthsAndMissingBuffers) {
  std::vector<int16_t> pcm(320, 100);
  std::vector<uint8_t> out(400, 0xEE);
  uint32_t length = 99;
  ASSERT_EQ(orvi_g711_encode(0, pcm.data(), 640, out.data(), &length), 0);
  EXPECT_EQ(length, 320u);  // a 640-byte capture frame gives 320 codes
  EXPECT_EQ(out[319], Encode(0, 100));
  EXPECT_EQ(out[320], 0xEE);
  // Odd lengths drop the trailing byte: 3 bytes give one code and 1 byte gives none.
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

  std::vector<int16_t> samples(10, 7);
  // Four codes give 8 bytes, and samples[4] keeping its 7 shows that only four samples are
  // written.
  ASSERT_EQ(orvi_g711_decode(0, out.data(), 4, samples.data(), &length), 0);
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(samples[4], 7);
  length = 99;
  EXPECT_EQ(orvi_g711_decode(0, nullptr, 4, samples.data(), &length), -1);
  EXPECT_EQ(orvi_g711_decode(1, out.data(), 4, nullptr, &length), -1);
  EXPECT_EQ(length, 99u);
}

// ffmpeg as the independent codec: raw input from a file, raw output on its
// standard output.
class G711AgainstFfmpeg : public ::testing::Test {
 protected:
  // Skips when ffmpeg is absent; dir_ is set only after mkdtemp succeeds, so TearDown removes
  // nothing after a skip.
  void SetUp() override {
    if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
    char dir[] = "/tmp/g711-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  // Only the input file is ever created in the directory, since ffmpeg writes to its standard
  // output.
  void TearDown() override {
    if (!dir_.empty()) {
      unlink((dir_ + "/in").c_str());
      rmdir(dir_.c_str());
    }
  }

  // Rewrites the input file on every call and reads it as raw 8 kHz mono in in_format; a non-zero
  // status fails the test, but the output is still returned.
  std::string Convert(const std::string& input, const std::string& in_format, const std::string& out_format) {
    std::ofstream(dir_ + "/in", std::ios::binary).write(input.data(), static_cast<std::streamsize>(input.size()));
    int status = -1;
    std::string output = RunProgram({"ffmpeg", "-v", "error", "-f", in_format, "-ar", "8000", "-ac", "1", "-i",
                                     dir_ + "/in", "-f", out_format, "pipe:1"},
                                    &status);
    EXPECT_EQ(status, 0);
    return output;
  }

  std::string dir_;
};

TEST_F(G711AgainstFfmpeg, EveryCodeDecodesAsFfmpegDecodesIt) {
  std::string codes;
  for (int code = 0; code < 256; ++code) codes.push_back(static_cast<char>(code));
  for (int law : {0, 1}) {
    // 256 codes decode to 512 bytes of 16-bit samples.
    std::string decoded = Convert(codes, law == 0 ? "alaw" : "mulaw", "s16le");
    ASSERT_EQ(decoded.size(), 512u);
    for (int code = 0; code < 256; ++code) {
      int16_t theirs;
      memcpy(&theirs, decoded.data() + 2 * code, 2);
      int16_t expected = theirs;
      // The one difference: mu-law's two zero codes give -2 and +2 here.
      if (law == 1 && code == 0x7F) expected = -2;
      if (law == 1 && code == 0xFF) expected = 2;
      EXPECT_EQ(Decode(law, static_cast<uint8_t>(code)), expected) << "law " << law << " code " << code;
    }
  }
}

TEST_F(G711AgainstFfmpeg, EverySampleCodesToFfmpegsCodeOrItsNeighbour) {
  std::string pcm;
  std::vector<int16_t> samples;
  // All 65536 samples from -32768 to 32767, 131072 bytes in all.
  for (int sample = -32768; sample <= 32767; ++sample) samples.push_back(static_cast<int16_t>(sample));
  pcm.assign(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
  std::string codes;
  for (int code = 0; code < 256; ++code) codes.push_back(static_cast<char>(code));
  for (int law : {0, 1}) {
    // The law's levels as ffmpeg decodes them.
    std::string decoded = Convert(codes, law == 0 ? "alaw" : "mulaw", "s16le");
    ASSERT_EQ(decoded.size(), 512u);
    int16_t levels[256];
    memcpy(levels, decoded.data(), sizeof(levels));
    std::string theirs = Convert(pcm, "s16le", law == 0 ? "alaw" : "mulaw");
    ASSERT_EQ(theirs.size(), samples.size());
    std::vector<uint8_t> ours(samples.size());
    uint32_t length = 0;
    // The length is given in bytes, pcm.size(), and must yield one code per sample.
    ASSERT_EQ(orvi_g711_encode(law, samples.data(), pcm.size(), ours.data(), &length), 0);
    ASSERT_EQ(length, samples.size());
    // ffmpeg puts its decisions half-way between neighbouring levels and
    // rounds negative samples down by up to 3; G.711 puts some of them a step
    // away at the segment edges. Where the two differ, the codes must be
    // neighbours whose levels enclose the sample.
    size_t differ = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
      const uint8_t a = ours[i];
      const uint8_t b = static_cast<uint8_t>(theirs[i]);
      // Where the codes differ, both levels must bracket the sample, and no level of any code may
      // lie strictly between them, so the two codes are adjacent on the law's scale.
      if (a == b) continue;
      ++differ;
      int level_a = levels[a];
      int level_b = levels[b];
      int low = std::min(level_a, level_b);
      int high = std::max(level_a, level_b);
      ASSERT_LE(low, samples[i]) << "law " << law << " sample " << samples[i];
      ASSERT_GE(high, samples[i]) << "law " << law << " sample " << samples[i];
      for (int code = 0; code < 256; ++code) {
        int level = levels[code];
        ASSERT_FALSE(level > low && level < high) << "law " << law << " sample " << samples[i];
      }
    }
    // At most 1310 of the 65536 samples, under one in fifty, may code differently from ffmpeg.
    EXPECT_LT(differ, samples.size() / 50) << "law " << law;
  }
}

}  // namespace
