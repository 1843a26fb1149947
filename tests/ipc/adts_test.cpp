// ADTS headers against ffmpeg and ffprobe: every header of an encoded AAC
// stream parses to the frame sizes and stream parameters ffprobe reports,
// and headers built here in front of the same raw frames read back alike.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../sdk/sdk_test_env.h"
#include "RunProgram.h"
#include "orvi_ipc_sdk/rtp_pack/adts.h"

namespace {

// Rates in the order of the ADTS sampling_frequency_index, so kSampleRates[8] is 16000. The table
// turns a parsed index into the rate that ffprobe prints.
const int kSampleRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};

class AdtsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sdktest::EnsureBase();
    sdktest::ClearLog();
    // mkdtemp replaces the XXXXXX in place, so the buffer must be writable.
    char dir[] = "/tmp/adts-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    // Only these two names are removed. The rmdir result is ignored, so any other file left behind
    // keeps the directory.
    for (const char* name : {"/ffmpeg.aac", "/ours.aac"}) unlink((dir_ + name).c_str());
    rmdir(dir_.c_str());
  }

  // A missing file gives an empty string.
  std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Packet sizes, then "profile,sample_rate,channels" of the stream (one
  // ffprobe run).
  std::vector<std::string> Probe(const std::string& path) {
    int status = -1;
    std::string text = RunProgram({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                   "packet=size:stream=profile,sample_rate,channels", "-of", "csv", path},
                                  &status);
    EXPECT_EQ(status, 0);
    std::vector<std::string> lines;
    std::string stream;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      // With -of csv, each line starts with its section name; cutting the seven-character prefix
      // leaves the packet size or the stream fields.
      if (line.rfind("packet,", 0) == 0) lines.push_back(line.substr(7));
      if (line.rfind("stream,", 0) == 0) stream = line.substr(7);
    }
    while (!stream.empty() && stream.back() == ',') stream.pop_back();
    // Trailing commas are trimmed so the stream line can equal the "profile,rate,channels" string
    // built by the test. The stream entry always goes last, even when it is empty.
    lines.push_back(stream);
    return lines;
  }

  std::string dir_;
};

TEST_F(AdtsTest, HeadersOfAnEncodedStreamMatchFfprobe) {
  if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe")) GTEST_SKIP() << "no ffmpeg";
  struct Case {
    int sample_rate, channels;
  };
  // The door station's 16 kHz mono, and a stereo stream at another rate.
  const Case cases[] = {{16000, 1}, {44100, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample_rate);
    const std::string source = dir_ + "/ffmpeg.aac";
    int status = -1;
    // Half a second of a 700 Hz sine at the case's rate and channel count, encoded by ffmpeg's aac
    // encoder straight into an ADTS file.
    RunProgram({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                "sine=frequency=700:sample_rate=" + std::to_string(c.sample_rate), "-t", "0.5", "-ac",
                std::to_string(c.channels), "-c:a", "aac", "-f", "adts", source},
               &status);
    ASSERT_EQ(status, 0);
    std::string data = ReadFile(source);
    std::vector<std::string> probed = Probe(source);

    // Walk the headers; collect the raw frames behind them.
    std::vector<std::string> sizes;
    std::vector<std::string> frames;
    AdtsHeader first{};
    // frame_length covers the header and its payload, so adding it steps to the next header. The
    // checks below keep a bad length from running past the data.
    for (size_t at = 0; at < data.size();) {
      AdtsHeader header;
      ASSERT_EQ(orvi_ipc_parse_adts_header(reinterpret_cast<const uint8_t*>(data.data()) + at,
                                           static_cast<uint32_t>(data.size() - at), &header),
                0)
          << "at " << at;
      if (at == 0) first = header;
      // protection_absent 1 means there is no CRC, so each header is the 7 bytes skipped below.
      ASSERT_EQ(header.protection_absent, 1u);
      // A length above 7 makes each step move forward and leaves a non-empty payload.
      ASSERT_GT(header.frame_length, 7u);
      ASSERT_LE(at + header.frame_length, data.size());
      EXPECT_EQ(header.layer, 0u);
      EXPECT_EQ(header.sampling_frequency_index, first.sampling_frequency_index);
      sizes.push_back(std::to_string(header.frame_length));  // ffprobe counts the header in
      frames.push_back(data.substr(at + 7, header.frame_length - 7));
      at += header.frame_length;
    }
    // Probe returns one entry per packet plus the stream line, hence the +1.
    ASSERT_EQ(sizes.size() + 1, probed.size());
    EXPECT_EQ(std::vector<std::string>(probed.begin(), probed.end() - 1), sizes) << ::testing::PrintToString(sizes);
    ASSERT_LT(first.sampling_frequency_index, 12u);
    // Profile 1 is the one ffprobe names LC; any other value becomes "other", so a mismatch is
    // visible.
    const std::string params = std::string(first.profile == 1 ? "LC" : "other") + "," +
                               std::to_string(kSampleRates[first.sampling_frequency_index]) + "," +
                               std::to_string(first.channel_configuration);
    EXPECT_EQ(probed.back(), params);
    EXPECT_EQ(params, "LC," + std::to_string(c.sample_rate) + "," + std::to_string(c.channels));

    // The same frames behind headers built here.
    std::string rebuilt;
    for (const std::string& frame : frames) {
      uint8_t header[ORVI_ADTS_COMB_BUF_LEN];
      // The length given to the builder counts the 7 header bytes, as the parser's frame_length
      // does.
      ASSERT_EQ(orvi_ipc_comb_adts_header(first.profile, first.sampling_frequency_index, first.channel_configuration,
                                          static_cast<uint32_t>(frame.size() + 7), header),
                0);
      AdtsHeader again;
      ASSERT_EQ(orvi_ipc_parse_adts_header(header, 7, &again), 0);
      EXPECT_EQ(again.id, 1u);  // MPEG-2
      // The builder is expected to write buffer fullness 0x7FF and a raw_data_blocks field of
      // zero.
      EXPECT_EQ(again.buffer_fullness, 0x7FFu);
      EXPECT_EQ(again.raw_data_blocks, 0u);
      EXPECT_EQ(again.frame_length, frame.size() + 7);
      rebuilt.append(reinterpret_cast<char*>(header), 7);
      rebuilt += frame;
    }
    std::ofstream(dir_ + "/ours.aac", std::ios::binary) << rebuilt;
    // The rebuilt file must probe exactly like ffmpeg's, packet sizes and stream line alike.
    EXPECT_EQ(Probe(dir_ + "/ours.aac"), probed);
  }
}

