// Floor configuration: room codes, the room-info files and the mode decision,
// and the change of rooms from the maintenance side.
#include "Floor/FloorConfig.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BindEntries.h"
#include "Common/DeviceBind.h"
#include "Common/DeviceConfig.h"
#include "LogLines.h"
#include "PrivateMounts.h"
#include "TestRoot.h"
#include "platform/HostControl.h"

namespace {
// The room-info file holds its JSON text and a terminating zero.
std::string RoomFile(const std::string& json) { return json + '\0'; }

StaticConfig* Board() { return const_cast<StaticConfig*>(GetStaticConfig()); }

class FloorConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Plat_SetRebootHook([this] { ++reboots_; });
  }

  // Two call buttons (indices 2 and 3) in area 1, unit 2, rooms 303 and 304.
  void TwoButtonFloor() {
    Board()->ring_button_count = 2;
    root_.WriteFile(
        kFloorRoomInfoFile,
        RoomFile(R"({"AreaNo":1,"UnitNo":2,"Info":[{"RingButton":2,"RoomNo":303},{"RingButton":3,"RoomNo":304}]})"));
    ASSERT_EQ(FloorModeJudge(), 0);
    ASSERT_EQ(IsMultiFloorMode(), 1);
  }

  int Change(const std::string& content) {
    root_.WriteFile("/DeviceInfo/FloorInfo.json", content);
    return SetFloorRoomNo(R"({"InfoFile":"/DeviceInfo/FloorInfo.json"})");
  }

  LogLines logs_;
  TestRoot root_;
  int reboots_ = 0;
};
}  // namespace

TEST_F(FloorConfigTest, RoomCodesJoinAndSplitAreaUnitAndRoom) {
  struct Case {
    uint32_t area, unit, room, code;
  } cases[] = {{1, 2, 304, 1020304}, {0, 1, 5, 10005}, {0, 0, 0, 0}, {255, 99, 9999, 255999999}};
  for (const Case& c : cases) {
    EXPECT_EQ(ComposeFloorRoomCode(c.area, c.unit, c.room), c.code);
    FloorRoomAddress split;
    ASSERT_EQ(AnalysisRoomNo(c.code, &split), 0);
    EXPECT_EQ(split.area, c.area);
    EXPECT_EQ(split.unit, c.unit);
    EXPECT_EQ(split.room, c.room);
  }
  EXPECT_EQ(AnalysisRoomNo(1020304, nullptr), -1);
  EXPECT_TRUE(logs_.Has("pstRoomInfo NULL Pointer"));

  root_.WriteFile(kFloorRoomInfoFile, RoomFile(R"({"AreaNo":0,"UnitNo":1,"Info":[{"RingButton":3,"RoomNo":5}]})"));
  FloorModeJudge();
  EXPECT_TRUE(logs_.Has("FloorMode Btn3 [0010005] 0-01-0005"));
}

