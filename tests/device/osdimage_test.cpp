// Status images on the simulated regions: drawing, transparency, sharing of
// the lock image's place, missing files and the countdowns.
#include "Media/OsdImage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>

#include "Common/TimeTask.h"
#include "HeldTimerEvent.h"
#include "HeldWrites.h"
#include "JoiningThread.h"
#include "OsdTestSupport.h"
#include "TestRoot.h"
#include "WaitUntil.h"

namespace {
uint16_t Pixel(int region, int x, int y) {
  OsdCanvas canvas = OSDGetCanvas(region);
  const uint8_t* at = canvas.base + static_cast<size_t>(y) * canvas.stride + 2 * x;
  return static_cast<uint16_t>(at[0] | (at[1] << 8));
}

bool Blank(int region) {
  OsdCanvas canvas = OSDGetCanvas(region);
  for (size_t at = 0; at < static_cast<size_t>(canvas.stride) * canvas.height; ++at)
    if (canvas.base[at] != 0) return false;
  return true;
}

void Tick(int count) {
  for (int i = 0; i < count; ++i) OSD_TickImages();
}

// Holds a countdown step once it has decided what to draw, until Release.
class HeldTickStep : public test_support::HoldingPoint {
 public:
  HeldTickStep() {
    OSD_SetTickDecidedForTest([this] { Hold(); });
  }
  ~HeldTickStep() {
    Release();
    OSD_SetTickDecidedForTest(nullptr);
  }
};

class OsdImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteIconFiles(root_);
    ASSERT_TRUE(BringUpOsd());
  }
  TestRoot root_;
};
}  // namespace

TEST_F(OsdImageTest, ShowDrawsEveryStreamWithATransparentBackground) {
  OSD_ShowImage(kOsdImageTalk, 50, 300);
  OsdImageItem state = OSD_GetImageState(kOsdImageTalk);
  EXPECT_EQ(state.shown, 1);
  EXPECT_EQ(state.blink, 50);
  EXPECT_EQ(state.hold, 300);
  for (int stream = 0; stream < kOsdImageStreams; ++stream) {
    int region = 6 + stream;
    int side = static_cast<int>(OSDGetCanvas(region).width);
    EXPECT_EQ(Pixel(region, side / 2, side / 2), 0xFFFF) << "white square, stream " << stream;
    EXPECT_EQ(Pixel(region, 0, 0), 0x0F00) << "pure red became transparent, stream " << stream;
  }
  EXPECT_TRUE(Blank(0)) << "other images untouched";

  // Showing it again changes nothing, not even the countdowns.
  OSD_ShowImage(kOsdImageTalk, 10, 20);
  state = OSD_GetImageState(kOsdImageTalk);
  EXPECT_EQ(state.blink, 50);
  EXPECT_EQ(state.hold, 300);

  OSD_HideImage(kOsdImageTalk);
  EXPECT_EQ(OSD_GetImageState(kOsdImageTalk).shown, 0);
  for (int region : {6, 7, 8}) EXPECT_TRUE(Blank(region)) << region;
}

TEST_F(OsdImageTest, GateReplacesLockInItsPlaceAndHidingEitherClearsIt) {
  // Lock icon: red dot in the centre; gate icon: its own white square.
  root_.WriteFile("/customer/res/LOCK_L.bmp",
                  MakeBmp(90, 90, 24, [](int x, int y) { return x == 45 && y == 45 ? 0x0000FFu : 0xFF0000u; }));
  OSD_ShowImage(kOsdImageLock, 0, 0);
  EXPECT_EQ(Pixel(0, 45, 45), 0xF00F);
  OSD_ShowImage(kOsdImageGate, 0, 0);
  EXPECT_EQ(Pixel(0, 45, 45), 0xFFFF);
  EXPECT_EQ(OSD_GetImageState(kOsdImageLock).shown, 1);
  EXPECT_EQ(OSD_GetImageState(kOsdImageGate).shown, 1);
  OSD_HideImage(kOsdImageLock);
  for (int region : {0, 1, 2}) EXPECT_TRUE(Blank(region)) << region;
  EXPECT_EQ(OSD_GetImageState(kOsdImageGate).shown, 1);
}

TEST_F(OsdImageTest, AMissingOrMisSizedFileLeavesOnlyThatImageHidden) {
  unlink(root_.Host("/customer/res/DSNR_S.bmp").c_str());
  root_.WriteFile("/customer/res/TALK_M.bmp", MakeBmp(61, 60, 24, [](int, int) { return 0xFFFFFFu; }));
  OSD_ShowImage(kOsdImageDoorOpen, 50, 100);
  OSD_ShowImage(kOsdImageTalk, 50, 100);
  OSD_ShowImage(kOsdImageLock, 50, 100);
  for (int item : {kOsdImageDoorOpen, kOsdImageTalk}) {
    OsdImageItem state = OSD_GetImageState(item);
    EXPECT_EQ(state.shown, 0) << item;
    EXPECT_EQ(state.hold, kOsdCountdownStopped) << item;
  }
  EXPECT_EQ(OSD_GetImageState(kOsdImageLock).shown, 1);
}

