// Base64, MD5, SHA-1, HMAC-SHA1 and the CRCs against the published test
// vectors (RFC 4648, RFC 1321, FIPS 180-1, RFC 2202) and against mbedtls for
// lengths around the block edges.
#include <gtest/gtest.h>
#include <mbedtls/base64.h>
#include <mbedtls/md5.h>
#include <mbedtls/sha1.h>

#include <string>
#include <vector>

#include "orvi_base/crypto/uni_base64.h"
#include "orvi_base/crypto/uni_crc.h"
#include "orvi_base/crypto/uni_md5.h"
#include "orvi_base/crypto/uni_sha1.h"
#include "sdk_test_hex.h"

namespace {

using Bytes = std::vector<uint8_t>;

using sdktest::Hex;

// Reinterprets the string's bytes as uint8_t without copying, so the pointer is valid only while s
// lives; a temporary such as U8("abc") lasts only until the end of that call's full expression.
const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Deterministic filler where each byte is i*131+7 cut to 8 bits, e.g. 7, 138, 13 for i = 0, 1, 2.
// Because 131 is odd, the values repeat only every 256 bytes, so no two 64-byte blocks in that
// span are alike.
Bytes Pattern(size_t len) {
  Bytes b(len);
  for (size_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>(i * 131 + 7);
  return b;
}

// Each RFC 4648 pair is checked in both directions. The encoder must return its output pointer and
// NUL-terminate. The decoder's return value is the byte count, since back is not terminated.
TEST(Base64Test, Rfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* coded;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"}};
  for (const auto& c : cases) {
    std::string plain = c.plain;
    // 32 bytes holds the longest coded text here, 8 characters plus the NUL.
    char out[32];
    EXPECT_EQ(out, uni_base64_encode(U8(plain), out, static_cast<int>(plain.size())));
    EXPECT_STREQ(c.coded, out);
    uint8_t back[32];
    int n = uni_base64_decode(c.coded, back);
    EXPECT_EQ(plain, std::string(reinterpret_cast<char*>(back), n)) << c.coded;
  }
  // Prefilled with 'x' so the check below proves that a negative length still writes a NUL at
  // out[0].
  char out[4] = {'x', 'x', 'x', 'x'};
  uni_base64_encode(U8("abc"), out, -1);
  EXPECT_STREQ("", out);
  uint8_t none[4];
  EXPECT_EQ(0, uni_base64_decode("", none));
  // Both an empty text and nullptr decode to a count of 0.
  EXPECT_EQ(0, uni_base64_decode(nullptr, none));
  // Pins the alphabet table at exactly 64 characters followed by a terminating NUL.
  EXPECT_STREQ("", base64char + 64);
  EXPECT_EQ(64u, strlen(base64char));
}

// Lengths 0 to 69 cover every remainder mod 3 and pass 64 bytes, comparing our text with mbedtls
// character for character.
TEST(Base64Test, RoundTripsEveryLengthLikeMbedtls) {
  for (size_t len = 0; len < 70; ++len) {
    Bytes data = Pattern(len);
    // Exact encoded size plus the NUL, e.g. len 4 gives 4*((4+2)/3) = 8 characters, plus 1 = 9.
    std::vector<char> ours(4 * ((len + 2) / 3) + 1);
    uni_base64_encode(data.data(), ours.data(), static_cast<int>(len));
    // 128 bytes exceeds the largest output: len 69 needs 4*23 = 92 characters.
    unsigned char theirs[128];
    size_t olen = 0;
    ASSERT_EQ(0, mbedtls_base64_encode(theirs, sizeof(theirs), &olen, data.data(), len));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(theirs), olen), std::string(ours.data())) << len;
    // Sized with three spare bytes past len; only the first len bytes are compared.
    Bytes back(len + 3);
    EXPECT_EQ(static_cast<int>(len), uni_base64_decode(ours.data(), back.data()));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin())) << len;
  }
}

