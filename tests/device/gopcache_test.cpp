// The stream pump's GOP cache.
#include "Media/GopCache.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
// Three units, each after a 0,0,0,1 start code, of 8, 6 and 10 bytes: 24 bytes in all.
std::vector<uint8_t> H264Idr() {
  return {0, 0, 0, 1, 0x67, 1, 2, 3, 0, 0, 0, 1, 0x68, 4, 0, 0, 0, 1, 0x65, 9, 9, 9, 9, 9};
}

std::vector<uint8_t> PFrame(uint8_t fill) { return {0, 0, 0, 1, 0x41, fill, fill, fill}; }

// The packet is scanned for its units only when it is an IDR (type 5 or 19). Codec 2 is scanned
// with the H.264 parser and any other codec with the H.265 one. If the parse fails, nal stays
// null. The update runs under the cache lock.
void Feed(int codec, const std::vector<uint8_t>& packet, uint64_t pts, int nal_type, bool scan = true) {
  NalInfo info;
  const NalInfo* nal = nullptr;
  if (scan && (nal_type == 5 || nal_type == 19) &&
      (codec == 2 ? ParseH264Nal(packet.data(), static_cast<uint32_t>(packet.size()), &info)
                  : ParseH265Nal(packet.data(), static_cast<uint32_t>(packet.size()), &info)) == 0)
    nal = &info;
  LockGopCache();
  GopCacheUpdate(codec, packet.data(), static_cast<uint32_t>(packet.size()), pts, nal_type, nal);
  UnlockGopCache();
}

// Copies the current group's per-unit lengths, GetCurGopCount() of them.
std::vector<uint32_t> CurLengths() {
  return std::vector<uint32_t>(GetCurGopFrameLengths(), GetCurGopFrameLengths() + GetCurGopCount());
}
}  // namespace

TEST(GopCache, PacketsBeforeTheFirstIdrAreNotKept) {
  Feed(2, PFrame(1), 10, 1);
  EXPECT_EQ(GetCurGopBuffer(), nullptr);
  EXPECT_EQ(GetCurGopCount(), 0u);
  EXPECT_EQ(GetPrevGopBuffer(), nullptr);
}

TEST(GopCache, AnIdrListsItsUnitsAndTheNextIdrMovesTheGroupToPrevious) {
  const uint64_t base = 5000000000ull;  // beyond 32 bits
  Feed(2, H264Idr(), base, 5);
  Feed(2, PFrame(1), base + 40000, 1);
  Feed(2, PFrame(2), base + 80000, 1);
  EXPECT_EQ(CurLengths(), (std::vector<uint32_t>{8, 6, 10, 8, 8}));
  // Bytes: the 24-byte IDR plus two 8-byte P frames.
  EXPECT_EQ(GetCurGopLength(), 24u + 16u);
  EXPECT_EQ(GetCurGopFramePts()[0], base);
  // All units split out of one IDR packet carry that packet's pts, so entries 0 and 2 both hold
  // base.
  EXPECT_EQ(GetCurGopFramePts()[2], base);
  EXPECT_EQ(GetCurGopFramePts()[4], base + 80000);
  std::vector<uint8_t> expected = H264Idr();
  for (uint8_t fill : {1, 2}) {
    auto p = PFrame(fill);
    expected.insert(expected.end(), p.begin(), p.end());
  }
  EXPECT_EQ(std::vector<uint8_t>(GetCurGopBuffer(), GetCurGopBuffer() + GetCurGopLength()), expected);

  // A new IDR of the same codec moves the whole group, bytes, lengths and pts, to previous. The
  // current group then restarts with the three units of the new IDR.
  Feed(2, H264Idr(), base + 120000, 5);
  EXPECT_EQ(GetPrevGopCount(), 5u);
  EXPECT_EQ(std::vector<uint8_t>(GetPrevGopBuffer(), GetPrevGopBuffer() + GetPrevGopLength()), expected);
  EXPECT_EQ(GetPrevGopFramePts()[4], base + 80000);
  EXPECT_EQ(CurLengths(), (std::vector<uint32_t>{8, 6, 10}));
  EXPECT_EQ(GetCurGopFramePts()[0], base + 120000);
}

