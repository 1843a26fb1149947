// The simulated encoders: access units as the SoC gives them, GOP and IDR
// requests, and pictures that decode at their size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../platform/host/mi/SimEncoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {
// Codec numbers handed to SimEncoderSettings::codec and SimRepackAccessUnit; the helpers here also
// use them to pick the NAL header layout and the FFmpeg decoder, and anything that is neither
// kH264 nor kH265 is decoded as MJPEG.
constexpr int kH264 = 2, kH265 = 3, kJpeg = 4;

// One NAL unit found by Units: the type read from its header byte, and the offset of the first
// zero of its 4-byte start code.
struct Unit {
  int type;
  size_t offset;  // of its 4-byte start code
};

// The NAL units of a repacked access unit; every one must start with 00 00 00 01.
std::vector<Unit> Units(int codec, const std::vector<uint8_t>& data) {
  std::vector<Unit> units;
  // Finds each 00 00 01 and demands a zero just before it, so a unit is reported at i - 1; a
  // pattern at index 0 has no room for that zero and fails the test. The bound i + 4 < size keeps
  // data[i + 3], the header byte, inside the buffer.
  for (size_t i = 0; i + 4 < data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      EXPECT_GT(i, 0u) << "3-byte start code at the start";
      if (i == 0) continue;
      EXPECT_EQ(data[i - 1], 0) << "3-byte start code at " << i;
      uint8_t header = data[i + 3];
      // H.264 keeps the type in the low five bits of the header byte, H.265 in bits 1 to 6: for
      // H.265 a header byte of 0x26 gives (0x26 >> 1) & 0x3F = 19.
      units.push_back(Unit{codec == kH264 ? header & 0x1F : (header >> 1) & 0x3F, i - 1});
    }
  }
  return units;
}

std::vector<int> Types(int codec, const std::vector<uint8_t>& data) {
  std::vector<int> types;
  // Only the sequence of types, so a whole access unit can be compared against an expected list in
  // one EXPECT_EQ.
  for (const Unit& unit : Units(codec, data)) types.push_back(unit.type);
  return types;
}

SimFrame Picture(int width, int height, uint32_t number) {
  SimFrame frame;
  frame.Allocate(width, height);
  // Luma is a diagonal ramp that moves by 3 per picture number, so consecutive pictures differ and
  // P pictures have something to code: pixel (10, 5) of picture 2 is 10 + 5 + 6 = 21. The width *
  // height / 2 chroma bytes are all 128.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) frame.Y()[y * width + x] = static_cast<uint8_t>((x + y + 3 * number) & 0xFF);
  for (size_t i = 0; i < static_cast<size_t>(width) * height / 2; ++i) frame.UV()[i] = 128;
  // Timestamps are in microseconds, 40000 apart for 25 pictures a second; the 10^12 base is above
  // 2^32, so a pts cut to 32 bits fails every check that compares it.
  frame.pts = 1000000000000ull + number * 40000ull;  // beyond 32 bits
  return frame;
}

// Decodes the access units in order; returns the picture size of the last one.
std::pair<int, int> DecodedSize(int codec, const std::vector<SimAccessUnit>& units) {
  // Decodes with FFmpeg's send/receive calls; the count of decoded pictures must equal the number
  // of units, and the size returned is that of the last picture, or {0, 0} if none came out.
  const AVCodec* decoder = avcodec_find_decoder(codec == kH264   ? AV_CODEC_ID_H264
                                                : codec == kH265 ? AV_CODEC_ID_HEVC
                                                                 : AV_CODEC_ID_MJPEG);
  AVCodecContext* context = avcodec_alloc_context3(decoder);
  EXPECT_EQ(avcodec_open2(context, decoder, nullptr), 0);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::pair<int, int> size{0, 0};
  int decoded = 0;
  for (const SimAccessUnit& unit : units) {
    // The packet is allocated at the unit's size and filled by copy, then unreferenced after
    // sending so the next iteration can allocate it afresh.
    av_new_packet(packet, static_cast<int>(unit.data.size()));
    memcpy(packet->data, unit.data.data(), unit.data.size());
    EXPECT_EQ(avcodec_send_packet(context, packet), 0);
    av_packet_unref(packet);
    // Every picture this packet made available is drained before the next send, so pictures do not
    // pile up in the decoder.
    while (avcodec_receive_frame(context, frame) == 0) {
      size = {frame->width, frame->height};
      ++decoded;
    }
  }
  // A null packet puts the decoder into draining, releasing pictures it held back; without it the
  // last pictures would go uncounted and the count check would fail.
  avcodec_send_packet(context, nullptr);
  while (avcodec_receive_frame(context, frame) == 0) {
    size = {frame->width, frame->height};
    ++decoded;
  }
  EXPECT_EQ(decoded, static_cast<int>(units.size()));
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  return size;
}