TEST_F(FloorConfigTest, TheRoomFileDecidesTheMode) {
  struct Case {
    const char* what;
    const char* content;  // nullptr: no file
    int multi_floor;
    uint32_t rooms[4];
  } cases[] = {
      {"no file", nullptr, 0, {0, 0, 0, 0}},
      {"no JSON", "AreaNo=1", 0, {0, 0, 0, 0}},
      {"no UnitNo", R"({"AreaNo":1,"Info":[{"RingButton":3,"RoomNo":304}]})", 0, {0, 0, 0, 0}},
      {"no Info", R"({"AreaNo":1,"UnitNo":2})", 0, {0, 0, 0, 0}},
      {"rings out of range",
       R"({"AreaNo":1,"UnitNo":2,"Info":[{"RingButton":4,"RoomNo":1},{"RingButton":-1,"RoomNo":2}]})",
       0,
       {0, 0, 0, 0}},
      {"item without RoomNo", R"({"AreaNo":1,"UnitNo":2,"Info":[{"RingButton":3}]})", 0, {0, 0, 0, 0}},
      {"two rooms",
       R"({"AreaNo":1,"UnitNo":2,"Info":[{"RingButton":3,"RoomNo":304},{"RingButton":0,"RoomNo":101}]})",
       1,
       {1020101, 0, 0, 1020304}},
  };
  for (const Case& c : cases) {
    if (c.content != nullptr) {
      root_.WriteFile(kFloorRoomInfoFile, RoomFile(c.content));
    } else {
      remove(root_.Host(kFloorRoomInfoFile).c_str());
    }
    FloorModeJudge();
    EXPECT_EQ(IsMultiFloorMode(), c.multi_floor) << c.what;
    for (int ring = 0; ring < 4; ++ring) EXPECT_EQ(GetFloorRoomNo(ring), c.rooms[ring]) << c.what << " ring " << ring;
  }
  EXPECT_TRUE(logs_.Has("FloorMode Btn3 [1020304] 1-02-0304"));
  EXPECT_EQ(IsMyFloorRoom(1020304), 1);
  EXPECT_EQ(IsMyFloorRoom(1020101), 1);
  EXPECT_EQ(IsMyFloorRoom(1020303), 0);
  EXPECT_EQ(IsMyFloorRoom(0), 0);
  EXPECT_EQ(GetFloorRoomNo(4), 0u);
  EXPECT_EQ(GetFloorRoomNo(-1), 0u);
}

TEST_F(FloorConfigTest, TheOldRoomFileIsConvertedAndRemoved) {
  root_.WriteFile(kOldFloorRoomInfoFile, R"({"AreaNo":1,"UnitNo":2,"RoomNo":101})");
  FloorModeJudge();
  EXPECT_FALSE(root_.Exists(kOldFloorRoomInfoFile));
  EXPECT_EQ(root_.ReadFile(kFloorRoomInfoFile),
            RoomFile(R"({"AreaNo":1,"UnitNo":2,"Info":[{"RingButton":3,"RoomNo":101}]})"));
  EXPECT_EQ(IsMultiFloorMode(), 1);
  EXPECT_EQ(GetFloorRoomNo(3), 1020101u);

  // Values wrap to the bytes and the 16-bit room of the new file.
  remove(root_.Host(kFloorRoomInfoFile).c_str());
  root_.WriteFile(kOldFloorRoomInfoFile, R"({"AreaNo":257,"UnitNo":2,"RoomNo":65537})");
  FloorModeJudge();
  EXPECT_EQ(root_.ReadFile(kFloorRoomInfoFile),
            RoomFile(R"({"AreaNo":1,"UnitNo":2,"Info":[{"RingButton":3,"RoomNo":1}]})"));

  // An old file lacking a member is only removed.
  remove(root_.Host(kFloorRoomInfoFile).c_str());
  root_.WriteFile(kOldFloorRoomInfoFile, R"({"AreaNo":1,"UnitNo":2})");
  FloorModeJudge();
  EXPECT_FALSE(root_.Exists(kOldFloorRoomInfoFile));
  EXPECT_FALSE(root_.Exists(kFloorRoomInfoFile));
  EXPECT_EQ(IsMultiFloorMode(), 0);

  // The old file is left alone while the new one exists.
  root_.WriteFile(kFloorRoomInfoFile, RoomFile(R"({"AreaNo":3,"UnitNo":4,"Info":[{"RingButton":3,"RoomNo":5}]})"));
  root_.WriteFile(kOldFloorRoomInfoFile, R"({"AreaNo":1,"UnitNo":2,"RoomNo":101})");
  FloorModeJudge();
  EXPECT_TRUE(root_.Exists(kOldFloorRoomInfoFile));
  EXPECT_EQ(GetFloorRoomNo(3), 3040005u);
}