TEST_F(OsdImageTest, CountdownsBlinkThenHideAndClearTheRegions) {
  OSD_ShowImage(kOsdImageDoorOpen, 50, 120);
  Tick(49);
  EXPECT_FALSE(Blank(9));
  Tick(1);
  EXPECT_EQ(OSD_GetImageState(kOsdImageDoorOpen).shown, 0);
  EXPECT_TRUE(Blank(9));
  Tick(50);
  EXPECT_EQ(OSD_GetImageState(kOsdImageDoorOpen).shown, 1);
  EXPECT_FALSE(Blank(10));
  Tick(19);
  EXPECT_EQ(OSD_GetImageState(kOsdImageDoorOpen).shown, 1);
  Tick(1);
  OsdImageItem state = OSD_GetImageState(kOsdImageDoorOpen);
  EXPECT_EQ(state.shown, 0);
  EXPECT_EQ(state.blink, kOsdCountdownStopped);
  EXPECT_EQ(state.hold, kOsdCountdownStopped);
  for (int region : {9, 10, 11}) EXPECT_TRUE(Blank(region)) << region;
  // Stopped: nothing more happens.
  Tick(200);
  EXPECT_EQ(OSD_GetImageState(kOsdImageDoorOpen).shown, 0);

  // Without a blink the image stays until its hold ends; without either, until stopped.
  OSD_ShowImage(kOsdImageLock, 0, 3);
  Tick(2);
  EXPECT_EQ(OSD_GetImageState(kOsdImageLock).shown, 1);
  Tick(1);
  EXPECT_EQ(OSD_GetImageState(kOsdImageLock).shown, 0);
  OSD_ShowImage(kOsdImageTalk, 0, 0);
  Tick(500);
  EXPECT_EQ(OSD_GetImageState(kOsdImageTalk).shown, 1);
  OSD_StopImage(kOsdImageTalk);
  EXPECT_EQ(OSD_GetImageState(kOsdImageTalk).shown, 0);
  EXPECT_TRUE(Blank(6));
}

// A show or stop that comes while a countdown's step draws is one step
// against it: a stop as a blink shows the image again leaves it hidden (not
// shown for good), a show as a hold ends shows the image with its own
// countdowns (not lost to the hiding).
TEST_F(OsdImageTest, AShowOrStopDuringACountdownsStepComesWhollyAfterIt) {
  struct Case {
    const char* what;
    int item;
    std::function<void()> before;  // leaves the image's countdown ending at the next step
    std::function<void()> call;
    OsdImageItem after;
  };
  const Case cases[] = {
      {"stop as the blink shows it", kOsdImageTalk,
       [] {
         OSD_ShowImage(kOsdImageTalk, 50, kOsdCountdownStopped);
         Tick(99);  // hidden, the next step shows it
       },
       [] { OSD_StopImage(kOsdImageTalk); }, OsdImageItem{kOsdCountdownStopped, kOsdCountdownStopped, 0}},
      {"show as the hold ends", kOsdImageLock,
       [] {
         OSD_ShowImage(kOsdImageLock, 0, 20);
         Tick(19);
       },
       [] { OSD_ShowImage(kOsdImageLock, 50, 150); }, OsdImageItem{50, 150, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OSD_StopImage(c.item);
    c.before();
    HeldTickStep step;
    test_support::JoiningThread tick([] { OSD_TickImages(); }, [&step] { step.Release(); });
    ASSERT_TRUE(WaitUntil([&step] { return step.Holding(); }));
    test_support::NotedThread caller_thread;
    std::atomic<bool> done{false};
    test_support::JoiningThread caller(
        [&] {
          caller_thread.Note();
          c.call();
          done = true;
        },
        [&step] { step.Release(); });
    ASSERT_TRUE(WaitUntil([&] { return done || caller_thread.Sleeps(); }));
    step.Release();
    tick.Join();
    caller.Join();
    OsdImageItem state = OSD_GetImageState(c.item);
    EXPECT_EQ(state.shown, c.after.shown);
    EXPECT_EQ(state.blink, c.after.blink);
    EXPECT_EQ(state.hold, c.after.hold);
    for (int stream = 0; stream < kOsdImageStreams; ++stream) {
      EXPECT_EQ(Blank(OSD_GetImageRegion(c.item, stream)), c.after.shown == 0) << stream;
    }
    OSD_StopImage(c.item);
  }
}

TEST(OsdImageDown, NothingShowsWhileTheOsdIsDown) {
  TestRoot root;
  WriteIconFiles(root);
  OSD_ShowImage(kOsdImageLock, 50, 100);
  EXPECT_EQ(OSD_GetImageState(kOsdImageLock).shown, 0);
  EXPECT_EQ(OSD_GetImageState(kOsdImageLock).hold, kOsdCountdownStopped);
  OSD_HideImage(kOsdImageLock);  // no regions: no harm
  EXPECT_EQ(OSD_GetImageState(4).shown, 0);
  EXPECT_EQ(OSD_GetImageState(-1).shown, 0);
  EXPECT_EQ(OSD_GetImageRegion(kOsdImageGate, 2), 2);
  EXPECT_EQ(OSD_GetImageRegion(kOsdImageDoorOpen, 1), 10);
  EXPECT_EQ(OSD_GetImageRegion(4, 0), -1);
}
