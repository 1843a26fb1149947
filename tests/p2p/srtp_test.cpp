// SRTP sessions from DTLS-SRTP keying material, both directions, and the
// RFC 4588 retransmission payload.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "rtc/orvi_p2p_rtp.h"
#include "rtc/orvi_p2p_srtp.h"
#include "util/orvi_p2p_random.h"

namespace {

// Each test starts the SRTP library and fills 60 bytes of random keying material. Both ends use
// the same buffer, so they derive matching keys.
class P2pSrtp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(rtc_srtp_global_init(), 0);
    orvi_p2p_random_bytes(keying_, sizeof(keying_));
  }
  void TearDown() override { rtc_srtp_global_deinit(); }
  uint8_t keying_[60];
};

// Builds a plain RTP packet: a header from the encoder for payload type 96 and the given SSRC,
// then payload bytes counting up from 0.
std::vector<uint8_t> RtpPacket(uint32_t ssrc, uint16_t seq, size_t payload) {
  orvi_p2p_rtp_session ses;
  orvi_p2p_rtp_session_init(&ses, 96, ssrc);
  ses.seq = seq - 1u;
  const uint8_t* hdr = nullptr;
  int hdr_len = 0;
  orvi_p2p_rtp_encode_rtp(&ses, -1, 1, static_cast<int>(payload), 3000, &hdr, &hdr_len);
  std::vector<uint8_t> p(hdr, hdr + hdr_len);
  for (size_t i = 0; i < payload; ++i) p.push_back(static_cast<uint8_t>(i));
  return p;
}

// The device holds policies for three SSRCs and the app for one. Each device packet grows by 10
// bytes when protected and no longer shows its payload in clear after the 12-byte header. It
// unprotects back to the original and is refused as a replay the second time.
TEST_F(P2pSrtp, DeviceAndAppReadEachOther) {
  uint32_t device_ssrcs[] = {1111, 2222, 3333};
  uint32_t app_ssrcs[] = {4444};
  RtcSrtp device, app;
  ASSERT_EQ(rtc_srtp_create(&device, keying_, 0, device_ssrcs, 3), 0);  // DTLS client
  ASSERT_EQ(rtc_srtp_create(&app, keying_, 1, app_ssrcs, 1), 0);        // DTLS server
  for (uint32_t ssrc : device_ssrcs) {
    std::vector<uint8_t> plain = RtpPacket(ssrc, 100, 200);
    std::vector<uint8_t> wire = plain;
    wire.resize(plain.size() + 64);
    int n = rtc_srtp_protect(&device, wire.data(), static_cast<int>(plain.size()), static_cast<int>(wire.size()));
    ASSERT_EQ(n, static_cast<int>(plain.size()) + 10);
    EXPECT_NE(memcmp(wire.data() + 12, plain.data() + 12, 16), 0);
    // Unprotect works in place, so a copy keeps wire intact for the replay attempt.
    std::vector<uint8_t> copy(wire.begin(), wire.begin() + n);
    EXPECT_EQ(rtc_srtp_unprotect(&app, copy.data(), n), static_cast<int>(plain.size()));
    EXPECT_EQ(std::vector<uint8_t>(copy.begin(), copy.begin() + static_cast<long>(plain.size())), plain);
    // The same packet again is a replay.
    std::vector<uint8_t> again(wire.begin(), wire.begin() + n);
    EXPECT_EQ(rtc_srtp_unprotect(&app, again.data(), n), -1);
  }
  std::vector<uint8_t> reply = RtpPacket(4444, 7, 50);
  reply.resize(reply.size() + 64);
  // 62 is the 12-byte header plus the 50-byte payload; 32 below is 12 plus 20 in the same way.
  int n = rtc_srtp_protect(&app, reply.data(), 62, static_cast<int>(reply.size()));
  ASSERT_GT(n, 0);
  EXPECT_EQ(rtc_srtp_unprotect(&device, reply.data(), n), 62);
  // An SSRC the device has no policy for is not protected.
  std::vector<uint8_t> stranger = RtpPacket(9999, 1, 20);
  stranger.resize(stranger.size() + 64);
  EXPECT_EQ(rtc_srtp_protect(&device, stranger.data(), 32, static_cast<int>(stranger.size())), -1);
  // No room for the tag.
  std::vector<uint8_t> tight = RtpPacket(1111, 500, 20);
  // The capacity equals the plain length, which leaves no space for the added bytes.
  EXPECT_EQ(rtc_srtp_protect(&device, tight.data(), 32, 32), -1);
  rtc_srtp_free(&device);
  rtc_srtp_free(&app);
}

// A session derived from other random keying rejects the packet, and a 5-byte input is rejected
// too.
TEST_F(P2pSrtp, OtherKeysDoNotUnprotect) {
  uint32_t ssrc = 1111;
  RtcSrtp device, stranger;
  ASSERT_EQ(rtc_srtp_create(&device, keying_, 0, &ssrc, 1), 0);
  uint8_t other[60];
  orvi_p2p_random_bytes(other, sizeof(other));
  ASSERT_EQ(rtc_srtp_create(&stranger, other, 1, &ssrc, 1), 0);
  std::vector<uint8_t> p = RtpPacket(ssrc, 10, 100);
  p.resize(p.size() + 64);
  int n = rtc_srtp_protect(&device, p.data(), 112, static_cast<int>(p.size()));
  ASSERT_GT(n, 0);
  EXPECT_EQ(rtc_srtp_unprotect(&stranger, p.data(), n), -1);
  EXPECT_EQ(rtc_srtp_unprotect(&stranger, p.data(), 5), -1);
  rtc_srtp_free(&device);
  rtc_srtp_free(&stranger);
}

// The output is the original sequence number in big-endian order followed by the payload: 2 + 3 =
// 5 bytes. A 4-byte output buffer is too small and gives -1.
TEST(P2pRtx, PayloadCarriesTheOriginalSequenceNumber) {
  uint8_t payload[3] = {0xAA, 0xBB, 0xCC};
  uint8_t out[8];
  ASSERT_EQ(rtc_rtx_payload(0x1234, payload, 3, out, sizeof(out)), 5);
  EXPECT_EQ(out[0], 0x12);
  EXPECT_EQ(out[1], 0x34);
  EXPECT_EQ(out[2], 0xAA);
  EXPECT_EQ(out[4], 0xCC);
  EXPECT_EQ(rtc_rtx_payload(1, payload, 3, out, 4), -1);
}

}  // namespace
