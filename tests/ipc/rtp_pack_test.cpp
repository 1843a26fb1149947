// RTP packers byte for byte: headers, counters per client, payload layouts
// of G.711/PCM, AAC, H.264 and H.265, limits and refusals; the NAL finder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../sdk/sdk_test_env.h"
#include "orvi_ipc_sdk/ring_buffer/ring_buffer.h"
#include "orvi_ipc_sdk/rtp_pack/nalu.h"
#include "orvi_ipc_sdk/rtp_pack/rtp_pack.h"

namespace {

// Fields of the fixed 12-byte RTP header, unpacked so each test can compare them as plain numbers.
struct RtpHeader {
  int version, marker, payload_type;
  uint32_t seq, timestamp, ssrc;
};

// Reads the header big-endian from the first 12 bytes of p, which must hold at least that many.
// The version is the top two bits of byte 0, the marker is the top bit of byte 1 and the payload
// type is its low seven bits. It does not skip CSRCs or extensions, so payload checks assume the
// payload starts at byte 12.
RtpHeader ReadHeader(const uint8_t* p) {
  return {p[0] >> 6,
          p[1] >> 7,
          p[1] & 0x7F,
          static_cast<uint32_t>(p[2] << 8 | p[3]),
          static_cast<uint32_t>(p[4]) << 24 | p[5] << 16 | p[6] << 8 | p[7],
          static_cast<uint32_t>(p[8]) << 24 | p[9] << 16 | p[10] << 8 | p[11]};
}

class RtpPackTest : public ::testing::Test {
 protected:
  // Resetting the packer state makes every test's sequence counters start fresh. Releasing the
  // ring buffers brings back the 307200-byte frame limit that AnnexBNalDescriptions relies on.
  // Clearing the log means LogHas only sees lines from this test.
  void SetUp() override {
    sdktest::EnsureBase();
    orvi_ipc_rtp_pack_reset();
    orvi_ipc_ring_buffer_release_all();
    sdktest::ClearLog();
  }
  // Resets again so that counters and kept time stamps from this test never reach the next one.
  void TearDown() override { orvi_ipc_rtp_pack_reset(); }