// A 160 x 96 H.264 or H.265 encoder at 25 fps with a GOP of 10 (400 ms).
SimEncoderSettings SmallGop10(int codec) {
  // Fields not set here keep their SimEncoderSettings defaults.
  SimEncoderSettings settings;
  settings.codec = codec;
  settings.width = 160;
  settings.height = 96;
  settings.gop = 10;
  return settings;
}
}  // namespace

TEST(SimEncoder, RepackKeepsParameterSetsAndSlicesWithFourByteStartCodes) {
  // Each case is an access unit as the SoC hands it, with 3-byte start codes and extra units; the
  // expected types list every unit the repacked output must hold, in order, so any input unit
  // whose type is absent from the list must have been removed.
  struct Case {
    const char* name;
    int codec;
    std::vector<uint8_t> input;
    std::vector<int> types;
    // The type the repacker reports for the whole access unit, in every case that of its slice.
    int nal_type;
  };
  const Case cases[] = {
      {"h264 IDR with SEI and 3-byte codes",
       kH264,
       {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x06, 5, 5, 0, 0, 1, 0x65, 9, 9, 9},
       {7, 8, 5},
       5},
      {"h264 P with an access unit delimiter", kH264, {0, 0, 0, 1, 0x09, 0x10, 0, 0, 1, 0x41, 7, 7}, {1}, 1},
      {"h265 IDR_N_LP becomes IDR_W_RADL",
       kH265,
       {0, 0,    0, 1, 0x40, 1, 1, 0,    0, 0, 1, 0x42, 1, 2,    0, 0, 0,
        1, 0x44, 1, 3, 0,    0, 1, 0x4E, 1, 4, 0, 0,    1, 0x28, 1, 5},
       {32, 33, 34, 19},
       19},
      {"h265 P", kH265, {0, 0, 0, 1, 0x02, 0x01, 8, 8}, {1}, 1},
  };
  for (const Case& test : cases) {
    std::vector<uint8_t> out;
    // Starts at -1 so a call that never writes the type fails the comparison.
    int nal_type = -1;
    SimRepackAccessUnit(test.codec, test.input.data(), test.input.size(), &out, &nal_type);
    EXPECT_EQ(Types(test.codec, out), test.types) << test.name;
    EXPECT_EQ(nal_type, test.nal_type) << test.name;
    // ASSERT rather than EXPECT because the next check reads the first four bytes.
    ASSERT_GE(out.size(), 4u) << test.name;
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 1})) << test.name;
  }
}

TEST(SimEncoder, H26xGopHasParameterSetsBeforeEveryIdrAndHonoursIdrRequests) {
  for (int codec : {kH264, kH265}) {
    SimEncoderSettings settings = SmallGop10(codec);
    settings.max_kbps = 512;
    settings.min_qp = 12;
    settings.max_qp = 36;
    std::string error;
    auto encoder = SimEncoder::Open(settings, &error);
    ASSERT_TRUE(encoder) << error;
    std::vector<SimAccessUnit> units;
    // Picture 13 carries an IDR request; each call must succeed and append its output to units.
    for (uint32_t n = 0; n < 25; ++n) ASSERT_TRUE(encoder->Encode(Picture(160, 96, n), n == 13, &units));
    ASSERT_EQ(units.size(), 25u) << "one access unit per picture, no delay";
    // IDR units must carry the parameter sets ahead of the slice (SPS, PPS for H.264; VPS, SPS,
    // PPS for H.265), while P units hold only their slice.
    const int idr = codec == kH264 ? 5 : 19;
    const std::vector<int> idr_types = codec == kH264 ? std::vector<int>{7, 8, 5} : std::vector<int>{32, 33, 34, 19};
    for (size_t n = 0; n < units.size(); ++n) {
      // GOP 10 from 0, restarted by the request at 13.
      bool expect_idr = n == 0 || n == 10 || n == 13 || n == 23;
      // The GOP count restarts at the requested IDR, so the next one falls at 13 + 10 = 23, not
      // 20.
      EXPECT_EQ(units[n].nal_type, expect_idr ? idr : 1) << "codec " << codec << " unit " << n;
      EXPECT_EQ(Types(codec, units[n].data), expect_idr ? idr_types : std::vector<int>{1})
          << "codec " << codec << " unit " << n;
      // The pts passes through unchanged, including its part above 32 bits.
      EXPECT_EQ(units[n].pts, 1000000000000ull + n * 40000ull);
      EXPECT_FALSE(units[n].key_by_time) << "no picture was dropped";
    }
    // DecodedSize also checks that each of the 25 units yields one picture.
    EXPECT_EQ(DecodedSize(codec, units), (std::pair<int, int>{160, 96}));
  }
}

