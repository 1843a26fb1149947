// The AAC encoder layer: frame sizes, ADTS framing, the AudioSpecificConfig,
// draining, and streams that ffprobe, ffmpeg and the faad program decode.
#include "faac.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "RunProgram.h"
#include "TestRoot.h"

namespace {
// Opens the encoder and sets MPEG-4 LC at a fixed bit rate with 16-bit input. format 1 gives ADTS
// frames (EncodeTone checks their headers) and 0 gives raw frames. Returns nullptr if opening or
// configuring fails, closing the handle in the second case. The frame sizes faacEncOpen reports
// are discarded.
faacEncHandle OpenDoorConfig(unsigned long rate = 8000, unsigned channels = 1, unsigned format = 1) {
  unsigned long input = 0, output = 0;
  faacEncHandle encoder = faacEncOpen(rate, channels, &input, &output);
  if (encoder == nullptr) return nullptr;
  faacEncConfigurationPtr config = faacEncGetCurrentConfiguration(encoder);
  config->mpegVersion = MPEG4;
  config->aacObjectType = LOW;
  config->allowMidside = 1;
  config->useTns = 0;
  config->bitRate = 48000;
  config->bandWidth = 0;
  config->quantqual = 50;
  config->outputFormat = format;
  config->inputFormat = FAAC_INPUT_16BIT;
  if (faacEncSetConfiguration(encoder, config) != 1) {
    faacEncClose(encoder);
    return nullptr;
  }
  return encoder;
}

// offset carries the phase on, so a block starting at f*1024 continues the previous one without a
// jump.
std::vector<int16_t> Sine(size_t count, double hz, unsigned rate, size_t offset = 0) {
  std::vector<int16_t> samples(count);
  for (size_t i = 0; i < count; ++i)
    samples[i] = static_cast<int16_t>(9000 * std::sin(2 * M_PI * hz * static_cast<double>(i + offset) / rate));
  return samples;
}

// A sine changes sign twice a period, so halved changes over count/rate seconds give hertz: 1000
// Hz over 8000 samples at 8000 Hz gives about 2000 changes, and 2000/2*8000/8000 = 1000.
double Frequency(const int16_t* samples, size_t count, unsigned rate) {
  int changes = 0;
  for (size_t i = 1; i < count; ++i) changes += (samples[i - 1] < 0) != (samples[i] < 0);
  return changes / 2.0 * rate / static_cast<double>(count);
}

// Encodes seconds of a tone into ADTS frames, each checked against its header.
std::string EncodeTone(faacEncHandle encoder, int frames, double hz) {
  std::string stream;
  unsigned char out[2048];
  for (int f = 0; f < frames; ++f) {
    std::vector<int16_t> block = Sine(1024, hz, 8000, static_cast<size_t>(f) * 1024);
    // The pointer type is int32_t, but FAAC_INPUT_16BIT makes the encoder read 16-bit samples;
    // 1024 is the mono input size the open reports.
    int got = faacEncEncode(encoder, reinterpret_cast<int32_t*>(block.data()), 1024, out, sizeof(out));
    EXPECT_GE(got, 0);
    // 0 means the encoder is still holding input back; such calls add nothing to the stream.
    if (got <= 0) continue;
    EXPECT_GT(got, 7);
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[1], 0xF1);                            // MPEG-4, no CRC
    EXPECT_EQ(out[2] >> 6, 1);                          // LC
    EXPECT_EQ((out[2] >> 2) & 0xF, 11);                 // 8000 Hz
    // The 3-bit channel configuration is split: its top bit is the low bit of out[2], and the
    // other two bits are the top of out[3].
    EXPECT_EQ((out[3] >> 6) | ((out[2] & 1) << 2), 1);  // mono
    // The 13-bit ADTS frame length spans bytes 3 to 5 (2 + 8 + 3 bits) and includes the 7-byte
    // header, so it must equal the bytes returned.
    int length = (out[3] & 3) << 11 | out[4] << 3 | out[5] >> 5;
    EXPECT_EQ(length, got);
    stream.append(reinterpret_cast<char*>(out), static_cast<size_t>(got));
  }
  return stream;
}
}  // namespace

TEST(Faac, OpenReportsFrameSizesAndRefusesOtherRates) {
  unsigned long input = 0, output = 0;
  faacEncHandle encoder = faacEncOpen(8000, 1, &input, &output);
  ASSERT_NE(encoder, nullptr);
  // The input size counts samples over all channels: 1024 here, and 2048 for stereo below.
  EXPECT_EQ(input, 1024u);
  EXPECT_GE(output, 775u);
  EXPECT_EQ(faacEncClose(encoder), 0);
  encoder = faacEncOpen(16000, 2, &input, &output);
  ASSERT_NE(encoder, nullptr);
  EXPECT_EQ(input, 2048u);
  faacEncClose(encoder);
  // 9000 Hz is refused, and so are zero channels.
  EXPECT_EQ(faacEncOpen(9000, 1, &input, &output), nullptr);
  EXPECT_EQ(faacEncOpen(8000, 0, &input, &output), nullptr);
}