  // Passed to the packers with sizeof as the capacity; 2000 bytes holds the largest packets tested
  // here, 1426 for PCM and 1432 for AAC.
  uint8_t packet_[2000];
  uint32_t len_ = 0;
};

// A NAL unit of the given length: header byte(s), then a counting pattern.
std::vector<uint8_t> Nal(std::vector<uint8_t> header, uint32_t length) {
  // Each byte is i * 13 + 1, truncated to 8 bits, so a payload shifted by even one byte fails the
  // memcmp checks.
  std::vector<uint8_t> nal(length);
  for (uint32_t i = 0; i < length; ++i) nal[i] = static_cast<uint8_t>(i * 13 + 1);
  // The header overwrites the first bytes, and a header longer than the NAL unit is cut to its
  // length.
  for (size_t i = 0; i < header.size() && i < length; ++i) nal[i] = header[i];
  return nal;
}

NaluInfo Describe(const std::vector<uint8_t>& nal) {
  std::vector<uint8_t> annexb = {0, 0, 0, 1};
  static std::vector<uint8_t> keep;
  keep = annexb;
  keep.insert(keep.end(), nal.begin(), nal.end());
  NaluInfo info{};
  EXPECT_EQ(orvi_ipc_get_annexb_nalu(&info, keep.data(), static_cast<uint32_t>(keep.size())), 0);
  return info;
}

TEST_F(RtpPackTest, PcmPacketsAndTheirLimits) {
  std::vector<uint8_t> data(1500, 0x5A);
  struct Case {
    uint32_t len, codec;
    uint32_t packet_len;
    int payload_type;
  };
  // Each case gives payload bytes, codec number, expected packet length and payload type. A packet
  // is 12 header bytes plus the payload, so 1414 gives 1426. At 1415 the call still returns 0 but
  // writes a length of 0, and the loop skips the header checks.
  const Case cases[] = {{160, 133, 172, 0}, {320, 134, 332, 8}, {1414, 101, 1426, 99}, {1415, 133, 0, -1}};
  uint32_t seq = 0;
  for (const Case& c : cases) {
    ASSERT_EQ(orvi_ipc_pack_pcm_rtp(data.data(), c.len, c.codec, packet_, &len_, 77, 0x01020304, sizeof(packet_), 3),
              0);
    EXPECT_EQ(len_, c.packet_len) << c.len;
    if (c.packet_len == 0) continue;
    RtpHeader h = ReadHeader(packet_);
    EXPECT_EQ(h.version, 2);
    EXPECT_EQ(h.marker, 0);
    EXPECT_EQ(h.payload_type, c.payload_type);
    EXPECT_EQ(h.seq, ++seq);  // the first packet of a client carries 1
    EXPECT_EQ(h.timestamp, 0x01020304u);
    // The SSRC the packer writes for PCM is 11, whatever the client.
    EXPECT_EQ(h.ssrc, 11u);
    EXPECT_EQ(memcmp(packet_ + 12, data.data(), c.len), 0);
  }
  // Another client counts on its own.
  ASSERT_EQ(orvi_ipc_pack_pcm_rtp(data.data(), 10, 133, packet_, &len_, 0, 0, sizeof(packet_), 4), 0);
  EXPECT_EQ(ReadHeader(packet_).seq, 1u);

  EXPECT_EQ(orvi_ipc_pack_pcm_rtp(nullptr, 10, 133, packet_, &len_, 0, 0, sizeof(packet_), 3), -2);
  EXPECT_TRUE(sdktest::LogHas("input param error"));
  EXPECT_EQ(orvi_ipc_pack_pcm_rtp(data.data(), 10, 133, nullptr, &len_, 0, 0, sizeof(packet_), 3), -2);
  EXPECT_EQ(orvi_ipc_pack_pcm_rtp(data.data(), 10, 133, packet_, nullptr, 0, 0, sizeof(packet_), 3), -2);
  // Client indices 30 and -1 are rejected as parameter errors, just like null pointers.
  EXPECT_EQ(orvi_ipc_pack_pcm_rtp(data.data(), 10, 133, packet_, &len_, 0, 0, sizeof(packet_), 30), -2);
  EXPECT_EQ(orvi_ipc_pack_pcm_rtp(data.data(), 10, 133, packet_, &len_, 0, 0, sizeof(packet_), -1), -2);
  // 100 payload bytes need 112 bytes of room, one more than the 111 given, so the call fails with
  // -1 rather than -2.
  EXPECT_EQ(orvi_ipc_pack_pcm_rtp(data.data(), 100, 133, packet_, &len_, 0, 0, 111, 3), -1);
}

TEST_F(RtpPackTest, AacPacketsCountInTwosAndFours) {
  std::vector<uint8_t> data(1500);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  const uint32_t lengths[] = {200, 1416, 5};
  for (uint32_t n = 0; n < 3; ++n) {
    ASSERT_EQ(orvi_ipc_pack_aac_rtp(data.data(), lengths[n], &len_, packet_, sizeof(packet_), 2), 0);
    // The 16 extra bytes are the 12-byte RTP header plus a 4-byte AU header section.
    EXPECT_EQ(len_, lengths[n] + 16);
    RtpHeader h = ReadHeader(packet_);
    EXPECT_EQ(h.version, 2);
    EXPECT_EQ(h.marker, 1);
    EXPECT_EQ(h.payload_type, 97);
    // For client 2, the AAC packer's sequence goes 0, 2, 4 and its SSRC goes 0, 4, 8. The test
    // pins down exactly these values.
    EXPECT_EQ(h.seq, 2 * n);
    EXPECT_EQ(h.ssrc, 4 * n);
    EXPECT_EQ(h.timestamp, 0u);
    // Bytes 12 and 13 hold 0x0010, the AU header length of 16 bits. Bytes 14 and 15 hold the frame
    // length shifted left by 3, so 1416 gives 0x2C40.
    EXPECT_EQ(packet_[12], 0x00);
    EXPECT_EQ(packet_[13], 0x10);
    EXPECT_EQ(packet_[14] << 8 | packet_[15], static_cast<int>(lengths[n] << 3 & 0xFFFF));
    EXPECT_EQ(memcmp(packet_ + 16, data.data(), lengths[n]), 0);
  }
  // 1416 + 16 = 1432 is the largest AAC packet, and the packer logs its length.
  EXPECT_TRUE(sdktest::LogHas("rtp_len [1432] "));
  ASSERT_EQ(orvi_ipc_pack_aac_rtp(data.data(), 1417, &len_, packet_, sizeof(packet_), 2), 0);
  EXPECT_EQ(len_, 0u);
  EXPECT_EQ(orvi_ipc_pack_aac_rtp(nullptr, 10, &len_, packet_, sizeof(packet_), 2), -2);
  EXPECT_EQ(orvi_ipc_pack_aac_rtp(data.data(), 10, &len_, packet_, sizeof(packet_), 30), -2);
  // 100 payload bytes need 116 bytes of room, more than the 115 given.
  EXPECT_EQ(orvi_ipc_pack_aac_rtp(data.data(), 100, &len_, packet_, 115, 2), -1);
}

TEST_F(RtpPackTest, H264SingleAndFragmentLayouts) {
  // NRI 3, type 5, forbidden bit set: it is never sent.
  std::vector<uint8_t> nal = Nal({0xE5}, 3000);
  NaluInfo info = Describe(nal);
  EXPECT_EQ(info.forbidden_bit, 0x80u);
  EXPECT_EQ(info.nri, 0x60u);
  EXPECT_EQ(info.type, 5u);

  struct Case {
    int kind;
    uint32_t offset;
    uint32_t packet_len;
    uint8_t fu_header;
    uint32_t timestamp_sent;
  };
  // Fragments after the first keep the first one's time stamp.
  const Case cases[] = {
      {ORVI_IPC_RTP_FU_FIRST, 0, 1264, 0x85, 9000},
      {ORVI_IPC_RTP_FU_MIDDLE, 1250, 1264, 0x05, 9000},
      {ORVI_IPC_RTP_FU_LAST, 2500, 3000 + 13 - 2500, 0x45, 9000},
  };
  uint32_t seq = 0;
  for (const Case& c : cases) {
    // Kind 1 is ORVI_IPC_RTP_FU_FIRST, so only the first fragment passes 9000. The 4444 passed for
    // later fragments must be ignored.
    ASSERT_EQ(orvi_ipc_pack_h264_rtp_pack(&info, c.offset, c.kind, packet_, &len_, 1, c.kind == 1 ? 9000 : 4444,
                                          sizeof(packet_), 0),
              0);
    EXPECT_EQ(len_, c.packet_len);
    RtpHeader h = ReadHeader(packet_);
    EXPECT_EQ(h.payload_type, 96);
    EXPECT_EQ(h.marker, c.kind == ORVI_IPC_RTP_FU_LAST ? 1 : 0);
    EXPECT_EQ(h.seq, ++seq);
    EXPECT_EQ(h.timestamp, c.timestamp_sent);
    EXPECT_EQ(h.ssrc, 10u);
    // The FU indicator keeps the NRI 0x60 with type 28 and drops the forbidden bit.
    EXPECT_EQ(packet_[12], 0x60 | 28);
    EXPECT_EQ(packet_[13], c.fu_header);
    EXPECT_EQ(memcmp(packet_ + 14, nal.data() + 1 + c.offset, len_ - 14), 0);
  }

  std::vector<uint8_t> small = Nal({0xE1}, 40);
  info = Describe(small);
  ASSERT_EQ(orvi_ipc_pack_h264_rtp_pack(&info, 0, ORVI_IPC_RTP_SINGLE, packet_, &len_, 0, 777, sizeof(packet_), 0),
            0);
  EXPECT_EQ(len_, 52u);
  EXPECT_EQ(ReadHeader(packet_).marker, 1);
  EXPECT_EQ(ReadHeader(packet_).timestamp, 777u);
  // A single packet copies the NAL header with the forbidden bit cleared, 0xE1 becoming 0x61. It
  // is sent with the marker set and the time stamp as passed.
  EXPECT_EQ(packet_[12], 0x61);
  EXPECT_EQ(memcmp(packet_ + 13, small.data() + 1, 39), 0);
}

TEST_F(RtpPackTest, H264EndFragmentOfA1251ByteNalIsEmpty) {
  std::vector<uint8_t> nal = Nal({0x45}, 1251);
  NaluInfo info = Describe(nal);
  ASSERT_EQ(orvi_ipc_pack_h264_rtp_pack(&info, 0, ORVI_IPC_RTP_FU_FIRST, packet_, &len_, 0, 1, sizeof(packet_), 0), 0);
  EXPECT_EQ(len_, 1264u);
  ASSERT_EQ(orvi_ipc_pack_h264_rtp_pack(&info, 1250, ORVI_IPC_RTP_FU_LAST, packet_, &len_, 0, 1, sizeof(packet_), 0),
            0);
  // Header, FU indicator and FU header with the E bit: no NAL bytes left.
  EXPECT_EQ(len_, 14u);
  EXPECT_EQ(packet_[13], 0x40 | 5);
  EXPECT_EQ(ReadHeader(packet_).marker, 1);
}

TEST_F(RtpPackTest, VideoRefusals) {
  std::vector<uint8_t> nal = Nal({0x41}, 2000);
  NaluInfo info = Describe(nal);
  struct Case {
    uint32_t offset;
    int kind;
    uint32_t nal_len, packet_size;
    int result;
    const char* log;
  };
  // The offset must be 0 for single packets and first fragments. A NAL unit of 1 byte is refused.
  // Unknown kind 4 returns 0 with a length of 0. Too small a capacity fails with the length that
  // would have been needed, 12 + 2000 = 2012 or 12 + 2 + 1250 = 1264.
  const Case cases[] = {
      {10, ORVI_IPC_RTP_SINGLE, 2000, 2000, -1, "param error[10][0]"},
      {10, ORVI_IPC_RTP_FU_FIRST, 2000, 2000, -1, "param error[10][1]"},
      {0, ORVI_IPC_RTP_SINGLE, 1, 2000, -1, "nalu len error [1]"},
      {0, 4, 2000, 2000, 0, "param error[0][4]"},
      {0, ORVI_IPC_RTP_SINGLE, 2000, 1500, -1, "rtp packet too long [2012] > [1500]"},
      {0, ORVI_IPC_RTP_FU_FIRST, 2000, 1263, -1, "rtp packet too long [1264] > [1263]"},
  };
  for (bool h265 : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.log);
      sdktest::ClearLog();
      // Only nalu_len changes; header still points into Describe's buffer, which holds 2000 bytes.
      NaluInfo shorter = info;
      shorter.nalu_len = c.nal_len;
      // Preset to 99 so the kind 4 case shows that the packer really writes 0.
      len_ = 99;
      int result = h265 ? orvi_ipc_pack_h265_rtp_pack(&shorter, c.offset, c.kind, packet_, &len_, 0, 0, c.packet_size, 1)
                        : orvi_ipc_pack_h264_rtp_pack(&shorter, c.offset, c.kind, packet_, &len_, 0, 0, c.packet_size, 1);
      EXPECT_EQ(result, c.result);
      // Log texts are only checked for H.264; the H.265 packer is checked only by its results.
      if (!h265) {
        EXPECT_TRUE(sdktest::LogHas(c.log));
      }
      if (c.result == 0) {
        EXPECT_EQ(len_, 0u);
      }
    }
    EXPECT_EQ(orvi_ipc_pack_h264_rtp_pack(nullptr, 0, 0, packet_, &len_, 0, 0, sizeof(packet_), 1), -2);
    EXPECT_EQ(orvi_ipc_pack_h265_rtp_pack(&info, 0, 0, packet_, &len_, 0, 0, sizeof(packet_), 30), -2);
  }
}