TEST(GopCache, H265IdrListsFourUnits) {
  std::vector<uint8_t> idr = {0, 0, 0, 1, 0x40, 1, 7, 0, 0, 0, 1,    0x42, 1, 7, 7,
                              0, 0, 0, 1, 0x44, 1, 0, 0, 0, 1, 0x26, 1,    5, 5};
  Feed(3, idr, 1, 19);
  // Four start-code units of 7, 8, 6 and 8 bytes, together the 29-byte packet.
  EXPECT_EQ(CurLengths(), (std::vector<uint32_t>{7, 8, 6, 8}));
}

TEST(GopCache, AGroupLongerThanAHundredFramesListsOnlyTheFirstHundred) {
  Feed(2, H264Idr(), 0, 5);
  for (int n = 1; n <= 120; ++n) Feed(2, PFrame(static_cast<uint8_t>(n)), static_cast<uint64_t>(n) * 40000, 1);
  EXPECT_EQ(GetCurGopCount(), kGopMaxFrames);
  // Entries 0 to 2 are the IDR's units, so entry 99 is the 97th P frame, whose pts is 97 * 40000.
  EXPECT_EQ(GetCurGopFramePts()[99], 97u * 40000);
  // The bytes of every packet are kept.
  EXPECT_EQ(GetCurGopLength(), 24u + 120u * 8u);
}

TEST(GopCache, AnIdrWhoseUnitsWereNotFoundIsListedWhole) {
  // Only two units follow start codes here. The cache lists the whole 14-byte packet as one entry
  // at the packet's pts.
  std::vector<uint8_t> no_pps = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x65, 9, 9};
  Feed(2, no_pps, 7, 5);
  EXPECT_EQ(CurLengths(), (std::vector<uint32_t>{14}));
  EXPECT_EQ(GetCurGopFramePts()[0], 7u);
}

// After a codec change the encoder starts again with an IDR of the new codec:
// no recording may then begin with pictures of the old one.
TEST(GopCache, AnIdrOfAnotherCodecDropsTheGroupsBeforeIt) {
  // After a reset no codec is set (0) until the first IDR arrives.
  GopCacheResetForTest();
  EXPECT_EQ(GetGopCodec(), 0);
  Feed(2, H264Idr(), 0, 5);
  Feed(2, PFrame(1), 40000, 1);
  Feed(2, H264Idr(), 80000, 5);
  // The previous group holds 3 IDR units plus 1 P frame.
  ASSERT_EQ(GetPrevGopCount(), 4u);
  EXPECT_EQ(GetGopCodec(), 2);

  const std::vector<uint8_t> h265_idr = {0, 0, 0, 1, 0x40, 1, 7, 0, 0, 0, 1,    0x42, 1, 7, 7,
                                         0, 0, 0, 1, 0x44, 1, 0, 0, 0, 1, 0x26, 1,    5, 5};
  Feed(3, h265_idr, 120000, 19);
  EXPECT_EQ(GetGopCodec(), 3);
  EXPECT_EQ(GetPrevGopBuffer(), nullptr);
  EXPECT_EQ(GetPrevGopCount(), 0u);
  EXPECT_EQ(CurLengths(), (std::vector<uint32_t>{7, 8, 6, 8}));
  // A late packet of the old encoder is not appended; one of the new is.
  Feed(2, PFrame(2), 160000, 1);
  EXPECT_EQ(CurLengths(), (std::vector<uint32_t>{7, 8, 6, 8}));
  const std::vector<uint8_t> h265_trail = {0, 0, 0, 1, 0x02, 1, 3, 3};
  Feed(3, h265_trail, 160000, 1);
  EXPECT_EQ(CurLengths(), (std::vector<uint32_t>{7, 8, 6, 8, 8}));
  // The next IDR of the same codec keeps the group as the previous one.
  Feed(3, h265_idr, 200000, 19);
  EXPECT_EQ(GetPrevGopCount(), 5u);
  GopCacheResetForTest();
}