TEST(Base64Test, OddTextsDecodeWithinBounds) {
  uint8_t out[16];
  // Outside the alphabet counts as zero; short last groups give what they hold.
  EXPECT_EQ(3, uni_base64_decode("!!!!", out));
  // Four zero sextets give three zero bytes.
  EXPECT_EQ(0, out[0]);
  // "Zg" carries 12 bits, which is one whole byte; the 4 leftover bits are dropped.
  EXPECT_EQ(1, uni_base64_decode("Zg", out));
  EXPECT_EQ('f', out[0]);
  // "Zm8" carries 18 bits, which is two bytes.
  EXPECT_EQ(2, uni_base64_decode("Zm8", out));
  // One character holds only 6 bits, less than a byte, so nothing comes out.
  EXPECT_EQ(0, uni_base64_decode("Z", out));
  // Decoding stops at the padding: "Zm9vYg" gives "foob", 4 bytes, and the rest is not read.
  EXPECT_EQ(4, uni_base64_decode("Zm9vYg==ignored", out));
  EXPECT_EQ(1, uni_base64_decode("Zg==Zm9v", out));   // '=' ends the text
}

// Digests from the RFC 1321 test suite, compared as lowercase hex.
TEST(Md5Test, Rfc1321Suite) {
  struct Case {
    std::string text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    uint8_t digest[16];
    uni_md5_digest(U8(c.text), c.text.size(), digest);
    EXPECT_EQ(c.digest, Hex(digest, 16)) << c.text;
  }
  // uni_md5_encode writes each 32-bit word little-endian, so 0x04030201 becomes bytes 01 02 03 04.
  // The last argument is a byte count, not a word count.
  uint8_t words[8];
  const uint32_t in[2] = {0x04030201, 0x08070605};
  uni_md5_encode(words, in, 8);
  EXPECT_EQ("0102030405060708", Hex(words, 8));
}

TEST(Md5Test, PiecewiseUpdatesMatchMbedtls) {
  // These lengths straddle the padding edge. At 55 bytes the 0x80 marker and the 8-byte length
  // still fit in one 64-byte block; at 56 they need a second block. 119 and 120 repeat this one
  // block later.
  for (size_t len : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u}) {
    Bytes data = Pattern(len);
    // Pieces of 1, 7, 64 and 1000 bytes feed the data unaligned, block-aligned and all at once, so
    // partial blocks must carry across update calls. std::min trims the last piece, e.g. len 57
    // with piece 7 ends on a 1-byte piece.
    for (size_t piece : {1u, 7u, 64u, 1000u}) {
      UniMd5Ctx ctx;
      uni_md5_init(&ctx);
      for (size_t off = 0; off < len; off += piece) uni_md5_update(&ctx, data.data() + off, std::min(piece, len - off));
      uint8_t ours[16];
      uni_md5_final(&ctx, ours);
      uint8_t theirs[16];
      mbedtls_md5_ret(data.data(), len, theirs);
      EXPECT_EQ(Hex(theirs, 16), Hex(ours, 16)) << len << "/" << piece;
    }
  }
}

// FIPS 180-1 vectors, including the million-'a' message, each hashed in one update call.
TEST(Sha1Test, Fips180Vectors) {
  struct Case {
    std::string text;
    const char* digest;
  } cases[] = {
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
  };
  for (const auto& c : cases) {
    UniSha1Ctx ctx;
    uni_sha1_init(&ctx);
    uni_sha1_update(&ctx, U8(c.text), c.text.size());
    uint8_t digest[20];
    uni_sha1_final(&ctx, digest);
    EXPECT_EQ(c.digest, Hex(digest, 20)) << c.text.size();
  }
  // Then 13-byte pieces, which never line up with the 64-byte block, are checked against mbedtls
  // around the padding edges.
  for (size_t len : {55u, 56u, 63u, 64u, 65u, 200u}) {
    Bytes data = Pattern(len);
    UniSha1Ctx ctx;
    uni_sha1_init(&ctx);
    for (size_t off = 0; off < len; off += 13) uni_sha1_update(&ctx, data.data() + off, std::min<size_t>(13, len - off));
    uint8_t ours[20];
    uni_sha1_final(&ctx, ours);
    uint8_t theirs[20];
    mbedtls_sha1_ret(data.data(), len, theirs);
    EXPECT_EQ(Hex(theirs, 20), Hex(ours, 20)) << len;
  }
}

