// Human detection: the crop around the changed blocks, the overlap rule for
// boxes, and the whole detection on two pictures with a hand-made detector.
#include "Media/HumanDetect.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "LogLines.h"
#include "Media/NetworkHandle.h"
#include "NetworkTestModels.h"
#include "TestRoot.h"
#include "YuvPicture.h"

namespace {
constexpr float kHigh = 10.f;

struct Mask {
  int columns, rows;
  std::vector<uint8_t> cells;
  Mask(int c, int r) : columns(c), rows(r), cells(static_cast<size_t>(c) * r, 0) {}
  void Set(int c0, int r0, int c1, int r1) {
    for (int r = r0; r <= r1; ++r)
      for (int c = c0; c <= c1; ++c) cells[static_cast<size_t>(r) * columns + c] = 255;
  }
};

TEST(HumanCrop, GrowsToMultiplesOf32AroundTheChangeInsideThePicture) {
  struct Case {
    int c0, r0, c1, r1;
    HumanCrop want;
  } cases[] = {
      {25, 12, 29, 16, {186, 82, 64, 64}},  // 40 x 40 changed: 56 x 56 with the margin
      {25, 12, 25, 12, {186, 82, 32, 32}},  // one block
      {0, 0, 0, 0, {0, 0, 32, 32}},         // at the corner: kept inside
      {59, 35, 59, 35, {448, 256, 32, 32}}, {0, 0, 59, 35, {0, 0, 480, 288}},  // everything
  };
  for (const Case& c : cases) {
    Mask mask(60, 36);
    mask.Set(c.c0, c.r0, c.c1, c.r1);
    HumanCrop crop{};
    ASSERT_EQ(HumanFindCrop(mask.cells.data(), 60, 36, 60, 480, 288, &crop), 1);
    EXPECT_EQ(crop.x, c.want.x) << c.c0 << "," << c.r0;
    EXPECT_EQ(crop.y, c.want.y) << c.c0 << "," << c.r0;
    EXPECT_EQ(crop.width, c.want.width) << c.c0 << "," << c.r0;
    EXPECT_EQ(crop.height, c.want.height) << c.c0 << "," << c.r0;
  }
  Mask empty(60, 36);
  HumanCrop crop{};
  EXPECT_EQ(HumanFindCrop(empty.cells.data(), 60, 36, 60, 480, 288, &crop), 0);
}

TEST(HumanCrop, ABoxCountsWhereAtLeast15PercentOfItsBlocksChanged) {
  Mask mask(60, 36);
  mask.Set(10, 10, 10, 12);  // 3 blocks
  HumanCrop crop{64, 64, 64, 64};
  // Box over blocks 8..15 x 8..15 (64 blocks): 3 changed, under 15 %.
  EXPECT_EQ(HumanBoxOnChange(mask.cells.data(), 60, 36, 60, crop, 0, 0, 63, 63), 0);
  // Box over blocks 9..11 x 9..14 (18 blocks): 3 changed, 16 %.
  EXPECT_EQ(HumanBoxOnChange(mask.cells.data(), 60, 36, 60, crop, 8, 8, 31, 55), 1);
  // A box between block centres covers no block.
  EXPECT_EQ(HumanBoxOnChange(mask.cells.data(), 60, 36, 60, crop, 21, 21, 22, 22), 0);
}

// One cell: anchor 0 a sure 32 x 64 box in the middle of the crop, anchor 1 nothing.
ModelDescription CentreBoxDetector(const TestRoot& root) {
  std::vector<float> map = {0.f, 0.f, 0.f, 0.f, kHigh, kHigh, 0.f, 0.f, 0.f, 0.f, -kHigh, -kHigh};
  return WriteConstantDetector(root, "centre", 1, 1, 1, map, kModelDetectorLogistic);
}

TEST(HumanDetect, APersonIsABoxOverTheChangedArea) {
  TestRoot root;
  ModelDescription model = CentreBoxDetector(root);
  NetworkConfig config{5, 0, &model};
  HumanDetectSetConfigForTest(&config);
  ASSERT_EQ(HumanDetectInit(), 0);
  YuvPicture a(480, 288, 100), b(480, 288, 100);
  EXPECT_EQ(HumanDetectProc(&a.info, &b.info), 0);  // nothing changed: the network does not run
  b.Square(200, 96, 40, 200);
  EXPECT_EQ(HumanDetectProc(&a.info, &b.info), 1);
  // One changed block: the box lies mostly over background.
  YuvPicture c(480, 288, 100);
  c.Square(200, 96, 8, 200);
  EXPECT_EQ(HumanDetectProc(&a.info, &c.info), 0);
  HumanDetectDeInit();
  HumanDetectSetConfigForTest(nullptr);
}

// Without a model the alarm thread runs on motion alone: the missing network is
// reported once at start, not again on every picture with a change in it.
TEST(HumanDetect, WithoutAModelEveryDetectionIsNoAndQuiet) {
  TestRoot root;
  HumanDetectSetConfigForTest(nullptr);
  LogLines log;
  EXPECT_EQ(HumanDetectInit(), -1);
  EXPECT_TRUE(log.Has("[HD] Could not create Network handle"));
  // The detector runs on this thread; others of the test program may log.
  const int after_init = log.CountFrom(std::this_thread::get_id());
  YuvPicture a(480, 288, 100), b(480, 288, 100);
  b.Square(200, 96, 40, 200);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(HumanDetectProc(&a.info, &b.info), 0);
  EXPECT_EQ(log.CountFrom(std::this_thread::get_id()), after_init);
  HumanDetectDeInit();
}

}  // namespace
