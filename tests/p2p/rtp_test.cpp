// RTP send sessions, RTP decoding, the RTCP test and header walk, and NACK
// lists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "../sdk/sdk_test_hex.h"
#include "rtc/orvi_p2p_rtp.h"

namespace {

using sdktest::FromHex;

// Tests the RTP and RTCP helpers by feeding them hand-built packets given as hex and checking what
// they return. An RTP session is set up once and then builds one header per call, moving its
// sequence number forward as it goes. The decoders take a byte buffer and hand back a parsed
// header together with a pointer and length that point into that same buffer. Compound RTCP is
// read one header at a time, each call returning how many bytes it used. The NACK parser allocates
// its list of lost sequence numbers, and the caller frees it.
TEST(P2pRtp, SessionSsrcAndSequence) {
  struct {
    uint32_t given;
    bool kept;
  } cases[] = {{0, false}, {0xFFFFFFFFu, false}, {1, true}, {0x12345678, true}};
  for (const auto& c : cases) {
    orvi_p2p_rtp_session ses;
    // The given SSRCs 0 and 0xFFFFFFFF are not kept; the session picks a value that is neither of
    // them instead.
    orvi_p2p_rtp_session_init(&ses, 96, c.given);
    uint32_t ssrc = orvi_p2p_rtp_session_ssrc(&ses);
    if (c.kept) {
      EXPECT_EQ(ssrc, c.given);
    } else {
      EXPECT_TRUE(ssrc != 0 && ssrc != 0xFFFFFFFFu);
    }
    EXPECT_LE(ses.seq, 32767u);
  }
}

TEST(P2pRtp, HeaderBuilding) {
  orvi_p2p_rtp_session ses;
  orvi_p2p_rtp_session_init(&ses, 96, 0x01020304);
  // Starting at 65534 lets the two headers below show the wrap: the first gets 65535 and the next
  // gets 0.
  ses.seq = 65534;
  const uint8_t* hdr = nullptr;
  int hdr_len = -1;
  // An empty payload builds nothing and keeps the sequence number.
  ASSERT_EQ(orvi_p2p_rtp_encode_rtp(&ses, -1, 0, 0, 3000, &hdr, &hdr_len), 0);
  EXPECT_EQ(hdr_len, 0);
  EXPECT_EQ(ses.seq, 65534u);
  // A third argument of 1 sets the marker bit above payload type 96, so the second byte is
  // 0x80|0x60 = 0xE0.
  ASSERT_EQ(orvi_p2p_rtp_encode_rtp(&ses, -1, 1, 100, 3000, &hdr, &hdr_len), 0);
  EXPECT_EQ(hdr_len, 12);
  EXPECT_EQ(hdr[0], 0x80);
  EXPECT_EQ(hdr[1], 0x80 | 96);
  EXPECT_EQ(orvi_p2p_rtp_hdr_get_seq(hdr), 65535u);
  EXPECT_EQ(orvi_p2p_rtp_hdr_get_timestamp(hdr), 6000u);
  // Payload type 0xE1 is cut to its low seven bits, 0x61, and a third argument of 0 leaves the
  // marker bit clear.
  ASSERT_EQ(orvi_p2p_rtp_encode_rtp(&ses, 0xE1, 0, 100, 0, &hdr, &hdr_len), 0);
  EXPECT_EQ(hdr[1], 0x61);
  EXPECT_EQ(orvi_p2p_rtp_hdr_get_seq(hdr), 0u);
  uint8_t copy[12];
  memcpy(copy, hdr, 12);
  EXPECT_EQ(orvi_p2p_rtp_hdr_set_timestamp(copy, 0xAABBCCDD), 0);
  EXPECT_EQ(orvi_p2p_rtp_hdr_get_timestamp(copy), 0xAABBCCDDu);
  // Null headers give -1 from the setter and 0xFFFF from the sequence getter.
  EXPECT_EQ(orvi_p2p_rtp_hdr_set_timestamp(nullptr, 1), -1);
  EXPECT_EQ(orvi_p2p_rtp_hdr_get_seq(nullptr), 0xFFFFu);
}

// The "15 csrcs" case needs 12 + 15*4 = 72 bytes but is given only 60. With padding, the last byte
// 2 takes two bytes off, leaving 4 - 2 = 2. A padding count of 9 is larger than the 4-byte
// payload, so the payload stays at 4.
TEST(P2pRtp, DecodeTable) {
  struct Case {
    const char* name;
    std::string hex;
    int result;
    size_t payload_len;
    unsigned ext_words;
  } cases[] = {
      {"plain", "80600001000000640000000a" "aabbcc", 0, 3, 0},
      {"version 1", "40600001000000640000000a" "aabbcc", 120122, 0, 0},
      {"one csrc", "81600001000000640000000a" "00000001" "aa", 0, 1, 0},
      {"15 csrcs in 60 bytes", "8f600001000000640000000a" + std::string(96, '0'), 120125, 0, 0},
      {"extension header cut", "90600001000000640000000a" "bede", 120125, 0, 0},
      {"extension words missing", "90600001000000640000000a" "bede0002" "00000000", 120125, 0, 0},
      {"extension", "90600001000000640000000a" "bede0001" "00000000" "aa", 0, 1, 1},
      {"padding", "a0600001000000640000000a" "aabb0002", 0, 2, 0},
      {"padding larger than payload", "a0600001000000640000000a" "aabb0009", 0, 4, 0},
      {"short", "8060000100000064", 120125, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> pkt = FromHex(c.hex);
    orvi_p2p_rtp_hdr hdr;
    const uint8_t* payload = nullptr;
    size_t payload_len = 0;
    const uint8_t* ext = nullptr;
    unsigned words = 0;
    int result = orvi_p2p_rtp_decode_rtp(pkt.data(), pkt.size(), &hdr, &ext, &words, &payload, &payload_len);
    EXPECT_EQ(result, c.result) << c.name;
    if (result == 0) {
      EXPECT_EQ(payload_len, c.payload_len) << c.name;
      EXPECT_EQ(words, c.ext_words) << c.name;
      // Every case that passes uses the same fixed header: seq 0x0001, timestamp 0x64, SSRC 0x0a
      // and payload type 0x60.
      EXPECT_EQ(hdr.seq, 1);
      EXPECT_EQ(hdr.ts, 100u);
      EXPECT_EQ(hdr.ssrc, 10u);
      EXPECT_EQ(hdr.pt, 96);
    }
  }
}

// "80c8" is only two bytes long and "00c80000" has version 0, so neither counts as RTCP. Second
// byte 0xc0 (192) counts as RTCP, while 0xc1 (193) does not.
TEST(P2pRtcp, DemultiplexingTest) {
  struct {
    std::string hex;
    int rtcp;
  } cases[] = {{"80c8", 0}, {"80c80000", 1}, {"80600000", 0}, {"80cd0000", 1}, {"00c80000", 0}, {"80c00000", 1},
               {"80c10000", 0}};
  for (const auto& c : cases) {
    std::vector<uint8_t> pkt = FromHex(c.hex);
    EXPECT_EQ(orvi_p2p_rtcp_is_rtcp(pkt.data(), pkt.size()), c.rtcp) << c.hex;
  }
}

// Every RTCP packet type is taken by its second byte, and the bytes next to
// them are RTP.
TEST(P2pRtcp, DemultiplexingBySecondByte) {
  const struct {
    uint8_t type;
    int rtcp;
  } cases[] = {
      {191, 0}, {192, 1}, {193, 0}, {194, 0}, {195, 1}, {196, 0}, {199, 0}, {200, 1},
      {201, 1}, {202, 1}, {203, 1}, {204, 1}, {205, 1}, {206, 1}, {207, 1}, {208, 0},
  };
  for (const auto& c : cases) {
    // The first byte 0x81 is version 2 with a count of 1, so only the second byte changes between
    // cases.
    const uint8_t pkt[] = {0x81, c.type, 0x00, 0x01, 0xaa, 0xbb, 0xcc, 0xdd};
    EXPECT_EQ(orvi_p2p_rtcp_is_rtcp(pkt, sizeof(pkt)), c.rtcp) << static_cast<int>(c.type);
  }
}

// The result is the number of bytes used, (length + 1) * 4; for example, a length of 1 gives 8.
// When the padding bit is set, a final byte of 0, or one larger than the four payload bytes, gives
// -1.
TEST(P2pRtcp, HeaderParseAndCompoundWalk) {
  struct {
    std::string hex;
    int result;
    size_t payload_len;
  } cases[] = {
      {"81c90001aabbccdd", 8, 4},
      {"81c90001aabbcc", -1, 0},
      {"81c9", -1, 0},
      {"41c90000", -1, 0},
      {"a1c9000100000002", 8, 2},
      {"a1c9000000", -1, 0},
      {"a1c9000100000000", -1, 0},
      {"a1c9000100000005", -1, 0},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> data = FromHex(c.hex);
    orvi_p2p_rtcp_hdr hdr;
    const uint8_t* payload = nullptr;
    size_t payload_len = 0;
    uint8_t padding = 0;
    EXPECT_EQ(orvi_p2p_rtcp_parse_hdr(data.data(), data.size(), &hdr, &payload, &payload_len, &padding), c.result)
        << c.hex;
    if (c.result > 0) {
      EXPECT_EQ(payload_len, c.payload_len) << c.hex;
    }
  }
  // A receiver report, a NACK and an SDES in one compound packet.
  std::vector<uint8_t> compound = FromHex(
      "81c90007" "00000001" "00000002" "00000000" "00000000" "00000000" "00000000" "00000000"
      "81cd0003" "00000001" "00000002" "00640005"
      "81ca0002" "00000001" "01000000");
  std::vector<int> types;
  size_t pos = 0;
  // Lengths 7, 3 and 2 use 32, 16 and 12 bytes, so pos reaches 60 exactly and the loop stops.
  while (pos < compound.size()) {
    orvi_p2p_rtcp_hdr hdr;
    const uint8_t* payload = nullptr;
    size_t payload_len = 0;
    int n = orvi_p2p_rtcp_parse_hdr(compound.data() + pos, compound.size() - pos, &hdr, &payload, &payload_len, nullptr);
    ASSERT_GT(n, 0);
    types.push_back(hdr.pt);
    pos += static_cast<size_t>(n);
  }
  EXPECT_EQ(types, (std::vector<int>{201, 205, 202}));
}

// Each entry is a 16-bit PID and a 16-bit mask, and mask bit i marks PID + 1 + i as lost. 0x0005
// sets bits 0 and 2, so PID 100 gives 100, 101 and 103. PID 0xffff wraps to 0, and an entry given
// twice yields its number only once.
TEST(P2pRtcp, NackLists) {
  struct Case {
    std::string entries;
    std::vector<uint16_t> lost;
  } cases[] = {
      {"00640005", {100, 101, 103}},
      {"00640001" "00650000", {100, 101}},
      {"ffff0001", {65535, 0}},
      {"00010000" "00010000", {1}},
      {"0000ffff", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {"00640005" "0065", {100, 101, 103}},  // a partial entry is not read
  };
  for (const Case& c : cases) {
    // The first eight bytes carry sender SSRC 10 and media SSRC 11, and the entries start after
    // them.
    std::vector<uint8_t> payload = FromHex("0000000a0000000b" + c.entries);
    uint32_t sender = 0, media = 0;
    uint16_t* lost = nullptr;
    int n = orvi_p2p_rtcp_parse_nack(payload.data(), payload.size(), &sender, &media, &lost);
    ASSERT_EQ(n, static_cast<int>(c.lost.size())) << c.entries;
    EXPECT_EQ(std::vector<uint16_t>(lost, lost + n), c.lost) << c.entries;
    EXPECT_EQ(sender, 10u);
    EXPECT_EQ(media, 11u);
    free(lost);
  }
  std::vector<uint8_t> short_payload = FromHex("0000000a0000000b00");
  uint16_t* lost = nullptr;
  // A payload with no complete entry after the two SSRCs returns -1; null sender and media
  // pointers are accepted.
  EXPECT_EQ(orvi_p2p_rtcp_parse_nack(short_payload.data(), short_payload.size(), nullptr, nullptr, &lost), -1);
}

}  // namespace
