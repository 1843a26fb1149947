// The door station's data-point handlers: bool, enum, zone and PTZ rows store
// what they accept and refuse the rest unchanged; the accessory lock rows open
// their relays; queries report what is stored and never act or write.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "../device/BoardFixture.h"
#include "Common/CustomerConfig.h"
#include "Common/Global.h"
#include "Common/TimeTask.h"
#include "Media/AlarmProc.h"
#include "Media/IRManage.h"
#include "Peripheral/LedControl.h"
#include "PrivateMounts.h"
#include "PrivateNetwork.h"
#include "TestRoot.h"
#include "WaitUntil.h"
#include "orvi/OrviAppState.h"
#include "orvi/OrviCloud.h"
#include "orvi/OrviConfig.h"
#include "orvi/cloud/OrviDataPoints.h"
#include "orvi/cloud/OrviSdHooks.h"
#include "orvi_ipc_sdk/stream_storage/stream_storage.h"

namespace {

ObjDp Bool(uint8_t dp, int32_t value) {
  ObjDp obj;
  memset(&obj, 0, sizeof(obj));
  obj.dpid = dp;
  obj.type = 0;
  obj.value.dp_value = value;
  return obj;
}

ObjDp Enum(uint8_t dp, uint32_t index) {
  ObjDp obj = Bool(dp, 0);
  obj.type = 3;
  obj.value.dp_enum = index;
  return obj;
}

ObjDp Text(uint8_t dp, const char* text) {
  ObjDp obj = Bool(dp, 0);
  obj.type = 2;
  obj.value.dp_str = const_cast<char*>(text);
  return obj;
}

ObjDp Value(uint8_t dp, int32_t value) {
  ObjDp obj = Bool(dp, value);
  obj.type = 1;
  return obj;
}

void Dispatch(const ObjDp& obj) {
  ObjDp copy = obj;
  DpCmdObjs cmd;
  memset(&cmd, 0, sizeof(cmd));
  cmd.dps_cnt = 1;
  cmd.dps = &copy;
  IPC_APP_dp_cmd_dispatch(&cmd);
}

// The bool and value reports the handlers make, in order.
std::vector<std::pair<int, int32_t>> reports;
void RecordReport(uint8_t dp, int type, const void* value) {
  if (type == 0 || type == 1) reports.emplace_back(dp, *static_cast<const int32_t*>(value));
}

class OrviDataPoints : public ::testing::Test {
 protected:
  void SetUp() override {
    Orvi_DataPointsResetForTest();
    Orvi_AlarmZoneResetForTest();
    AlarmProcResetForTest();
    SetAlarmRestartFlag(0);
  }
  void TearDown() override { Orvi_DataPointsResetForTest(); }
  std::string Setting(const char* key) {
    return root_.Exists(std::string("/DeviceInfo/orvi.cfgs/") + key)
               ? root_.ReadFile(std::string("/DeviceInfo/orvi.cfgs/") + key)
               : "<none>";
  }
  TestRoot root_;
};

TEST_F(OrviDataPoints, BoolRowsStoreZeroAndOneAndRefuseOtherValues) {
  struct Case {
    ObjDp obj;
    const char* key;
    const char* stored;
  } cases[] = {
      {Bool(105, 1), "orvi_sleep_mode", "1"},     {Bool(105, 0), "orvi_sleep_mode", "0"},
      {Bool(101, 2), "orvi_light_onoff", "<none>"}, {Bool(103, -1), "orvi_flip_onoff", "<none>"},
      {Value(104, 1), "orvi_watermark_onoff", "<none>"}, {Bool(107, 1), "orvi_wdr_onoff", "1"},
      {Bool(138, 1), "orvi_blub_on_off", "1"},    {Bool(150, 1), "orvi_sd_record_on_off", "1"},
      {Bool(150, 2), "orvi_sd_record_on_off", "1"},
  };
  for (const Case& c : cases) {
    Dispatch(c.obj);
    EXPECT_EQ(c.stored, Setting(c.key)) << int(c.obj.dpid) << " " << c.obj.value.dp_value;
  }
  EXPECT_EQ(1, GetSdRecordOnOff());
  // The alarm switch sets the human filter with it and the sensitivity to 2.
  Dispatch(Bool(134, 1));
  EXPECT_EQ("1", Setting("orvi_alarm_on_off"));
  EXPECT_EQ("1", Setting("orvi_human_fliter"));
  EXPECT_EQ("2", Setting("orvi_alarm_sen"));
  EXPECT_EQ(1, GetAlarmOnOff());
  Dispatch(Bool(134, 2));
  EXPECT_EQ("1", Setting("orvi_alarm_on_off"));
}

TEST_F(OrviDataPoints, EnumRowsTakeTheirRangeOnly) {
  struct Case {
    ObjDp obj;
    const char* key;
    const char* stored;
  } cases[] = {
      {Enum(108, 2), "orvi_night_mode", "2"},    {Enum(108, 3), "orvi_night_mode", "2"},
      {Bool(108, 1), "orvi_night_mode", "2"},    {Enum(106, 1), "orvi_alarm_sen", "1"},
      {Enum(106, 7), "orvi_alarm_sen", "1"},     {Enum(151, 1), "orvi_sd_record_mode", "1"},
      {Enum(151, 0), "orvi_sd_record_mode", "0"},
  };
  for (const Case& c : cases) {
    Dispatch(c.obj);
    EXPECT_EQ(c.stored, Setting(c.key)) << int(c.obj.dpid) << " " << c.obj.value.dp_enum;
  }
  EXPECT_EQ(2, GetCustomerConfig()->night_vision);
  EXPECT_EQ(1, GetAlarmSensitivity());
}

// The start-up of the cloud application puts the stored night mode into the
// door's setting and its running mode; another text changes nothing.
TEST_F(OrviDataPoints, TheStoredNightModeIsAppliedAtStartUp) {
  struct Case {
    const char* stored;  // null: no file
    int mode;
  } cases[] = {{"2", 2}, {"0", 0}, {"1", 1}, {"7", 1}, {"22", 1}, {nullptr, 1}};
  for (const Case& c : cases) {
    unlink(root_.Host("/DeviceInfo/orvi.cfgs/orvi_night_mode").c_str());
    if (c.stored != nullptr) root_.WriteFile("/DeviceInfo/orvi.cfgs/orvi_night_mode", std::string(c.stored) + "\n");
    SetNightVisionMode(1);
    GetCustomerConfig()->night_vision = 1;
    Orvi_LoadDataPointSettings();
    EXPECT_EQ(c.mode, GetNightVisionMode()) << (c.stored ? c.stored : "none");
    EXPECT_EQ(c.mode, GetCustomerConfig()->night_vision) << (c.stored ? c.stored : "none");
  }
  IRManageResetForTest();
  GetCustomerConfig()->night_vision = 0;
}

TEST_F(OrviDataPoints, AZoneMustLieInThePicture) {
  struct Case {
    const char* zone;
    int in_picture;
  } cases[] = {
      {"{\"num\":1,\"region0\":{\"x\":10,\"y\":20,\"xlen\":90,\"ylen\":80}}", 1},
      {"{\"num\":1,\"region0\":{\"x\":0,\"y\":0,\"xlen\":100,\"ylen\":100}}", 1},
      {"{\"num\":1,\"region0\":{\"x\":11,\"y\":20,\"xlen\":90,\"ylen\":80}}", 0},
      {"{\"num\":1,\"region0\":{\"x\":10,\"y\":21,\"xlen\":90,\"ylen\":80}}", 0},
      {"{\"num\":1,\"region0\":{\"x\":-1,\"y\":0,\"xlen\":10,\"ylen\":10}}", 0},
      {"{\"num\":1,\"region0\":{\"x\":0,\"y\":0,\"xlen\":101,\"ylen\":10}}", 0},
      {"{\"num\":1,\"region0\":{\"x\":1.5,\"y\":0,\"xlen\":10,\"ylen\":10}}", 0},
      {"{\"num\":1,\"region0\":{\"x\":\"1\",\"y\":0,\"xlen\":10,\"ylen\":10}}", 0},
      {"{\"num\":2,\"region0\":{\"x\":0,\"y\":0,\"xlen\":10,\"ylen\":10}}", 0},
      {"{\"num\":1}", 0},
      {"not json", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.in_picture, Orvi_IsZoneInPicture(c.zone)) << c.zone;

  const char* good = cases[0].zone;
  Dispatch(Text(169, good));
  EXPECT_EQ(good, Setting("alarm_zone_cloud"));
  EXPECT_EQ(good, Setting("alarm_zone"));
  AlarmZone zone = Orvi_GetAlarmZone();
  EXPECT_EQ(10, zone.x);
  EXPECT_EQ(90, zone.width);
  EXPECT_EQ(1, GetAlarmRestartFlag());
  SetAlarmRestartFlag(0);
  Dispatch(Text(169, cases[2].zone));  // past the right edge: nothing changes
  EXPECT_EQ(good, Setting("alarm_zone_cloud"));
  EXPECT_EQ(10, Orvi_GetAlarmZone().x);
  EXPECT_EQ(0, GetAlarmRestartFlag());
  // The zone switch stores its state and resets the zone to the whole picture.
  Dispatch(Bool(168, 1));
  EXPECT_EQ("1", Setting("alarm_zone_on_off"));
  EXPECT_EQ(0, Orvi_GetAlarmZone().x);
  EXPECT_EQ(100, Orvi_GetAlarmZone().width);
  Dispatch(Bool(168, 2));
  EXPECT_EQ("1", Setting("alarm_zone_on_off"));
}

TEST_F(OrviDataPoints, PtzDirectionsOutsideTheTableAreRefused) {
  struct Case {
    ObjDp obj;
    const char* printed;
  } cases[] = {
      {Enum(119, 0), "ptz start move:1"},
      {Enum(119, 6), "ptz start move:7"},
      {Enum(119, 7), "ptz start move:0"},
      {Enum(119, 8), nullptr},
      {Value(119, 1), nullptr},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    Dispatch(c.obj);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    if (c.printed != nullptr) {
      EXPECT_NE(std::string::npos, out.find(c.printed)) << out;
    } else {
      EXPECT_EQ(std::string::npos, out.find("ptz start move")) << out;
    }
  }
}

TEST_F(OrviDataPoints, OneCardFormatAtATimeThroughArgumentVectors) {
  Dispatch(Bool(111, 1));
  Dispatch(Bool(111, 1));  // refused while the first runs
  EXPECT_EQ(1, Orvi_GetAppState()->sd_formatting.load());
  ASSERT_TRUE(WaitUntil([] { return Orvi_GetAppState()->sd_formatting.load() == 0; }, 20000));
  int umount = 0, mkfs = 0, mount = 0;
  for (const std::string& line : root_.Journal("shell.log")) {
    umount += line.find("umount /dev/mmcblk0") != std::string::npos;
    mkfs += line.find("mkfs.vfat /dev/mmcblk0") != std::string::npos;
    mount += line.find("mount -t auto /dev/mmcblk0") != std::string::npos && line.find("umount") == std::string::npos;
  }
  EXPECT_EQ(1, umount);
  EXPECT_EQ(1, mkfs);
  EXPECT_EQ(1, mount);
}

TEST_F(OrviDataPoints, QueriesNeverActOrWrite) {
  const uint8_t all[] = {105, 101, 103, 104, 107, 108, 134, 106, 168, 169, 110, 109, 150, 151, 112, 111,
                         117, 119, 116, 132, 161, 170, 175, 174, 176, 177, 179, 178, 190, 199, 136, 138,
                         139, 140, 141, 142, 143, 145, 146, 147, 148, 232, 242, 160, 235, 236};
  DpQueryObjs query{"dev", sizeof(all), const_cast<uint8_t*>(all)};
  IPC_APP_dp_query_dispatch(&query);
  EXPECT_FALSE(root_.Exists("/DeviceInfo/orvi.cfgs"));
  EXPECT_EQ(0, Orvi_GetAppState()->sd_formatting.load());
  EXPECT_TRUE(root_.Journal("shell.log").empty());
  for (const std::string& line : root_.Journal("gpio.log")) {
    EXPECT_EQ(std::string::npos, line.find("value")) << line;
  }
}

// A board whose second relay is the gate, for the lock rows; the pulses they
// start, the relay roles and the settings go back to what they were.
struct LockBoard : BoardFixture {
  LockBoard() : saved(*GetCustomerConfig()) {
    Orvi_DataPointsResetForTest();
    Relays(1, 0, 0);
    ClearJournal();
  }
  ~LockBoard() {
    TimeTasksResetForTest();
    Per_ResetForTest();
    LED_ResetForTest();
    Orvi_DataPointsResetForTest();
    *GetCustomerConfig() = saved;
  }
  CustomerConfig saved;
};

// The app's accessory locks: 235 opens the door's lock, 236 the gate.
TEST(OrviLockDataPoints, EachAccessoryLockOpensItsOwnRelay) {
  struct Case {
    uint8_t dp;
    std::vector<int> lock, gate;
  } cases[] = {{235, {1}, {}}, {236, {}, {1}}};
  for (const Case& c : cases) {
    LockBoard board;
    Dispatch(Bool(c.dp, 1));
    EXPECT_EQ(c.lock, board.Writes(kLockGpio)) << int(c.dp);
    EXPECT_EQ(c.gate, board.Writes(kGateGpio)) << int(c.dp);
  }
}

// With the flash full, a data point that stores a setting changes nothing:
// not its file, not what the door runs with (a restart would undo it), and
// nothing it would set in motion happens.
TEST_F(OrviDataPoints, SettingsTheFileSystemCannotKeepChangeNothing) {
  if (!InPrivateMounts()) return;
  // The zone rows answer the monitors by broadcast: keep it off the machine's network.
  if (!EnterPrivateNetwork("10.77.1.2/24")) GTEST_SKIP() << "needs root for a private network";
  SmallFileSystem flash(root_.Host("/DeviceInfo"), 64);
  ASSERT_TRUE(flash.mounted());
  const char* const kFullPicture = "{\"num\":1,\"region0\":{\"x\":0,\"y\":0,\"xlen\":100,\"ylen\":100}}";
  const std::pair<const char*, const char*> stored_files[] = {
      {"orvi_sd_record_on_off", "0"}, {"orvi_night_mode", "0"},
      {"orvi_alarm_on_off", "0"},     {"orvi_human_fliter", "0"},
      {"orvi_alarm_sen", "0"},        {"alarm_zone_on_off", "0"},
      {"alarm_zone", kFullPicture},   {"alarm_zone_cloud", kFullPicture},
      {"orvi_sd_record_mode", "0"},   {"VolPresent", "40"},
  };
  for (const auto& [key, value] : stored_files) root_.WriteFile(std::string("/DeviceInfo/orvi.cfgs/") + key, value);
  GetCustomerConfig()->night_vision = 0;
  ASSERT_EQ(SaveCustomerConfig(), 0);
  const std::string customer_file = root_.ReadFile(kCustomerConfigFile);
  SetSdRecordOnOff(0);
  SetAlarmOnOff(0);
  SetHumanFilterEnable(0);
  SetAlarmSensitivity(0);
  SetDeviceFlagBit(kDeviceFlagRecordMode, 0);
  ASSERT_EQ(FillFileSystem(root_.Host("/DeviceInfo")), 0);

  const ObjDp commands[] = {
      Bool(150, 1),
      Enum(108, 2),
      Bool(134, 1),
      Enum(106, 2),
      Bool(170, 1),
      Bool(168, 1),
      Text(169, "{\"num\":1,\"region0\":{\"x\":10,\"y\":20,\"xlen\":50,\"ylen\":50}}"),
      Text(169, "{\"num\":0}"),
      Enum(151, 1),
      Value(160, 70),
  };
  reports.clear();
  Orvi_SetDpReportTapForTest(RecordReport);
  Orvi_GetAppState()->mqtt_online = 1;
  for (const ObjDp& command : commands) Dispatch(command);
  Orvi_GetAppState()->mqtt_online = 0;
  for (const auto& [key, value] : stored_files) EXPECT_EQ(value, Setting(key)) << key;
  // What goes back to the app is the stored value, not the refused one.
  const std::pair<int, int32_t> reported[] = {{160, 40}, {170, 0}};
  for (const auto& [dp, value] : reported) {
    auto last = std::find_if(reports.rbegin(), reports.rend(), [dp](const auto& r) { return r.first == dp; });
    ASSERT_NE(reports.rend(), last) << dp;
    EXPECT_EQ(value, last->second) << dp;
  }
  EXPECT_EQ(customer_file, root_.ReadFile(kCustomerConfigFile));
  EXPECT_EQ(0, GetSdRecordOnOff());
  EXPECT_EQ(0, GetCustomerConfig()->night_vision);
  EXPECT_EQ(0, GetAlarmOnOff());
  EXPECT_EQ(0, GetHumanFilterEnable());
  EXPECT_EQ(0, GetAlarmSensitivity());
  EXPECT_EQ(0, Orvi_GetAlarmZoneEnable());
  EXPECT_EQ(0, Orvi_GetAlarmZone().x);
  EXPECT_EQ(100, Orvi_GetAlarmZone().width);
  EXPECT_EQ(0, GetAlarmRestartFlag());
  EXPECT_EQ(0, Orvi_IsSDRecordModeSet());
}

// The SDK's card storage on the root's card, for the record-mode rows.
std::string card_path;
int CardNormal() { return 1; }
const char* CardPath() { return card_path.c_str(); }
void CardSpace(uint32_t* total, uint32_t* used, uint32_t* free_kb) {
  *total = 1u << 24;
  *used = 0;
  *free_kb = 1u << 24;
}
void CardRemount() {}

// The app's record mode survives a restart (the start-up reads it back into
// the recorder's flag) and sets the SDK card storage's write mode; a card
// format stops that storage and sets it to all-time afterwards.
TEST_F(OrviDataPoints, RecordModeSurvivesARestartAndDrivesTheCardStorage) {
  card_path = root_.Host("/mnt/sdcard");
  ASSERT_EQ(0, system(("mkdir -p " + card_path).c_str()));
  SsSdHooks hooks = {CardNormal, CardPath, IPC_APP_sd_get_record_mode, CardSpace, CardRemount};
  orvi_ipc_ss_set_sd_hooks(&hooks);
  orvi_ipc_ss_set_monitor_second_ms(10);
  MediaInfo media{};
  media.channel_enable[0] = 1;
  media.video_fps[0] = 25, media.video_gop[0] = 25, media.video_bitrate[0] = 64, media.video_codec[0] = 2;
  ASSERT_EQ(0, orvi_ipc_ss_init(card_path.c_str(), &media, 50));
  ASSERT_TRUE(WaitUntil([] { return orvi_ipc_ss_get_state() == 2; }));

  Dispatch(Enum(151, 1));
  EXPECT_EQ(1, Orvi_IsSDRecordModeSet());
  EXPECT_EQ(SS_WRITE_ALL_TIME, orvi_ipc_ss_get_write_mode());
  // A restart: the flag lives in memory and starts clear; the start-up of
  // the cloud application sets it again from the stored mode.
  SetDeviceFlagBit(kDeviceFlagRecordMode, 0);
  Orvi_LoadDataPointSettings();
  EXPECT_EQ(1, Orvi_IsSDRecordModeSet());

  Dispatch(Enum(151, 0));
  EXPECT_EQ(0, Orvi_IsSDRecordModeSet());
  EXPECT_EQ(SS_WRITE_EVENT, orvi_ipc_ss_get_write_mode());
  SetDeviceFlagBit(kDeviceFlagRecordMode, 1);
  Orvi_LoadDataPointSettings();
  EXPECT_EQ(0, Orvi_IsSDRecordModeSet());

  // The format: the storage stops while the card is made anew, then records
  // all the time.
  Dispatch(Bool(111, 1));
  ASSERT_TRUE(WaitUntil([] { return orvi_ipc_ss_get_write_mode() == SS_WRITE_NONE; }, 20000));
  ASSERT_TRUE(WaitUntil([] { return Orvi_GetAppState()->sd_formatting.load() == 0; }, 20000));
  EXPECT_EQ(SS_WRITE_ALL_TIME, orvi_ipc_ss_get_write_mode());

  orvi_ipc_ss_uninit();
  orvi_ipc_ss_set_sd_hooks(nullptr);
  orvi_ipc_ss_set_monitor_second_ms(1000);
  SetDeviceFlagBit(kDeviceFlagRecordMode, 0);
}

}  // namespace
