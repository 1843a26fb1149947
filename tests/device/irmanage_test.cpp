// Day/night switching driven by a scripted light on the simulated ISP: the
// hysteresis both ways, the colour check of IR-lit pictures, forced modes,
// the reflection check of QR reading and the frame-rate repair.
#include "Media/IRManage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Common/CustomerConfig.h"
#include "LogLines.h"
#include "Media/VideoSensor.h"
#include "TestRoot.h"
#include "mi/mi_sys.h"
#include "WaitUntil.h"

namespace {
class DayNight : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(MI_SYS_Init(), MI_SUCCESS);
    ASSERT_EQ(LoadSensorko(), 0);
    SetIRSwitchPauseForTest(0);
    GetCustomerConfig()->qr_available = 0;
  }

  // The light on the camera: brightness value and the white-balance zones' colour.
  void Light(int bv, int r = 150, int g = 128, int b = 100, const std::string& more = "") {
    root_.WriteFile("/sim/light.ini", "bv=" + std::to_string(bv) + "\nr=" + std::to_string(r) +
                                          "\ng=" + std::to_string(g) + "\nb=" + std::to_string(b) + "\n" + more);
  }
  void Checks(int count) {
    for (int i = 0; i < count; ++i) IRCheckOnce();
  }
  int Count(const std::vector<std::string>& lines, const std::string& wanted) {
    int count = 0;
    for (const std::string& line : lines) count += line == wanted;
    return count;
  }

  LogLines logs_;
  TestRoot root_;
};
}  // namespace

TEST_F(DayNight, DarkThenBrightSwitchOnlyAfterSixChecksEachWay) {
  Light(-60000);
  Checks(5);
  EXPECT_EQ(GetIRMode(), 0);
  Checks(1);
  EXPECT_EQ(GetIRMode(), 1);
  EXPECT_EQ(GetIRLedState(), 1);
  EXPECT_EQ(logs_.CountLines("IR light on"), 1);
  EXPECT_EQ(Count(root_.Journal("isp.log"), "load /tmp/ISPFile/sc2335_night.bin missing"), 1);
  EXPECT_EQ(root_.Journal("camera.log").back(), "fps 17");

  Light(20000);
  Checks(5);
  EXPECT_EQ(GetIRMode(), 1);
  Checks(1);
  EXPECT_EQ(GetIRMode(), 0);
  EXPECT_EQ(GetIRLedState(), 0);
  EXPECT_EQ(logs_.CountLines("IR light off"), 1);
  EXPECT_EQ(root_.Journal("isp.log").back(), "load /tmp/ISPFile/sc2335_day.bin missing");
  EXPECT_EQ(root_.Journal("camera.log").back(), "fps 25");
}

TEST_F(DayNight, ReadingsThatDoNotQualifyEveryTimeNeverSwitch) {
  for (int check = 0; check < 24; ++check) {
    Light(check % 6 == 5 ? 20000 : -60000);  // five dark, one bright
    IRCheckOnce();
  }
  EXPECT_EQ(GetIRMode(), 0);
  EXPECT_EQ(logs_.CountLines("IR light on"), 0);
}

TEST_F(DayNight, AtNightAnIrLitPictureKeepsTheNight) {
  struct Case {
    int bv, r, g, b;
    bool to_day;
  };
  const Case cases[] = {
      {20000, 128, 128, 128, false},   // grey: the IR light itself
      {20000, 150, 128, 100, true},    // colour
      {-30000, 150, 128, 100, false},  // not bright enough
      {70000, 116, 128, 116, false},   // very bright: R/G and B/G just above 229 / 256
      {70000, 100, 128, 128, true},    // very bright, R/G too low
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.bv);
    SetNightVisionMode(2);
    Checks(1);
    SetNightVisionMode(0);
    Checks(1);  // back from forced night: day at once
    ASSERT_EQ(GetIRMode(), 0);
    Light(-60000);
    Checks(6);
    ASSERT_EQ(GetIRMode(), 1);
    Light(test.bv, test.r, test.g, test.b);
    Checks(6);
    EXPECT_EQ(GetIRMode(), test.to_day ? 0 : 1) << test.r;
  }
}

TEST_F(DayNight, ForcedModes) {
  Light(20000);
  SetNightVisionMode(1);
  Checks(3);
  EXPECT_EQ(GetIRMode(), 0);
  EXPECT_TRUE(root_.Journal("isp.log").empty()) << "forced day while day only records the setting";

  SetNightVisionMode(2);
  Checks(1);
  EXPECT_EQ(GetIRMode(), 1);
  Checks(10);
  EXPECT_EQ(logs_.CountLines("IR light on"), 1);

  // Back to automatic in the dark: day at once, then the automatic control.
  Light(-60000);
  SetNightVisionMode(0);
  Checks(1);
  EXPECT_EQ(GetIRMode(), 0);
  EXPECT_EQ(logs_.CountLines("IR light off"), 1);
  Checks(5);
  EXPECT_EQ(GetIRMode(), 0);
  Checks(1);
  EXPECT_EQ(GetIRMode(), 1);

  SetNightVisionMode(1);
  Checks(1);
  EXPECT_EQ(GetIRMode(), 0);
}

TEST_F(DayNight, AReflectionWhileReadingQrCodesSwitchesTheLedsOffForTwoSeconds) {
  for (int qr : {1, 0}) {
    SCOPED_TRACE(qr);
    GetCustomerConfig()->qr_available = static_cast<uint8_t>(qr);
    SetNightVisionMode(2);
    Checks(1);
    SetNightVisionMode(0);
    Checks(1);
    Light(-60000, 128, 128, 128);  // dark, then lit by the IR LEDs: stays night
    Checks(6);
    ASSERT_EQ(GetIRMode(), 1);
    Checks(5 + 5);  // the hold-off after entering night, then five samples for the baseline
    Light(-20000, 128, 128, 128);
    Checks(1);
    EXPECT_EQ(GetIRLedState(), 1) << "one bright sample is not enough";
    Checks(1);
    EXPECT_EQ(GetIRLedState(), qr ? 0 : 1);
    Checks(3);
    EXPECT_EQ(GetIRLedState(), qr ? 0 : 1);
    Checks(1);
    EXPECT_EQ(GetIRLedState(), 1);
    EXPECT_EQ(GetIRMode(), 1);
  }
}

TEST_F(DayNight, ADaySensorBelowTwentyFramesWithAShortShutterGetsItsRateBack) {
  const std::pair<int, bool> cases[] = {{10000, true}, {50000, false}};
  for (const auto& test : cases) {
    Light(20000, 150, 128, 100, "sensor_fps=15\nshutter_us=" + std::to_string(test.first) + "\n");
    size_t before = root_.Journal("camera.log").size();
    Checks(1);
    std::vector<std::string> camera = root_.Journal("camera.log");
    EXPECT_EQ(camera.size() - before, test.second ? 1u : 0u) << test.first;
    if (test.second) {
      EXPECT_EQ(camera.back(), "fps 25");
    }
  }
}

TEST_F(DayNight, TheThreadStartsOnceAndStopsAtOnce) {
  Light(20000);
  ASSERT_EQ(IRCheckThreadStart(), 0);
  EXPECT_EQ(IRCheckThreadStart(), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledTestMs(3000));
  while (Count(root_.Journal("isp.log"), "long exposure table 3 entries") == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Count(root_.Journal("isp.log"), "long exposure table 3 entries"), 1);
  auto before = std::chrono::steady_clock::now();
  IRCheckThreadStop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(ScaledTestMs(500)));
  IRCheckThreadStop();
}
