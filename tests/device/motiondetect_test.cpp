// The detection zone's crop and output size, and motion from the block
// differences of two pictures on the simulated image engine.
#include "Media/MotionDetect.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Media/AlarmProc.h"
#include "TestRoot.h"
#include "YuvPicture.h"
#include "orvi/OrviConfig.h"

namespace {

TEST(MotionZone, WindowFromTheZonePercentages) {
  struct Case {
    int enable;
    AlarmZone zone;
    MotionZoneWindow want;
  } cases[] = {
      {0, {10, 10, 50, 50}, {0, 0, 640, 360, 480, 288}},   // zone off: the whole picture
      {1, {0, 0, 100, 100}, {0, 32, 640, 328, 480, 288}},  // from the top: moved down 32 lines
      {1, {25, 50, 50, 40}, {160, 180, 320, 144, 256, 128}},
      {1, {10, 5, 30, 20}, {64, 32, 192, 40, 160, 64}},        // y 16 < 32
      {1, {200, 200, 101, 255}, {0, 32, 640, 328, 480, 288}},  // above 100: 0 and 100
      {1, {99, 99, 1, 1}, {632, 356, 4, 0, 32, 32}},
  };
  for (const Case& c : cases) {
    MotionZoneWindow got = MotionZoneToWindow(c.enable, c.zone);
    EXPECT_EQ(got.crop_x, c.want.crop_x) << int(c.zone.x);
    EXPECT_EQ(got.crop_y, c.want.crop_y) << int(c.zone.y);
    EXPECT_EQ(got.crop_width, c.want.crop_width) << int(c.zone.width);
    EXPECT_EQ(got.crop_height, c.want.crop_height) << int(c.zone.height);
    EXPECT_EQ(got.out_width, c.want.out_width) << int(c.zone.width);
    EXPECT_EQ(got.out_height, c.want.out_height) << int(c.zone.height);
  }
}

TEST(MotionDetect, ABlockThatChangesEnoughIsMotion) {
  TestRoot root;
  SetHumanFilterEnable(0);
  SetMotionSensitivity(2);  // 2880: a mean difference of 45 over an 8 x 8 block
  ASSERT_EQ(MotionDetectInit(), 0);
  YuvPicture a(480, 288, 100), b(480, 288, 100);
  EXPECT_EQ(MotionDetectProc(&a.info, &b.info), 0);  // identical pictures
  b.Square(200, 96, 8, 144);                         // one block, difference 44
  EXPECT_EQ(MotionDetectProc(&a.info, &b.info), 0);
  b.Square(200, 96, 8, 145);  // 45 x 64 = 2880
  EXPECT_EQ(MotionDetectProc(&a.info, &b.info), 1);
  SetMotionSensitivity(0);  // 7680 needs a larger change
  EXPECT_EQ(MotionDetectProc(&a.info, &b.info), 0);
  b.Square(200, 96, 8, 220);
  EXPECT_EQ(MotionDetectProc(&a.info, &b.info), 1);
  // Pictures of different sizes make the engine fail: no motion.
  YuvPicture small(240, 144, 0);
  EXPECT_EQ(MotionDetectProc(&a.info, &small.info), 0);
  MotionDetectDeInit();
  // Without the engine's handle: no motion either.
  EXPECT_EQ(MotionDetectProc(&a.info, &b.info), 0);
  SetMotionSensitivity(2);
}

TEST(MotionDetect, ZoneWithoutTheScalerChannelIsLoggedAndLeftAlone) {
  TestRoot root;
  EXPECT_NE(MotionDetectSetZone(), 0);
}

}  // namespace
