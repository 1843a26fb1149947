// Packet cipher (DES-CBC, AES-128-CBC), its key settings and the XOR frame check.
// Expected cipher texts were made with the openssl program, e.g.
//   openssl enc -des-cbc -provider legacy -provider default -K 3c5d2a7b416eb2c5 -iv 7071776c7a6d6e64 -nopad
#include "Common/Cipher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestRoot.h"

namespace {
std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

std::vector<uint8_t> Hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<uint8_t> DesEncrypt(const std::vector<uint8_t>& plain) {
  std::vector<uint8_t> out(plain.size());
  EXPECT_EQ(Cipher_DesEncrypt(plain.data(), out.data(), plain.size()), 1);
  return out;
}

// A frame of body length L with its marks and check byte, padded to size.
std::vector<uint8_t> Frame(size_t body_length, size_t size) {
  std::vector<uint8_t> frame(size, 0x55);
  frame[0] = 0xFD;
  frame[1] = 0x0C;
  frame[2] = 9;
  frame[3] = static_cast<uint8_t>(body_length >> 8);
  frame[4] = static_cast<uint8_t>(body_length);
  for (size_t i = 0; i < body_length; ++i) frame[5 + i] = static_cast<uint8_t>('a' + i % 26);
  frame[5 + body_length] = CalcXorCheck(frame.data(), 5 + body_length);
  frame[6 + body_length] = 0x03;
  return frame;
}
}  // namespace

TEST(PacketCipher, DesMatchesTheOpensslProgramAndIsRepeatable) {
  TestRoot root;
  LoadPacketCipherSetting();
  std::vector<uint8_t> plain = Bytes("0123456789abcdef");
  EXPECT_EQ(DesEncrypt(plain), Hex("b6d98c09a1614693372adbda7e32b413"));
  // The IV is fresh on every call: no chaining from the call before.
  EXPECT_EQ(DesEncrypt(plain), DesEncrypt(plain));
}

TEST(PacketCipher, DesDecryptInvertsEncryptInPlace) {
  TestRoot root;
  LoadPacketCipherSetting();
  for (size_t length : {8u, 16u, 80u, 1440u}) {
    std::vector<uint8_t> plain(length);
    for (size_t i = 0; i < length; ++i) plain[i] = static_cast<uint8_t>(i * 7 + 3);
    std::vector<uint8_t> buffer = plain;
    ASSERT_EQ(Cipher_DesEncrypt(buffer.data(), buffer.data(), length), 1);
    EXPECT_NE(buffer, plain);
    ASSERT_EQ(Cipher_DesDecrypt(buffer.data(), buffer.data(), length), 1);
    EXPECT_EQ(buffer, plain) << length;
  }
}

TEST(PacketCipher, RefusesMissingPointersAndPartialBlocks) {
  TestRoot root;
  uint8_t buffer[24] = {};
  uint8_t key[16] = {};
  EXPECT_EQ(Cipher_DesEncrypt(nullptr, buffer, 8), 0);
  EXPECT_EQ(Cipher_DesDecrypt(buffer, nullptr, 8), 0);
  EXPECT_EQ(Cipher_DesEncrypt(buffer, buffer, 12), 0);
  EXPECT_EQ(Cipher_AesEncrypt(buffer, nullptr, buffer, 16), 0);
  EXPECT_EQ(Cipher_AesDecrypt(nullptr, key, buffer, 16), 0);
  EXPECT_EQ(Cipher_AesEncrypt(buffer, key, buffer, 24), 0);
}

TEST(PacketCipher, AesUsesTheCallersKeyAndAZeroIv) {
  std::vector<uint8_t> key = Hex("000102030405060708090a0b0c0d0e0f");
  std::vector<uint8_t> plain = Bytes("0123456789abcdef0123456789ABCDEF");
  std::vector<uint8_t> out(plain.size());
  ASSERT_EQ(Cipher_AesEncrypt(plain.data(), key.data(), out.data(), plain.size()), 1);
  EXPECT_EQ(out, Hex("281567ab2f4cf0d73d3198225b8b83932f89285d88e1d5073d5d200108cc9276"));
  ASSERT_EQ(Cipher_AesDecrypt(out.data(), key.data(), out.data(), out.size()), 1);
  EXPECT_EQ(out, plain);
}