TEST_F(RtpPackTest, H265SingleAndFragmentLayouts) {
  // IDR_W_RADL (19), layer 0, temporal id 1: header 26 01.
  std::vector<uint8_t> nal = Nal({0x26, 0x01}, 2600);
  NaluInfo info = Describe(nal);
  struct Case {
    int kind;
    uint32_t offset;
    uint32_t packet_len;
    uint8_t fu_header;
  };
  // The type of header 26 01 is (0x26 >> 1) & 0x3F = 19. H.265 fragments have a 3-byte FU prefix,
  // so they are 12 + 3 + 1250 = 1265 bytes. The last is 15 + (2600 - 2 - 2500) = 113 bytes.
  const Case cases[] = {
      {ORVI_IPC_RTP_FU_FIRST, 0, 1265, 0x80 | 19},
      {ORVI_IPC_RTP_FU_MIDDLE, 1250, 1265, 19},
      {ORVI_IPC_RTP_FU_LAST, 2500, 2600 + 13 - 2500, 0x40 | 19},
  };
  uint32_t seq = 0;
  for (const Case& c : cases) {
    ASSERT_EQ(orvi_ipc_pack_h265_rtp_pack(&info, c.offset, c.kind, packet_, &len_, 0, c.kind == 1 ? 5 : 6,
                                          sizeof(packet_), 7),
              0);
    EXPECT_EQ(len_, c.packet_len);
    RtpHeader h = ReadHeader(packet_);
    EXPECT_EQ(h.payload_type, 95);
    EXPECT_EQ(h.seq, ++seq);
    EXPECT_EQ(h.timestamp, 5u);
    EXPECT_EQ(h.marker, c.kind == ORVI_IPC_RTP_FU_LAST ? 1 : 0);
    // The payload header keeps the forbidden bit and the layer bit of the first byte (0x81) and
    // puts type 49 there, since 49 << 1 = 98. Byte 13 repeats the second NAL header byte.
    EXPECT_EQ(packet_[12], (0x26 & 0x81) | 98);
    EXPECT_EQ(packet_[13], 0x01);
    EXPECT_EQ(packet_[14], c.fu_header);
    EXPECT_EQ(memcmp(packet_ + 15, nal.data() + 2 + c.offset, len_ - 15), 0);
  }
  std::vector<uint8_t> vps = Nal({0x40, 0x01}, 24);
  info = Describe(vps);
  ASSERT_EQ(orvi_ipc_pack_h265_rtp_pack(&info, 0, ORVI_IPC_RTP_SINGLE, packet_, &len_, 0, 8, sizeof(packet_), 7), 0);
  // A single H.265 packet copies the whole NAL unit, both header bytes included. Its sequence
  // number is 4 because it follows the three fragments sent for client 7.
  EXPECT_EQ(len_, 36u);
  EXPECT_EQ(ReadHeader(packet_).seq, 4u);
  EXPECT_EQ(memcmp(packet_ + 12, vps.data(), 24), 0);

  // A 1251-byte NAL unit has 1249 bytes behind its header: the first
  // fragment carries them all and the end fragment none.
  std::vector<uint8_t> edge = Nal({0x02, 0x01}, 1251);
  info = Describe(edge);
  ASSERT_EQ(orvi_ipc_pack_h265_rtp_pack(&info, 0, ORVI_IPC_RTP_FU_FIRST, packet_, &len_, 0, 9, sizeof(packet_), 7), 0);
  EXPECT_EQ(len_, 15u + 1249u);
  ASSERT_EQ(orvi_ipc_pack_h265_rtp_pack(&info, 1250, ORVI_IPC_RTP_FU_LAST, packet_, &len_, 0, 9, sizeof(packet_), 7),
            0);
  EXPECT_EQ(len_, 15u);
  EXPECT_EQ(packet_[14], 0x40 | 1);
}