TEST(Faac, DecoderSpecificInfoAndRefusedConfigurations) {
  faacEncHandle encoder = OpenDoorConfig();
  ASSERT_NE(encoder, nullptr);
  unsigned char* info = nullptr;
  unsigned long size = 0;
  // On success (0) info points to a buffer released with free below.
  ASSERT_EQ(faacEncGetDecoderSpecificInfo(encoder, &info, &size), 0);
  ASSERT_EQ(size, 2u);
  // AudioSpecificConfig packs 5 bits of object type (2, LC), 4 bits of rate index (11) and 4 bits
  // of channels (1), then three zero bits: 00010 1011 0001 000 gives 0x15 0x88.
  EXPECT_EQ(info[0], 0x15);  // LC, index 11 (8000 Hz)
  EXPECT_EQ(info[1], 0x88);  // mono
  free(info);
  faacEncConfigurationPtr config = faacEncGetCurrentConfiguration(encoder);
  // Each refused attempt starts from a copy of the accepted configuration, so only one field
  // differs.
  faacEncConfiguration wanted = *config;
  wanted.aacObjectType = SSR;
  EXPECT_EQ(faacEncSetConfiguration(encoder, &wanted), 0);
  wanted = *config;
  wanted.inputFormat = FAAC_INPUT_24BIT;
  EXPECT_EQ(faacEncSetConfiguration(encoder, &wanted), 0);
  faacEncClose(encoder);
}

TEST(Faac, RawFramesDrainAndBufferLimits) {
  faacEncHandle encoder = OpenDoorConfig(8000, 1, 0);
  ASSERT_NE(encoder, nullptr);
  unsigned char out[2048];
  std::vector<int16_t> block = Sine(1024, 440, 8000);
  int produced = 0;
  for (int f = 0; f < 4; ++f) {
    int got = faacEncEncode(encoder, reinterpret_cast<int32_t*>(block.data()), 1024, out, sizeof(out));
    ASSERT_GE(got, 0);
    if (got > 0) {
      // Fails if the first 12 bits are the ADTS sync word.
      EXPECT_FALSE(out[0] == 0xFF && (out[1] & 0xF0) == 0xF0) << "raw frames carry no ADTS header";
      ++produced;
    }
  }
  // The encoder's delay holds frames back until it is drained.
  EXPECT_LT(produced, 4);
  int drained = 0;
  for (int i = 0; i < 8; ++i) {
    // A null input with zero samples drains one held-back frame per call until 0; the loop is
    // capped at 8 calls.
    int got = faacEncEncode(encoder, nullptr, 0, out, sizeof(out));
    ASSERT_GE(got, 0);
    if (got == 0) break;
    ++drained;
  }
  // Every one of the four blocks must come out as a frame, either at once or in the drain.
  EXPECT_GE(produced + drained, 4);
  // More samples than a frame, or no room for the frame: refused.
  EXPECT_EQ(faacEncEncode(encoder, reinterpret_cast<int32_t*>(block.data()), 1025, out, sizeof(out)), -1);
  faacEncClose(encoder);

  encoder = OpenDoorConfig();
  ASSERT_NE(encoder, nullptr);
  int got = 0;
  for (int f = 0; f < 4 && got == 0; ++f)
    got = faacEncEncode(encoder, reinterpret_cast<int32_t*>(block.data()), 1024, out, 8);
  EXPECT_EQ(got, -1);
  faacEncClose(encoder);
}