TEST_F(AdtsTest, RefusalsAndTheLoggedRecord) {
  AdtsHeader header;
  const uint8_t not_aac[7] = {0xFF, 0xE1, 0x50, 0x80, 0x2E, 0x7F, 0xFC};
  // Refused with -1, and the reason is logged.
  EXPECT_EQ(orvi_ipc_parse_adts_header(not_aac, 7, &header), -1);
  EXPECT_TRUE(sdktest::LogHas("not aac data"));
  const uint8_t aac[7] = {0xFF, 0xF1, 0x60, 0x40, 0x2E, 0x7F, 0xFC};
  EXPECT_EQ(orvi_ipc_parse_adts_header(aac, 6, &header), -1);  // too short to hold a header
  // A null input or output gives -2, distinct from the -1 for bad data; the log prints the null
  // pointer as (nil).
  EXPECT_EQ(orvi_ipc_parse_adts_header(nullptr, 7, &header), -2);
  EXPECT_EQ(orvi_ipc_parse_adts_header(aac, 7, nullptr), -2);
  EXPECT_TRUE(sdktest::LogHas("input param error[(nil)]"));
  ASSERT_EQ(orvi_ipc_parse_adts_header(aac, 7, &header), 0);
  // Index 8 is 16000 in kSampleRates.
  EXPECT_EQ(header.profile, 1u);
  EXPECT_EQ(header.sampling_frequency_index, 8u);
  EXPECT_EQ(header.channel_configuration, 1u);
  EXPECT_EQ(header.frame_length, 371u);

  uint8_t out[ORVI_ADTS_COMB_BUF_LEN];
  // A frame length of 6 cannot hold the 7-byte header; it is refused with -2 and logged in
  // brackets.
  EXPECT_EQ(orvi_ipc_comb_adts_header(1, 8, 1, 6, out), -2);
  EXPECT_TRUE(sdktest::LogHas("input param error[6]"));
  EXPECT_EQ(orvi_ipc_comb_adts_header(1, 8, 1, 100, nullptr), -2);
  // The 0xAA fill shows which bytes the builder writes; byte 59 is expected to be zero afterwards.
  memset(out, 0xAA, sizeof(out));
  ASSERT_EQ(orvi_ipc_comb_adts_header(1, 8, 1, 371, out), 0);
  // The built header equals the parsed one except in its second byte.
  const uint8_t expected[7] = {0xFF, 0xF9, 0x60, 0x40, 0x2E, 0x7F, 0xFC};
  EXPECT_EQ(memcmp(out, expected, 7), 0);
  EXPECT_EQ(out[59], 0);

  // Raised to trace for the dump, then set back to debug for the rest of the run.
  uni_log_set_level(LOG_LEVEL_TRACE);
  orvi_ipc_show_adts_info(&header);
  uni_log_set_level(LOG_LEVEL_DEBUG);
  EXPECT_TRUE(sdktest::LogHas("ADTS INFO:"));
  EXPECT_TRUE(sdktest::LogHas("frame_length: 371"));
}

}  // namespace
