// The STUN code's digest interface against published vectors (CRC-32 check
// value, FIPS 180 SHA-1, RFC 2202 HMAC-SHA1 one-shot and streaming, RFC 1321
// MD5) and the error texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../sdk/sdk_test_hex.h"
#include "stun/orvi_p2p_digest.h"
#include "stun/orvi_p2p_errno.h"

namespace {

using sdktest::FromHex;
using sdktest::Hex;

// Gives a string's bytes as the uint8_t input that the digest calls take.
const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(P2pDigest, Crc32CheckValue) {
  // 0xCBF43926 is the standard CRC-32 check value for "123456789".
  EXPECT_EQ(orvi_p2p_crc32_calc(Bytes("123456789"), 9), 0xCBF43926u);
  // An empty input gives 0, even with a null pointer.
  EXPECT_EQ(orvi_p2p_crc32_calc(nullptr, 0), 0u);
  // Fed in pieces gives the same value.
  orvi_p2p_crc32_context ctx;
  // The calls go init, then any number of updates, then final. Feeding 4 bytes and then 5 must
  // match the one-shot value.
  orvi_p2p_crc32_init(&ctx);
  orvi_p2p_crc32_update(&ctx, Bytes("1234"), 4);
  orvi_p2p_crc32_update(&ctx, Bytes("56789"), 5);
  EXPECT_EQ(orvi_p2p_crc32_final(&ctx), 0xCBF43926u);
}

TEST(P2pDigest, Sha1Vectors) {
  struct {
    std::string input;
    const char* digest;
  } cases[] = {
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  // The vectors include an empty input, a 56-byte message that padding pushes into two blocks, and
  // a million bytes.
  for (const auto& c : cases) {
    orvi_p2p_sha1_context ctx;
    orvi_p2p_sha1_init(&ctx);
    // Uneven pieces cross the block boundaries.
    size_t pos = 0, step = 1;
    // Piece sizes run 1, 4, 13, 40, 121 and so on (each step is three times the last plus 1), so
    // pieces end at uneven offsets across the 64-byte blocks.
    while (pos < c.input.size()) {
      // The last piece is cut down to what is left.
      size_t n = std::min(step, c.input.size() - pos);
      orvi_p2p_sha1_update(&ctx, Bytes(c.input) + pos, n);
      pos += n;
      step = step * 3 + 1;
    }
    uint8_t digest[20];
    orvi_p2p_sha1_final(&ctx, digest);
    // Only the first 20 characters label a failure, so the million-byte input is never printed
    // whole.
    EXPECT_EQ(Hex(digest, 20), c.digest) << c.input.substr(0, 20);
  }
}

TEST(P2pDigest, HmacSha1Rfc2202) {
  struct {
    std::string key_hex;
    std::string data;
    const char* digest;
  } cases[] = {
      {std::string(40, '0').replace(0, 40, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), "Hi There",
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"4a656665", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::string(40, 'a'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {"0102030405060708090a0b0c0d0e0f10111213141516171819", std::string(50, '\xcd'),
       "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {std::string(40, '0').replace(0, 40, "0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c"), "Test With Truncation",
       "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {std::string(160, 'a'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {std::string(160, 'a'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  // Each case is checked with the one-shot call and again streamed in two halves, and both must
  // give the same digest.
  for (const auto& c : cases) {
    // 40 hex digits make a 20-byte key. The 160-digit keys make 80 bytes, longer than the 64-byte
    // block, so the key itself must be hashed first.
    std::vector<uint8_t> key = FromHex(c.key_hex);
    uint8_t digest[20];
    // The data comes before the key in the one-shot call.
    orvi_p2p_hmac_sha1(Bytes(c.data), c.data.size(), key.data(), key.size(), digest);
    EXPECT_EQ(Hex(digest, 20), c.digest) << c.data;
    orvi_p2p_hmac_sha1_context ctx;
    // The key is taken at init, before any data.
    orvi_p2p_hmac_sha1_init(&ctx, key.data(), key.size());
    // For an odd length, the second half is one byte longer.
    size_t half = c.data.size() / 2;
    orvi_p2p_hmac_sha1_update(&ctx, Bytes(c.data), half);
    orvi_p2p_hmac_sha1_update(&ctx, Bytes(c.data) + half, c.data.size() - half);
    orvi_p2p_hmac_sha1_final(&ctx, digest);
    EXPECT_EQ(Hex(digest, 20), c.digest) << "streaming " << c.data;
  }
}

TEST(P2pDigest, Md5Rfc1321) {
  struct {
    const char* input;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    orvi_p2p_md5_context ctx;
    orvi_p2p_md5_init(&ctx);
    // The whole input goes in through a single update.
    orvi_p2p_md5_update(&ctx, reinterpret_cast<const uint8_t*>(c.input), strlen(c.input));
    uint8_t digest[16];
    orvi_p2p_md5_final(&ctx, digest);
    EXPECT_EQ(Hex(digest, 16), c.digest) << c.input;
  }
}

TEST(P2pErrors, Texts) {
  struct {
    int code;
    size_t size;
    const char* text;
  } cases[] = {
      {0, 64, "Success"},
      {10004, 128, "STUN transaction has timed out (ORVI_P2P_ESTUNTIMEDOUT)"},
      {10001, 128, "Invalid STUN message (ORVI_P2P_EINSTUNMSG)"},
      {10120, 128, "Invalid or unsupported TURN transport (ORVI_P2P_ETURNINTP)"},
      {1019, 128, "Unknown orvi p2p error 1019"},
      {10004, 10, "STUN tran"},
  };
  // The size argument is the space to write into. The text is cut to size minus 1 characters and
  // ended with a NUL, so a size of 10 gives the 9 characters "STUN tran". A code missing from the
  // table gives "Unknown orvi p2p error" followed by the number.
  for (const auto& c : cases) {
    char buf[128];
    // buf holds 128 bytes, no less than any size in the cases.
    orvi_p2p_strerror(c.code, buf, c.size);
    EXPECT_STREQ(buf, c.text);
  }
  // A null buffer is passed with a nonzero size and must be tolerated.
  orvi_p2p_strerror(0, nullptr, 10);
  char untouched[4] = "abc";
  // A size of 0 writes nothing, not even the NUL.
  orvi_p2p_strerror(0, untouched, 0);
  EXPECT_STREQ(untouched, "abc");
}

// Every code of the table gives its own text.
TEST(P2pErrors, EveryCodeOfTheTable) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {10001, "Invalid STUN message (ORVI_P2P_EINSTUNMSG)"},
      {10002, "Invalid STUN message length (ORVI_P2P_EINSTUNMSGLEN)"},
      {10003, "Invalid or unexpected STUN message type (ORVI_P2P_EINSTUNMSGTYPE)"},
      {10004, "STUN transaction has timed out (ORVI_P2P_ESTUNTIMEDOUT)"},
      {10021, "Too many STUN attributes (ORVI_P2P_ESTUNTOOMANYATTR)"},
      {10022, "Invalid STUN attribute length (ORVI_P2P_ESTUNINATTRLEN)"},
      {10023, "Found duplicate STUN attribute (ORVI_P2P_ESTUNDUPATTR)"},
      {10030, "STUN FINGERPRINT verification failed (ORVI_P2P_ESTUNFINGERPRINT)"},
      {10031, "Invalid STUN attribute after MESSAGE-INTEGRITY (ORVI_P2P_ESTUNMSGINTPOS)"},
      {10033, "Invalid STUN attribute after FINGERPRINT (ORVI_P2P_ESTUNFINGERPOS)"},
      {10040, "STUN (XOR-)MAPPED-ADDRESS attribute not found (ORVI_P2P_ESTUNNOMAPPEDADDR)"},
      {10041, "STUN IPv6 attribute not supported (ORVI_P2P_ESTUNIPV6NOTSUPP)"},
      {10042, "Invalid address family value in STUN message (ORVI_P2P_EINVAF)"},
      {10050, "Invalid STUN server or server not configured (ORVI_P2P_ESTUNINSERVER)"},
      {10060, "STUN object has been destoyed (ORVI_P2P_ESTUNDESTROYED)"},
      {10080, "ICE session not available (ORVI_P2P_ENOICE)"},
      {10081, "ICE check is in progress (ORVI_P2P_EICEINPROGRESS)"},
      {10082, "ICE connectivity check has failed (ORVI_P2P_EICEFAILED)"},
      {10083, "Default destination does not match any ICE candidates (ORVI_P2P_EICEMISMATCH)"},
      {10086, "Invalid ICE component ID (ORVI_P2P_EICEINCOMPID)"},
      {10087, "Invalid ICE candidate ID (ORVI_P2P_EICEINCANDID)"},
      {10088, "Source address mismatch (ORVI_P2P_EICEINSRCADDR)"},
      {10090, "Missing ICE SDP attribute (ORVI_P2P_EICEMISSINGSDP)"},
      {10091, "Invalid SDP candidate attribute (ORVI_P2P_EICEINCANDSDP)"},
      {10092, "No host candidate associated with srflx (ORVI_P2P_EICENOHOSTCAND)"},
      {10093, "Controlled timed-out waiting for  Controlling  to send nominated check (ORVI_P2P_EICENOMTIMEOUT)"},
      {10120, "Invalid or unsupported TURN transport (ORVI_P2P_ETURNINTP)"},
  };
  for (const auto& c : cases) {
    // 160 bytes leave room for the longest text in the table, so no text is cut.
    char buf[160];
    orvi_p2p_strerror(c.code, buf, sizeof(buf));
    EXPECT_STREQ(buf, c.text) << c.code;
  }
}

}  // namespace