TEST_F(FloorConfigTest, ChangingOnlyTheAreaRecomputesEveryRoomAndRestarts) {
  TwoButtonFloor();
  SetBindEntry(3, "3c1b2a39-4857-4666-8a7b-8c9dae0f1024", "", 0, kBindFlagBound);
  ASSERT_EQ(Change(R"({"AreaNo":7,"UnitNo":2,"RoomNo":[303,304]})"), 0);
  EXPECT_FALSE(root_.Exists("/DeviceInfo/FloorInfo.json"));
  EXPECT_EQ(
      root_.ReadFile(kFloorRoomInfoFile),
      RoomFile(R"({"AreaNo":7,"UnitNo":2,"Info":[{"RingButton":2,"RoomNo":303},{"RingButton":3,"RoomNo":304}]})"));
  EXPECT_EQ(GetFloorRoomNo(2), 7020303u);
  EXPECT_EQ(GetFloorRoomNo(3), 7020304u);
  // No room changed: the bound ring stays bound.
  EXPECT_EQ(IsRingBound(3), 1);
  EXPECT_TRUE(logs_.Has("-R-E-B-O-O-T-355"));
  EXPECT_EQ(reboots_, 1);
}

TEST_F(FloorConfigTest, ARoomHeldByAnotherButtonIsRefusedAndChangedRingsAreUnbound) {
  TwoButtonFloor();
  SetBindEntry(0, "0c1b2a39-4857-4666-8a7b-8c9dae0f1021", "", 0, kBindFlagBound);
  SetBindEntry(3, "3c1b2a39-4857-4666-8a7b-8c9dae0f1024", "", 0, kBindFlagBound);
  // Index 2 takes 305; index 3 asks for 305 too and gets none.
  ASSERT_EQ(Change(R"({"RoomNo":[305,305]})"), 0);
  EXPECT_EQ(root_.ReadFile(kFloorRoomInfoFile),
            RoomFile(R"({"AreaNo":1,"UnitNo":2,"Info":[{"RingButton":2,"RoomNo":305}]})"));
  EXPECT_EQ(GetFloorRoomNo(2), 1020305u);
  EXPECT_EQ(GetFloorRoomNo(3), 0u);
  EXPECT_EQ(IsRingBound(3), 0);
  EXPECT_EQ(IsRingBound(0), 1);
  EXPECT_EQ(reboots_, 1);
}

TEST_F(FloorConfigTest, RoomChangesThatLeaveNothingOrChangeNothing) {
  TwoButtonFloor();
  std::string before = root_.ReadFile(kFloorRoomInfoFile);
  // The same rooms again: nothing is written, nothing restarts.
  ASSERT_EQ(Change(R"({"AreaNo":1,"UnitNo":2,"RoomNo":[303,304]})"), 0);
  EXPECT_EQ(root_.ReadFile(kFloorRoomInfoFile), before);
  EXPECT_EQ(reboots_, 0);

  // Refused inputs change nothing either.
  const char* refused[] = {R"({"InfoFile":"/tmp/none.json"})", R"({"Other":1})", R"({"InfoFile":"relative.json"})",
                           "not json", nullptr};
  for (const char* body : refused) EXPECT_EQ(SetFloorRoomNo(body), -1) << (body ? body : "(null)");
  // A file that holds no JSON is not a room file: refused and kept.
  root_.WriteFile("/DeviceInfo/FloorInfo.json", "AreaNo=3");
  EXPECT_EQ(SetFloorRoomNo(R"({"InfoFile":"/DeviceInfo/FloorInfo.json"})"), -1);
  EXPECT_TRUE(root_.Exists("/DeviceInfo/FloorInfo.json"));
  EXPECT_EQ(root_.ReadFile(kFloorRoomInfoFile), before);
  EXPECT_EQ(reboots_, 0);

  // An empty room list removes the file: single-floor mode after the restart.
  ASSERT_EQ(Change(R"({"RoomNo":[]})"), 0);
  EXPECT_FALSE(root_.Exists(kFloorRoomInfoFile));
  EXPECT_EQ(IsMultiFloorMode(), 0);
  EXPECT_EQ(reboots_, 1);
}