// Each client keeps its own time stamp and sequence counter. The middle fragment of client 0 and
// the last of client 1 pass 0, yet get the time stamp of their own first fragment. Client 1's
// second packet carries seq 2.
TEST_F(RtpPackTest, FragmentTimeStampIsKeptPerClient) {
  std::vector<uint8_t> nal = Nal({0x65}, 2600);
  NaluInfo info = Describe(nal);
  // Two senders interleave their fragments.
  ASSERT_EQ(orvi_ipc_pack_h264_rtp_pack(&info, 0, ORVI_IPC_RTP_FU_FIRST, packet_, &len_, 0, 1000, sizeof(packet_), 0),
            0);
  ASSERT_EQ(orvi_ipc_pack_h264_rtp_pack(&info, 0, ORVI_IPC_RTP_FU_FIRST, packet_, &len_, 0, 2000, sizeof(packet_), 1),
            0);
  ASSERT_EQ(orvi_ipc_pack_h264_rtp_pack(&info, 1250, ORVI_IPC_RTP_FU_MIDDLE, packet_, &len_, 0, 0, sizeof(packet_), 0),
            0);
  EXPECT_EQ(ReadHeader(packet_).timestamp, 1000u);
  ASSERT_EQ(orvi_ipc_pack_h264_rtp_pack(&info, 2500, ORVI_IPC_RTP_FU_LAST, packet_, &len_, 0, 0, sizeof(packet_), 1),
            0);
  EXPECT_EQ(ReadHeader(packet_).timestamp, 2000u);
  EXPECT_EQ(ReadHeader(packet_).seq, 2u);
}