// RFC 2202 cases with keys of 20, 4, 25 and 80 bytes and data up to beyond one block.
TEST(HmacSha1Test, Rfc2202Vectors) {
  struct Case {
    Bytes key;
    std::string data;
    const char* mac;
  } cases[] = {
      {Bytes(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {Bytes(20, 0xaa), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25},
       std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {Bytes(20, 0x0c), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      // Keys longer than the block are hashed first.
      {Bytes(80, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {Bytes(80, 0xaa), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  for (const auto& c : cases) {
    uint8_t mac[20];
    // Argument order: output first, then the key and its length, then the data and its length.
    uni_hmac_sha1(mac, c.key.data(), c.key.size(), U8(c.data), c.data.size());
    EXPECT_EQ(c.mac, Hex(mac, 20)) << c.data;
  }
  // A 64-byte key is used as it is; a 100-byte key is not cut to 64 bytes.
  Bytes key = Pattern(100);
  // Three MACs of "msg": one with the full 100-byte key, one with its first 64 bytes only, and one
  // with the SHA-1 digest of the 100-byte key.
  uint8_t whole[20], cut[20], hashed[20];
  uni_hmac_sha1(whole, key.data(), 100, U8("msg"), 3);
  uni_hmac_sha1(cut, key.data(), 64, U8("msg"), 3);
  uint8_t key_digest[20];
  mbedtls_sha1_ret(key.data(), 100, key_digest);
  uni_hmac_sha1(hashed, key_digest, 20, U8("msg"), 3);
  // The first 64 bytes alone give a different MAC, so the long key is not truncated to the block
  // size.
  EXPECT_NE(Hex(cut, 20), Hex(whole, 20));
  // The key's 20-byte digest gives the same MAC, so a key over 64 bytes is replaced by its hash.
  EXPECT_EQ(Hex(hashed, 20), Hex(whole, 20));
}

// Bit-at-a-time references of the two CRCs.
uint32_t RefCrc32(const uint8_t* data, size_t len) {
  // Reflected CRC-32: start at all ones, then for each bit shift right and XOR in 0xEDB88320 when
  // the dropped bit was 1, and invert at the end.
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < len; ++i) {
    crc ^= data[i];
    // 0u - (crc & 1) is all ones when the low bit is set and 0 otherwise, a branch-free mask.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// "123456789" is the usual check input: CRC-32 gives 0xCBF43926 and this CRC-8 gives 0xA1. With
// zero length, CRC-32's all-ones start inverted gives 0.
TEST(CrcTest, CheckValuesAndLongInputs) {
  const std::string digits = "123456789";
  EXPECT_EQ(0xCBF43926u, uni_crc32(U8(digits), digits.size()));
  EXPECT_EQ(0xA1, uni_crc8(U8(digits), digits.size()));
  EXPECT_EQ(0u, uni_crc32(U8(digits), 0));
  EXPECT_EQ(0, uni_crc8(U8(digits), 0));

  // The streaming form: init yields all ones, update chains over the pieces (4 then 5 bytes here),
  // and final inverts, matching the one-shot value.
  uint32_t state = uni_crc32_init();
  EXPECT_EQ(0xFFFFFFFFu, state);
  state = uni_crc32_update(state, U8(digits), 4);
  state = uni_crc32_update(state, U8(digits) + 4, 5);
  EXPECT_EQ(0xCBF43926u, uni_crc32_final(state));

  // Inputs past 64 KiB are covered whole.
  for (size_t len : {65535u, 65536u, 65537u, 200000u}) {
    // Compared with the bit-at-a-time reference at and past 65535 and 65536 bytes, so every byte
    // beyond 64 KiB must count.
    Bytes data = Pattern(len);
    EXPECT_EQ(RefCrc32(data.data(), len), uni_crc32(data.data(), len)) << len;
  }
  // 65537 mod 65536 is 1, so these checks would fail if a 65537-byte input were reduced to its
  // first byte.
  Bytes data = Pattern(65537);
  EXPECT_NE(uni_crc32(data.data(), 1), uni_crc32(data.data(), data.size()));
  EXPECT_NE(uni_crc8(data.data(), 1), uni_crc8(data.data(), data.size()));
}

}  // namespace