TEST(PacketCipher, KeyAndIvComeFromTheSettingsFile) {
  TestRoot root;
  root.WriteFile(kPacketCipherFile, "DesKey=0011223344556677\nDesIV=0102030405060708\n");
  EXPECT_EQ(LoadPacketCipherSetting(), 0);
  EXPECT_EQ(DesEncrypt(Bytes("0123456789abcdef")), Hex("813356cf13feacbbabf3555ddf114352"));

  // A refused value keeps the default for that value only.
  root.WriteFile(kPacketCipherFile, "DesKey=00112233445566\nDesIV=7071776c7a6d6e64\n");
  EXPECT_EQ(LoadPacketCipherSetting(), -1);
  EXPECT_EQ(DesEncrypt(Bytes("0123456789abcdef")), Hex("b6d98c09a1614693372adbda7e32b413"));
  root.WriteFile(kPacketCipherFile, "DesKey=3c5d2a7b416eb2zz\n");
  EXPECT_EQ(LoadPacketCipherSetting(), -1);
  PacketCipherSetting defaults;
  SetPacketCipherDefaults(&defaults);
  PacketCipherSetting current = GetPacketCipherSetting();
  EXPECT_EQ(std::vector<uint8_t>(current.des_key, current.des_key + 8),
            std::vector<uint8_t>(defaults.des_key, defaults.des_key + 8));
}

TEST(XorCheck, IsTheXorOfTheBytes) {
  const uint8_t data[] = {0xFD, 0x0C, 0x07, 0x00, 0x01, 0x41};
  EXPECT_EQ(CalcXorCheck(data, sizeof(data)), 0xFD ^ 0x0C ^ 0x07 ^ 0x00 ^ 0x01 ^ 0x41);
  EXPECT_EQ(CalcXorCheck(data, 0), 0);
}

TEST(XorCheck, RefusesEveryBrokenFrame) {
  struct Case {
    const char* what;
    size_t body;
    size_t size;
    int offset;       // byte to change (-1 none)
    uint8_t flip;     // XOR mask applied to it
    bool recheck;     // the check byte is recomputed afterwards
    int expected;
  };
  const Case cases[] = {
      {"good frame", 5, 80, -1, 0, false, 0},
      {"empty body", 0, 8, -1, 0, false, 0},
      {"body of 1023 with all its bytes", 1023, 1032, -1, 0, false, 0},
      {"body of 1024, marks and check right", 1024, 1032, -1, 0, false, -1},
      {"wrong start mark, right check", 5, 80, 0, 0x03, true, -1},
      {"wrong second mark, right check", 5, 80, 1, 0x01, true, -1},
      {"end mark 0x02", 5, 80, 11, 0x01, false, -1},
      {"wrong check byte", 5, 80, 10, 0x80, false, -1},
      {"body byte changed", 5, 80, 6, 0x20, false, -1},
      {"filler is never examined", 5, 80, 40, 0xFF, false, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> frame = Frame(c.body, c.size);
    if (c.offset >= 0) frame[c.offset] ^= c.flip;
    if (c.recheck) frame[5 + c.body] = CalcXorCheck(frame.data(), 5 + c.body);
    EXPECT_EQ(CheckXorPacket(frame.data(), frame.size()), c.expected) << c.what;
  }
}

TEST(XorCheck, NeverReadsPastTheReceivedBytes) {
  // A length field that points past the received bytes is refused: the buffer
  // is cut to exactly what arrived, so the sanitizer build sees any overread.
  std::vector<uint8_t> good = Frame(40, 48);
  for (size_t cut = 0; cut < 47; ++cut) {
    std::vector<uint8_t> shorter(good.begin(), good.begin() + static_cast<long>(cut));
    EXPECT_EQ(CheckXorPacket(shorter.data(), shorter.size()), -1) << cut;
  }
  EXPECT_EQ(CheckXorPacket(good.data(), 47), 0);
  EXPECT_EQ(CheckXorPacket(nullptr, 80), -1);
}