TEST_F(RtpPackTest, NalOffsetsInAnnexBBuffers) {
  struct Case {
    std::vector<uint8_t> bytes;
    int offset;
    uint32_t nal_len;
  };
  // The offset is where the start code begins. nal_len runs from there to the first zero of the
  // next start code, or to the end. A start code found only in the last four bytes is not
  // reported, nor is anything in a buffer of four bytes or fewer.
  const Case cases[] = {
      {{0, 0, 0, 1, 0x67, 1, 2, 3, 0, 0, 1, 0x68, 9}, 0, 8},      // 4-byte code, next 3-byte code
      {{9, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 9, 9}, 1, 6},   // next 4-byte code counted from its first zero
      {{0, 0, 1, 0x65, 1, 2, 3, 4, 5}, 0, 9},                     // no next code: to the end
      {{1, 2, 3, 4, 5, 6, 7, 8}, -1, 0},                          // none
      {{1, 2, 3, 4, 0, 0, 1, 5}, -1, 0},                          // only in the last four bytes
      {{0, 0, 1, 5}, -1, 0},                                      // length 4
      {{0, 0, 1}, -1, 0},
  };
  for (const Case& c : cases) {
    uint32_t nal_len = 0;
    EXPECT_EQ(orvi_ipc_get_nal_offset(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), &nal_len), c.offset);
    if (c.offset >= 0) {
      EXPECT_EQ(nal_len, c.nal_len);
    }
  }
  uint32_t nal_len;
  EXPECT_EQ(orvi_ipc_get_nal_offset(nullptr, 10, &nal_len), -1);
  EXPECT_TRUE(sdktest::LogHas("input param error [(nil)]"));
}

