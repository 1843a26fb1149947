// The floor device list: records by room, extension and type, and the ageing
// on timer 25 with the monotonic clock held by the test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/TimeTask.h"
#include "Floor/FloorConfig.h"
#include "LogLines.h"
#include "TestRoot.h"

namespace {
std::string Find(uint32_t room, uint8_t extension, const char* type) {
  char address[16] = "";
  return FindFloorDeviceNetInfo(room, extension, type, address, sizeof(address)) ? address : "<none>";
}

class FloorDeviceListTest : public ::testing::Test {
 protected:
  void TearDown() override { SetMonotonicSecForTest(0); }

  LogLines logs_;
  TestRoot root_;
};
}  // namespace

TEST_F(FloorDeviceListTest, DevicesAreKeptByRoomExtensionAndType) {
  EXPECT_EQ(UpdateFloorDeviceNetInfo("10.0.0.5", 1020304, 7, "Monitor"), 0);
  EXPECT_EQ(UpdateFloorDeviceNetInfo("10.0.0.6", 1020304, 7, "SubDoor"), 0);
  EXPECT_EQ(UpdateFloorDeviceNetInfo("10.0.0.7", 1020304, 2, "Monitor"), 0);
  EXPECT_EQ(UpdateFloorDeviceNetInfo("10.0.0.8", 1020305, 0, "DoorStation"), 0);
  EXPECT_EQ(GetFloorDeviceCount(), 4);
  EXPECT_TRUE(logs_.Has("IP: 10.0.0.6  RoomNo: 1020304-0  DeviceType: SubDoor"));
  EXPECT_TRUE(logs_.Has("FloorDevice: 4"));

  struct Case {
    uint32_t room;
    uint8_t extension;
    const char* type;
    const char* expected;
  } cases[] = {
      {1020304, 7, "Monitor", "10.0.0.5"},
      {1020304, 2, "Monitor", "10.0.0.7"},
      {1020304, 1, "Monitor", "<none>"},
      // A door station's extension is not kept: any extension finds it.
      {1020304, 0, "SubDoor", "10.0.0.6"},
      {1020304, 9, "SubDoor", "10.0.0.6"},
      {1020305, 3, "DoorStation", "10.0.0.8"},
      {1020305, 0, "Monitor", "<none>"},
      {1020304, 7, "Phone", "<none>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Find(c.room, c.extension, c.type), c.expected) << c.room << "/" << int(c.extension) << "/" << c.type;
  }

  // The same device again takes its new address; no new record.
  EXPECT_EQ(UpdateFloorDeviceNetInfo("10.0.0.50", 1020304, 7, "Monitor"), 0);
  EXPECT_EQ(GetFloorDeviceCount(), 4);
  EXPECT_EQ(Find(1020304, 7, "Monitor"), "10.0.0.50");

  // Unknown types and addresses that are none are not recorded.
  EXPECT_EQ(UpdateFloorDeviceNetInfo("10.0.0.9", 1020304, 1, "Phone"), -1);
  EXPECT_EQ(UpdateFloorDeviceNetInfo("10.0.0", 1020304, 1, "Monitor"), -1);
  EXPECT_EQ(UpdateFloorDeviceNetInfo(nullptr, 1020304, 1, "Monitor"), -1);
  EXPECT_EQ(GetFloorDeviceCount(), 4);

  EXPECT_EQ(ClearFloorDeviceNetInfo(1020304, 7, "Monitor"), 1);
  EXPECT_TRUE(logs_.Has("Offline, RoomNo: 1020304-7  DeviceType: 0"));
  EXPECT_EQ(ClearFloorDeviceNetInfo(1020304, 7, "Phone"), 0);
  EXPECT_EQ(ClearFloorDeviceNetInfo(1020304, 5, "SubDoor"), 1);
  EXPECT_EQ(GetFloorDeviceCount(), 2);
  EXPECT_EQ(Find(1020304, 2, "Monitor"), "10.0.0.7");
}

TEST_F(FloorDeviceListTest, AgeingOnTimer25DropsDevicesUnheardForMoreThanFourHours) {
  SetMonotonicSecForTest(1000);
  UpdateFloorDeviceNetInfo("10.0.0.5", 1020304, 1, "Monitor");
  SetMonotonicSecForTest(1001);
  UpdateFloorDeviceNetInfo("10.0.0.6", 1020305, 1, "Monitor");

  // The first expiry is 300 s after start; the timer thread's ticks run it.
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_FLOOR_DEV), 30000u);
  StartTimeTask(TIMER_FLOOR_DEV, 1);
  SetMonotonicSecForTest(1000 + 14400);
  TimeTaskTick();
  EXPECT_EQ(GetFloorDeviceCount(), 2);
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_FLOOR_DEV), 30000u);

  StartTimeTask(TIMER_FLOOR_DEV, 1);
  SetMonotonicSecForTest(1000 + 14401);
  TimeTaskTick();
  EXPECT_EQ(GetFloorDeviceCount(), 1);
  EXPECT_TRUE(logs_.Has("Aging, RoomNo: 1020304  DeviceType: 0"));
  EXPECT_EQ(Find(1020305, 1, "Monitor"), "10.0.0.6");
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_FLOOR_DEV), 30000u);

  // A device heard again starts its four hours anew.
  UpdateFloorDeviceNetInfo("10.0.0.6", 1020305, 1, "Monitor");
  SetMonotonicSecForTest(1000 + 14401 + 14400);
  FloorDeivceNetInfoAgingTimerEvent();
  EXPECT_EQ(GetFloorDeviceCount(), 1);
  SetMonotonicSecForTest(1000 + 14401 + 14401);
  FloorDevAgeingTimerEvent();
  EXPECT_EQ(GetFloorDeviceCount(), 0);
}