// With the flash full, a room change that cannot be stored changes nothing:
// the stored rooms stay (the file is not removed), no ring is unbound and the
// door does not restart.
TEST_F(FloorConfigTest, RoomsTheFileSystemCannotKeepChangeNothing) {
  if (!InPrivateMounts()) return;
  SmallFileSystem flash(root_.Host("/DeviceInfo"), 64);
  ASSERT_TRUE(flash.mounted());
  TwoButtonFloor();
  SetBindEntry(3, "3c1b2a39-4857-4666-8a7b-8c9dae0f1024", "", 0, kBindFlagBound);
  const std::string before = root_.ReadFile(kFloorRoomInfoFile);
  root_.WriteFile("/DeviceInfo/FloorInfo.json", R"({"AreaNo":7,"RoomNo":[303,309]})");
  // A second name keeps the change file's space taken when it is read and removed.
  ASSERT_EQ(link(root_.Host("/DeviceInfo/FloorInfo.json").c_str(), root_.Host("/DeviceInfo/FloorInfo.keep").c_str()),
            0);
  ASSERT_EQ(FillFileSystem(root_.Host("/DeviceInfo")), 0);

  EXPECT_EQ(SetFloorRoomNo(R"({"InfoFile":"/DeviceInfo/FloorInfo.json"})"), -1);
  EXPECT_EQ(root_.ReadFile(kFloorRoomInfoFile), before);
  EXPECT_EQ(GetFloorRoomNo(2), 1020303u);
  EXPECT_EQ(GetFloorRoomNo(3), 1020304u);
  EXPECT_EQ(IsMultiFloorMode(), 1);
  EXPECT_EQ(IsRingBound(3), 1);
  EXPECT_EQ(reboots_, 0);
  EXPECT_FALSE(logs_.Has("-R-E-B-O-O-T-355"));
}

// The room file must be a plain file in the room-file folder: no path out of
// the root, no other folder, no link, and nothing is read or removed otherwise.
TEST_F(FloorConfigTest, TheInfoFileNeverLeavesTheRoomFileFolder) {
  TwoButtonFloor();
  std::string before = root_.ReadFile(kFloorRoomInfoFile);
  const std::string rooms = R"({"AreaNo":9,"UnitNo":9,"RoomNo":[1,2]})";
  // A canary beside the root, reached by climbing out of it.
  const std::string name = root_.path().substr(root_.path().rfind('/') + 1);
  const std::string canary = root_.path() + ".canary.json";
  FILE* out = fopen(canary.c_str(), "w");
  ASSERT_NE(out, nullptr);
  fputs(rooms.c_str(), out);
  fclose(out);
  ASSERT_EQ(symlink(canary.c_str(), root_.Host("/DeviceInfo/link.json").c_str()), 0);
  root_.WriteFile("/tmp/FloorInfo.json", rooms);
  root_.WriteFile("/DeviceInfo/sub/FloorInfo.json", rooms);

  const std::string refused[] = {
      "/../" + name + ".canary.json",
      "/./../" + name + ".canary.json",
      "//DeviceInfo//..//..//" + name + ".canary.json",
      "/DeviceInfo/../../" + name + ".canary.json",
      "/DeviceInfo/link.json",
      "/DeviceInfo//link.json",
      "/tmp/FloorInfo.json",
      "/DeviceInfo/sub/FloorInfo.json",
      "/DeviceInfo/",
      "/DeviceInfo/..",
  };
  for (const std::string& path : refused) {
    cJSON* body = cJSON_CreateObject();
    cJSON_AddStringToObject(body, "InfoFile", path.c_str());
    char* text = cJSON_PrintUnformatted(body);
    EXPECT_EQ(SetFloorRoomNo(text), -1) << path;
    cJSON_free(text);
    cJSON_Delete(body);
    EXPECT_EQ(access(canary.c_str(), F_OK), 0) << path;
  }
  EXPECT_TRUE(root_.Exists("/tmp/FloorInfo.json"));
  EXPECT_TRUE(root_.Exists("/DeviceInfo/sub/FloorInfo.json"));
  EXPECT_EQ(root_.ReadFile(kFloorRoomInfoFile), before);
  EXPECT_EQ(reboots_, 0);
  remove(canary.c_str());
}