TEST_F(RtpPackTest, AnnexBNalDescriptions) {
  NaluInfo info{};
  const uint8_t three[] = {0, 0, 1, 0x41, 7};
  ASSERT_EQ(orvi_ipc_get_annexb_nalu(&info, three, sizeof(three)), 0);
  // nalu_len counts the bytes behind the start code. header points into the caller's buffer rather
  // than to a copy.
  EXPECT_EQ(info.start_code_len, 3u);
  EXPECT_EQ(info.nalu_len, 2u);
  EXPECT_EQ(info.nri, 0x40u);
  EXPECT_EQ(info.type, 1u);
  EXPECT_EQ(info.header, three + 3);
  const uint8_t bad[] = {0, 1, 0, 1, 0x41};
  EXPECT_EQ(orvi_ipc_get_annexb_nalu(&info, bad, sizeof(bad)), -1);
  EXPECT_TRUE(sdktest::LogHas("nalu head not 00 00 00 01 or 00 00 01"));
  const uint8_t bare[] = {0, 0, 0, 1};  // a start code with no NAL unit behind
  EXPECT_EQ(orvi_ipc_get_annexb_nalu(&info, bare, sizeof(bare)), -1);
  // A length of 3 covers only the start code, so it is refused just like the bare 4-byte one.
  EXPECT_EQ(orvi_ipc_get_annexb_nalu(&info, three, 3), -1);
  EXPECT_TRUE(sdktest::LogHas("error param"));
  // Up to the largest frame: the ring buffer's, or 307200 without one.
  std::vector<uint8_t> big(307201, 0);
  // Bytes 0 to 3 become 00 00 00 01, and the zero bytes after them make a NAL body that passes at
  // 307200 bytes. One byte more is refused.
  big[3] = 1;
  EXPECT_EQ(orvi_ipc_get_annexb_nalu(&info, big.data(), 307200), 0);
  EXPECT_EQ(orvi_ipc_get_annexb_nalu(&info, big.data(), 307201), -1);
  ASSERT_EQ(orvi_ipc_ring_buffer_init(0, 64, 10, 2, nullptr), 0);  // largest frame 12288
  EXPECT_EQ(orvi_ipc_get_annexb_nalu(&info, big.data(), 12289), -1);
  NaluCtx* ctx = orvi_ipc_nalu_ctx_create();
  ASSERT_NE(ctx, nullptr);
  // Without a ring buffer the context would be sized to the 307200-byte default instead. Reading
  // the last byte checks that the whole frame was allocated and zeroed.
  EXPECT_EQ(ctx->frame_size, 12288u);
  EXPECT_EQ(ctx->frame[12287], 0);
  orvi_ipc_nalu_ctx_destroy(ctx);
  // Releasing here brings back the default limit for later tests, in addition to the release in
  // SetUp.
  orvi_ipc_ring_buffer_release_all();
}

}  // namespace