// A host that falls behind drops pictures; key frames still come a GOP's
// time apart, as on the board, not a GOP's count of the pictures left.
TEST(SimEncoder, DroppedPicturesDoNotStretchTheKeyFrameSpacing) {
  for (int codec : {kH264, kH265}) {
    SimEncoderSettings settings = SmallGop10(codec);
    std::string error;
    auto encoder = SimEncoder::Open(settings, &error);
    ASSERT_TRUE(encoder) << error;
    std::vector<SimAccessUnit> units;
    // Pictures come 150 ms apart against a GOP of 400 ms: pictures 0, 3, 6 and 9 (0, 450, 900 and
    // 1350 ms) are the first at least 400 ms after the previous key, where counting ten pictures
    // would give keys only at 0 and 10.
    for (uint32_t n = 0; n < 12; ++n) {
      SimFrame picture = Picture(160, 96, n);
      picture.pts = 1000000000000ull + n * 150000ull;  // every 150 ms: most pictures lost
      ASSERT_TRUE(encoder->Encode(picture, false, &units));
    }
    ASSERT_EQ(units.size(), 12u);
    std::vector<size_t> keys;
    for (size_t n = 0; n < units.size(); ++n) {
      if (units[n].nal_type == (codec == kH264 ? 5 : 19)) keys.push_back(n);
    }
    EXPECT_EQ(keys, (std::vector<size_t>{0, 3, 6, 9})) << "codec " << codec;
    // The first key comes from the encoder's start, not from elapsed time, so only the later keys
    // are flagged key_by_time.
    EXPECT_FALSE(units[0].key_by_time);
    EXPECT_TRUE(units[3].key_by_time);
  }
}

// A single picture yields a single unit that starts with the JPEG start-of-image marker FF D8 and
// decodes at the configured 64 x 48.
TEST(SimEncoder, JpegPicturesDecodeAtTheirSize) {
  SimEncoderSettings settings;
  settings.codec = kJpeg;
  settings.width = 64;
  settings.height = 48;
  settings.jpeg_quality = 90;
  std::string error;
  auto encoder = SimEncoder::Open(settings, &error);
  ASSERT_TRUE(encoder) << error;
  std::vector<SimAccessUnit> units;
  ASSERT_TRUE(encoder->Encode(Picture(64, 48, 0), false, &units));
  ASSERT_EQ(units.size(), 1u);
  ASSERT_GE(units[0].data.size(), 4u);
  EXPECT_EQ(units[0].data[0], 0xFF);
  EXPECT_EQ(units[0].data[1], 0xD8);
  EXPECT_EQ(DecodedSize(kJpeg, units), (std::pair<int, int>{64, 48}));
}

TEST(SimEncoder, PicturesOfAnotherSizeAreScaledFirst) {
  SimEncoderSettings settings;
  settings.codec = kH264;
  settings.width = 64;
  settings.height = 32;
  std::string error;
  auto encoder = SimEncoder::Open(settings, &error);
  ASSERT_TRUE(encoder) << error;
  std::vector<SimAccessUnit> units;
  // The 128 x 64 picture is scaled to the encoder's 64 x 32 before encoding, which the decoded
  // size shows.
  ASSERT_TRUE(encoder->Encode(Picture(128, 64, 0), false, &units));
  EXPECT_EQ(DecodedSize(kH264, units), (std::pair<int, int>{64, 32}));
}