TEST(Faac, AToneDecodesWithFfmpegAndFaad) {
  TestRoot root;
  faacEncHandle encoder = OpenDoorConfig();
  ASSERT_NE(encoder, nullptr);
  // 24 frames × 1024 samples = 24576 samples, 3.07 s at 8000 Hz.
  std::string stream = EncodeTone(encoder, 24, 1000.0);  // about 3 s
  faacEncClose(encoder);
  ASSERT_FALSE(stream.empty());
  std::string path = root.Host("/tone.aac");
  // The temporary stream is flushed and closed at the end of the statement, before ffprobe reads
  // the file.
  std::ofstream(path, std::ios::binary) << stream;

  int status = -1;
  std::string probe = RunProgram({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels",
                                  "-of", "default=noprint_wrappers=1", path},
                                 &status);
  ASSERT_EQ(status, 0);
  EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << probe;
  EXPECT_NE(probe.find("sample_rate=8000"), std::string::npos) << probe;
  EXPECT_NE(probe.find("channels=1"), std::string::npos) << probe;

  std::string pcm =
      RunProgram({"ffmpeg", "-v", "error", "-i", path, "-f", "s16le", "-ac", "1", "-ar", "8000", "-"}, &status);
  ASSERT_EQ(status, 0);
  ASSERT_GT(pcm.size(), 16000u);
  // The middle second: past the encoder's start-up.
  const auto* samples = reinterpret_cast<const int16_t*>(pcm.data()) + 4000;
  // 8000 samples from offset 4000: from 0.5 s to 1.5 s of the decoded audio.
  EXPECT_NEAR(Frequency(samples, 8000, 8000), 1000.0, 10.0);

  // The ffmpeg checks have already run; only the faad part is skipped.
  if (!HaveProgram("faad")) GTEST_SKIP() << "no faad program";
  std::string wav = root.Host("/tone.wav");
  RunProgram({"faad", "-q", "-o", wav, path}, &status);
  ASSERT_EQ(status, 0);
  // faad writes 16-bit PCM at the rate and channel count it chose (it may
  // take the stream for implicit SBR and double the rate).
  std::string decoded = root.ReadFile("/tone.wav");
  ASSERT_GT(decoded.size(), 44u);
  const auto* header = reinterpret_cast<const uint8_t*>(decoded.data());
  // Reads the canonical 44-byte WAV header: channels at offset 22 and rate at offset 24 (its low
  // three bytes).
  unsigned channels = header[22] | header[23] << 8;
  unsigned rate = header[24] | header[25] << 8 | header[26] << 16;
  ASSERT_GT(channels, 0u);
  ASSERT_GT(rate, 0u);
  std::vector<int16_t> first;
  const auto* all = reinterpret_cast<const int16_t*>(decoded.data() + 44);
  // Steps over interleaved frames and keeps only the first channel's sample.
  for (size_t i = 0; i + channels <= (decoded.size() - 44) / 2; i += channels) first.push_back(all[i]);
  ASSERT_GT(first.size(), 2u * rate);
  // One second starting half a second in, at faad's own rate, so a doubled rate still measures
  // 1000 Hz.
  EXPECT_NEAR(Frequency(first.data() + rate / 2, rate, rate), 1000.0, 10.0);
}

// Left carries 500 Hz and right 2000 Hz; with mid/side allowed, each decoded channel must still
// keep its own tone.
TEST(Faac, StereoChannelsStayApart) {
  TestRoot root;
  unsigned long input = 0, output = 0;
  faacEncHandle encoder = faacEncOpen(8000, 2, &input, &output);
  ASSERT_NE(encoder, nullptr);
  faacEncConfigurationPtr config = faacEncGetCurrentConfiguration(encoder);
  config->inputFormat = FAAC_INPUT_16BIT;
  config->allowMidside = 1;
  ASSERT_EQ(faacEncSetConfiguration(encoder, config), 1);
  std::string stream;
  std::vector<int16_t> block(2048);
  unsigned char out[4096];
  // Sixteen blocks (at 0 to 15360) of 1024 samples per channel, about 2.05 s; no drain follows.
  for (size_t at = 0; at < 16000; at += 1024) {
    std::vector<int16_t> left = Sine(1024, 500, 8000, at), right = Sine(1024, 2000, 8000, at);
    for (size_t i = 0; i < 1024; ++i) block[2 * i] = left[i], block[2 * i + 1] = right[i];
    // 2048 counts both channels of the 1024 interleaved pairs.
    int got = faacEncEncode(encoder, reinterpret_cast<int32_t*>(block.data()), 2048, out, sizeof(out));
    ASSERT_GE(got, 0);
    stream.append(reinterpret_cast<char*>(out), static_cast<size_t>(got));
  }
  faacEncClose(encoder);
  std::string path = root.Host("/stereo.aac");
  std::ofstream(path, std::ios::binary) << stream;
  int status = -1;
  std::string pcm = RunProgram({"ffmpeg", "-v", "error", "-i", path, "-f", "s16le", "-ac", "2", "-"}, &status);
  ASSERT_EQ(status, 0);
  // Needs 12000 stereo frames (4 bytes each) to measure frames 4000 to 11999.
  ASSERT_GT(pcm.size(), 4u * 12000);
  const auto* samples = reinterpret_cast<const int16_t*>(pcm.data());
  std::vector<int16_t> channels[2];
  for (size_t i = 4000; i < 12000; ++i)
    channels[0].push_back(samples[2 * i]), channels[1].push_back(samples[2 * i + 1]);
  EXPECT_NEAR(Frequency(channels[0].data(), channels[0].size(), 8000), 500.0, 10.0);
  EXPECT_NEAR(Frequency(channels[1].data(), channels[1].size(), 8000), 2000.0, 10.0);
}
