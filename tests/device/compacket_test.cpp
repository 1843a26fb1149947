// Monitor-protocol frames: sizes and filler, and the opener's refusals.
#include "Common/ComPacket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Common/Cipher.h"
#include "TestRoot.h"

namespace {
std::vector<uint8_t> Build(uint8_t command, const std::string& body, ComFiller filler) {
  std::vector<uint8_t> frame(kComFrameMax);
  int size = ComPacketBuild(command, body.data(), body.size(), filler, frame.data(), frame.size());
  frame.resize(size < 0 ? 0 : static_cast<size_t>(size));
  return frame;
}
}  // namespace

TEST(ComPacket, FrameSizesFollowTheFillerRule) {
  TestRoot root;
  LoadPacketCipherSetting();
  struct Case {
    size_t body;
    ComFiller filler;
    size_t size;
  };
  const Case cases[] = {
      {5, kComFillerLong, 80},   {1, kComFillerLong, 80},     {2, kComFillerLong, 80},
      {0, kComFillerLong, 72},   {9, kComFillerLong, 88},     {1017, kComFillerLong, 1096},
      {1361, kComFillerLong, 1440}, {5, kComFillerShort, 16}, {1, kComFillerShort, 16},
      {2, kComFillerShort, 16},  {60, kComFillerShort, 72},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> frame = Build(9, std::string(c.body, 'x'), c.filler);
    EXPECT_EQ(frame.size(), c.size) << c.body;
    // The filler is what follows the end mark.
    std::vector<uint8_t> plain(frame.size());
    ASSERT_EQ(Cipher_DesDecrypt(frame.data(), plain.data(), frame.size()), 1);
    size_t filler = frame.size() - 7 - c.body;
    if (c.filler == kComFillerLong) {
      EXPECT_TRUE(filler >= 65 && filler <= 72) << c.body;
    } else {
      EXPECT_TRUE(filler >= 1 && filler <= 8) << c.body;
    }
    EXPECT_EQ(plain[6 + c.body], 0x03);
  }
}

TEST(ComPacket, RefusesBodiesThatDoNotFit) {
  TestRoot root;
  uint8_t out[kComFrameMax];
  std::string body(kComBodyMax + 1, 'x');
  EXPECT_EQ(ComPacketBuild(9, body.data(), body.size(), kComFillerLong, out, sizeof(out)), -1);
  EXPECT_EQ(ComPacketBuild(9, body.data(), 100, kComFillerLong, out, 100), -1);
  EXPECT_EQ(ComPacketBuild(9, nullptr, 4, kComFillerLong, out, sizeof(out)), -1);
}

TEST(ComPacket, OpenGivesCommandAndBodyAsText) {
  TestRoot root;
  LoadPacketCipherSetting();
  std::string body = "{\"RoomNo\":1}";
  std::vector<uint8_t> frame = Build(7, body, kComFillerLong);  // without its zero
  ComFrame opened;
  ASSERT_EQ(ComPacketOpen(frame.data(), frame.size(), &opened), 0);
  EXPECT_EQ(opened.command, 7);
  EXPECT_EQ(opened.length, body.size());
  // The body reads as text even though the sender left out its zero.
  EXPECT_STREQ(reinterpret_cast<const char*>(opened.body), body.c_str());
}

TEST(ComPacket, FillerIsRandomAndBelow255) {
  TestRoot root;
  LoadPacketCipherSetting();
  std::vector<uint8_t> first = Build(1, "ab", kComFillerLong);
  std::vector<uint8_t> second = Build(1, "ab", kComFillerLong);
  EXPECT_NE(first, second);
  int highest = 0;
  for (int round = 0; round < 64; ++round) {
    std::vector<uint8_t> frame = Build(1, "ab", kComFillerLong);
    ASSERT_EQ(Cipher_DesDecrypt(frame.data(), frame.data(), frame.size()), 1);
    for (size_t i = 9; i < frame.size(); ++i) highest = std::max(highest, static_cast<int>(frame[i]));
  }
  EXPECT_LE(highest, 254);
  EXPECT_GT(highest, 200);
}

TEST(ComPacket, OpenRefusesDatagramsThatAreNoFrame) {
  TestRoot root;
  LoadPacketCipherSetting();
  std::vector<uint8_t> good = Build(9, "{}", kComFillerLong);
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
  };
  std::vector<uint8_t> garbage(80, 0x5A);
  std::vector<uint8_t> cut(good.begin(), good.begin() + 79);
  std::vector<uint8_t> first_block(good.begin(), good.begin() + 8);
  std::vector<uint8_t> flipped = good;
  flipped[3] ^= 0x01;
  const Case cases[] = {
      {"not whole cipher blocks", cut},
      {"only the first block", first_block},
      {"random bytes", garbage},
      {"a changed cipher byte", flipped},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> data = c.data;
    ComFrame opened;
    EXPECT_EQ(ComPacketOpen(data.data(), data.size(), &opened), -1) << c.what;
  }
  ComFrame opened;
  EXPECT_EQ(ComPacketOpen(good.data(), 0, &opened), -1);
  EXPECT_EQ(ComPacketOpen(good.data(), good.size(), &opened), 0);
}
