// Media status with its side effects, volume and picture levels, and the
// small file helpers of the device-wide state module.
#include "Common/Global.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/DeviceEvent.h"
#include "Common/SystemInit.h"
#include "Common/TimeTask.h"
#include "LogLines.h"
#include "Media/OsdImage.h"
#include "OsdTestSupport.h"
#include "Peripheral/AEC/AEC.h"
#include "Peripheral/LedControl.h"
#include "TestRoot.h"
#include "platform/Clock.h"

namespace {
// Matches whole lines only, not substrings, so the status line checked below must be logged
// exactly as built.
bool Contains(const std::vector<std::string>& lines, const std::string& wanted) {
  for (const std::string& line : lines) {
    if (line == wanted) return true;
  }
  return false;
}
}  // namespace

// One row per status change, holding the effects expected when the status goes from `from` to
// `to`; the field comments say what each flag checks.
struct StatusChange {
  int from;
  int to;
  bool leds_off;        // a ring or talk ended: LEDs 0-3 off (and the tone stopped)
  bool idle_reset;      // tone marker 255 and no talking monitor
  bool timers_stopped;  // "PushWait" and "Takeoff" stopped
  bool icon_stopped;    // talk icon hidden with both countdowns stopped
};

TEST(SetMediaStatus, SideEffectsFollowTheOldAndNewStatus) {
  const StatusChange changes[] = {
      {RING, NORMAL, true, true, false, false},
      {NORMAL, NORMAL, false, true, false, false},
      {MONITOR, NORMAL, false, true, false, false},
      {NORMAL, RING, false, false, false, false},
      {RING, TALKING_MONITOR, false, false, true, false},
      {TALKING_MONITOR, MONITOR, true, true, false, true},
      {TALKING_MONITOR, TALKING_MONITOR, false, false, true, false},
      {LvMsg, LvMsg, false, false, true, true},
      {LvMsg, TALKING_MONITOR, false, false, true, false},
      {TALKING_CLOUD, TALKING_SIP, false, false, true, true},
      {TALKING_SIP, TALKING_SIP, false, false, true, false},
      {TALKING_SIP, NORMAL, true, true, false, true},
      {TALKING_CLOUD, RING, false, false, false, true},
  };
  TestRoot root;
  // The talk icon files must exist and the OSD must be up, because every row checks the talk
  // icon's shown flag and countdown.
  WriteIconFiles(root);
  ASSERT_TRUE(BringUpOsd());
  for (const StatusChange& change : changes) {
    SCOPED_TRACE(std::string(MediaStatusName(change.from)) + " -> " + MediaStatusName(change.to));
    // Each row first sets up the same baseline: status `from`, all LEDs on, tone marker 5, a
    // nonzero talking monitor, both timers running for 100 ticks and the talk icon shown. Any
    // difference afterwards is then caused only by the switch to `to`.
    SetMediaStatus(change.from);
    LED_SetAllLights(1);
    SetToneMarker(5);
    SetTalkingMonitor(0x0A000001);
    StartTimeTask(TIMER_PUSH_WAIT, 100);
    StartTimeTask(TIMER_TAKEOFF, 100);
    OSD_ShowImage(kOsdImageTalk, 50, 500);

    // Logs are captured only around the switch itself, so the baseline's own SetMediaStatus(from)
    // line is not counted.
    std::vector<std::string> logs = LinesLoggedBy([&] { SetMediaStatus(change.to); });

    EXPECT_EQ(GetMediaStatus(), change.to);
    for (int led = 0; led < 4; ++led) EXPECT_EQ(LED_GetState(led), change.leds_off ? 0 : 1);
    // In the table an idle reset comes with every change into NORMAL or MONITOR. So NORMAL ->
    // NORMAL still resets the marker and the monitor even though no status line is logged.
    EXPECT_EQ(GetToneMarker(), change.idle_reset ? kToneMarkerNone : 5);
    EXPECT_EQ(GetTalkingMonitor(), change.idle_reset ? 0u : 0x0A000001u);
    EXPECT_EQ(IsTimeTaskStopped(TIMER_PUSH_WAIT) == 1, change.timers_stopped);
    EXPECT_EQ(IsTimeTaskStopped(TIMER_TAKEOFF) == 1, change.timers_stopped);
    OsdImageItem icon = OSD_GetImageState(kOsdImageTalk);
    EXPECT_EQ(icon.shown == 0, change.icon_stopped);
    EXPECT_EQ(icon.hold == kOsdCountdownStopped, change.icon_stopped);
    std::string line = std::string("MEDIA_STATUS_") + MediaStatusName(change.to);
    // The status line is expected only when the status really changes. For example, TALKING_SIP ->
    // TALKING_SIP has its effects checked but logs nothing.
    EXPECT_EQ(Contains(logs, line), change.from != change.to);
  }
}

// One lookup: the tone marker and media status in force, the level asked for, and the dB value
// SetVolume is expected to return.
struct VolumeCase {
  uint8_t marker;
  int status;
  int level;
  int8_t db;
};

TEST(SetVolume, PicksTheRowByToneAndStatus) {
  TestRoot root;  // no Volumes.json: built-in rows
  // Rows come from the marker and the status together. For example, level 0 gives -121 under
  // marker 255 but -31 under markers 5 and 7. In the NORMAL row with marker 255, levels 0 and 10
  // both give -121.
  const VolumeCase cases[] = {
      {255, NORMAL, 0, -121},        {255, NORMAL, 3, -12},         {255, NORMAL, 10, -121},
      {255, MONITOR, 9, 0},          {255, TALKING_SIP, 3, -23},    {255, TALKING_CLOUD, 9, -11},
      {255, TALKING_MONITOR, 1, -16}, {0, NORMAL, 9, -60},          {5, NORMAL, 0, -31},
      {7, NORMAL, 0, -31},           {128, NORMAL, 0, -14},         {135, TALKING_SIP, 0, 0},
      {200, NORMAL, 0, 0},
  };
  for (const VolumeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "marker " << int(c.marker) << " status " << c.status << " level " << c.level);
    SetMediaStatus(c.status);
    SetToneMarker(c.marker);
    EXPECT_EQ(SetVolume(c.level), c.db);
  }
  // Puts the status back to NORMAL so the next test starts from it.
  SetMediaStatus(NORMAL);
}

TEST(SetVolume, RowsFromTheVolumesFileReplaceTheBuiltInOnes) {
  TestRoot root;
  // The AEC name is the key under which the file's rows are looked up, so the JSON is built around
  // whatever name this build reports.
  std::string aec = AEC_GetName();
  if (aec == "fm1288") GTEST_SKIP() << "the FM1288 keeps the built-in rows";
  root.WriteFile("/customer/conf/Volumes.json",
                 "{\"QM504\": {\"" + aec +
                     "\": {\"audioVolumes\": {\"Orvi\": [-121, -30, -29], \"Talk\": [-121, -40, -39, -38]}}}}");
  SetMediaStatus(NORMAL);
  // Under NORMAL the "Talk" row is used: level 2 is its third element, -39.
  EXPECT_EQ(SetVolume(2), -39);
  EXPECT_EQ(SetVolume(5), 0);  // a missing element counts as 0
  SetMediaStatus(TALKING_SIP);
  // Under TALKING_SIP the "Orvi" row is used: level 1 is its second element, -30.
  EXPECT_EQ(SetVolume(1), -30);
  SetMediaStatus(NORMAL);
}

TEST(SetVolume, ABrokenVolumesFileKeepsTheBuiltInRows) {
  TestRoot root;
  root.WriteFile("/customer/conf/Volumes.json", "{not json");
  SetMediaStatus(NORMAL);
  std::vector<std::string> logs;
  int8_t db = 0;
  logs = LinesLoggedBy([&] { db = SetVolume(3); });
  // -12 is the built-in NORMAL value for level 3, as in the table above, so the unreadable file
  // changed nothing.
  EXPECT_EQ(db, -12);
  // Only a build that reads the file can report the parse error. The log line is matched by its
  // prefix, because rfind at position 0 succeeds only there.
  if (std::string(AEC_GetName()) != "fm1288") {
    bool reported = false;
    for (const std::string& line : logs) reported |= line.rfind("Error parsing JSON", 0) == 0;
    EXPECT_TRUE(reported);
  }
}

TEST(SetImageLevel, WritesOnlyValuesThatDiffer) {
  TestRoot root;
  const uint8_t levels[3] = {9, 0, 4};
  // The first call writes and returns 1. The second finds all three values already set and returns
  // 0, so the journal holds only the three writes of the first call.
  EXPECT_EQ(SetImageLevel(levels), 1);
  EXPECT_EQ(SetImageLevel(levels), 0);
  std::vector<std::string> isp = root.Journal("isp.log");
  EXPECT_EQ(isp, (std::vector<std::string>{"brightness 0 65", "contrast 0 40", "saturation 0 34"}));
}

TEST(FormatDateTime, FollowsTheDateFormatSetting) {
  struct tm time = {};
  time.tm_year = 2024 - 1900;
  // tm_mon counts from 0, so 2 is the third month. That is why the expected strings show 03.
  time.tm_mon = 2;
  time.tm_mday = 7;
  time.tm_hour = 9;
  time.tm_min = 5;
  time.tm_sec = 3;
  // The default comes last: the record is left as the next case expects it.
  const std::pair<uint8_t, const char*> cases[] = {
      {3, ""}, {1, "03-07-2024 09:05:03"}, {2, "2024-03-07 09:05:03"}, {0, "07-03-2024 09:05:03"}};
  TestRoot root;
  for (const auto& [format, expected] : cases) {
    // CommitUserSetting is given a copy of the setting as it was before the edit, taken before
    // DateFormat is changed.
    const UserSetting before = *GetUserSetting();
    GetUserSetting()->DateFormat = format;  // as the web's time settings change it
    ASSERT_EQ(CommitUserSetting(before), 0);
    char text[32];
    FormatDateTime(&time, text, sizeof(text));
    // Format 3 yields an empty string. Formats 1, 2 and 0 put month, year or day first as the
    // expected strings show.
    EXPECT_STREQ(text, expected);
  }
}

TEST(GetMediaFileName, NamesRecordingsAndPicturesByTheClock) {
  struct timeval moment = {1709802303, 0};  // 2024-03-07 09:05:03 on the device clock
  Plat_SetClock(&moment);
  MediaFileName name;
  // Kind 0 names a recording under DVR and kind 1 a picture under DCIM. Each sits in a folder
  // named by the date, with a file named by the time. Any other kind, such as 2, returns -1.
  ASSERT_EQ(GetMediaFileName(0, &name), 0);
  EXPECT_STREQ(name.dir, "/mnt/sdcard/DVR/20240307");
  EXPECT_STREQ(name.name, "090503.mp4");
  ASSERT_EQ(GetMediaFileName(1, &name), 0);
  EXPECT_STREQ(name.dir, "/mnt/sdcard/DCIM/20240307");
  EXPECT_STREQ(name.name, "090503.BMP");
  EXPECT_EQ(GetMediaFileName(2, &name), -1);
}

TEST(FileHelpers, Md5CheckComparesTheFirstWord) {
  TestRoot root;
  root.WriteFile("/tmp/upgrade.bin", "abc");
  // Only the first whitespace-separated word of the expected text is compared, and without regard
  // to case. So the upper-case digest followed by a file name still matches. A changed last digit
  // or a missing file gives -1.
  EXPECT_EQ(CheckFileMd5("/tmp/upgrade.bin", "900150983cd24fb0d6963f7d28e17f72"), 0);
  EXPECT_EQ(CheckFileMd5("/tmp/upgrade.bin", "900150983CD24FB0D6963F7D28E17F72  upgrade.bin\n"), 0);
  EXPECT_EQ(CheckFileMd5("/tmp/upgrade.bin", "900150983cd24fb0d6963f7d28e17f73"), -1);
  EXPECT_EQ(CheckFileMd5("/tmp/missing.bin", "900150983cd24fb0d6963f7d28e17f72"), -1);
}

TEST(FileHelpers, CustomizedResourcesWinOverTheDefaults) {
  TestRoot root;
  char path[128];
  // Lookup order: a copy under customize/000 wins over the path given, which wins over nothing (an
  // empty result). A bare name with no directory finds nothing.
  GetCustomizePath("/customer/res/Dingdong.aac", path, sizeof(path));
  EXPECT_STREQ(path, "");
  root.WriteFile("/customer/res/Dingdong.aac", "default");
  GetCustomizePath("/customer/res/Dingdong.aac", path, sizeof(path));
  EXPECT_STREQ(path, "/customer/res/Dingdong.aac");
  root.WriteFile("/customer/customize/000/Dingdong.aac", "own");
  GetCustomizePath("/customer/res/Dingdong.aac", path, sizeof(path));
  EXPECT_STREQ(path, "/customer/customize/000/Dingdong.aac");
  GetCustomizePath("Dingdong.aac", path, sizeof(path));
  EXPECT_STREQ(path, "");
}

TEST(FileHelpers, ReadWholeFileAndRemoveDir) {
  TestRoot root;
  EXPECT_EQ(ReadWholeFile("/tmp/none"), nullptr);
  root.WriteFile("/tmp/empty", "");
  // An empty file reads as nullptr just like a missing one. A non-null result is allocated memory
  // the caller must free.
  EXPECT_EQ(ReadWholeFile("/tmp/empty"), nullptr);
  root.WriteFile("/tmp/text", "hello");
  char* text = ReadWholeFile("/tmp/text");
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "hello");
  free(text);

  root.WriteFile("/tmp/DoorLog/a.log", "a");
  root.WriteFile("/tmp/DoorLog/b.log", "b");
  root.WriteFile("/tmp/DoorLog/sub/c.log", "c");
  // RemoveDir deletes the files directly inside the folder and still returns 0, while a file in a
  // subfolder is left in place. A folder that does not exist gives -1.
  EXPECT_EQ(RemoveDir("/tmp/DoorLog"), 0);
  EXPECT_FALSE(root.Exists("/tmp/DoorLog/a.log"));
  EXPECT_FALSE(root.Exists("/tmp/DoorLog/b.log"));
  EXPECT_TRUE(root.Exists("/tmp/DoorLog/sub/c.log"));
  EXPECT_EQ(RemoveDir("/tmp/Nothing"), -1);
}

TEST(FileHelpers, DeviceInfoJsonCarriesItsTerminatingZero) {
  TestRoot root;
  ASSERT_EQ(WriteDeviceInfoJson(), 0);
  std::string content = root.ReadFile("/tmp/DeviceInfo.json");
  // The written file ends with the string's terminating zero byte, so the comparison appends '\0'
  // to the JSON text.
  EXPECT_EQ(content, std::string("{\"RingButton\":1,\"MaxRingButton\":4}") + '\0');
}

TEST(RingSend, CallIsResentFiveTimesSixtyMillisecondsApart) {
  // Each expiry of TIMER_RING_SEND after six ticks counts one more send. After 24 ticks the count
  // has gone from 1 to 5 with the timer still running. The next six ticks reset the count to 0 and
  // stop the timer.
  SendRingToMonitors(2);
  EXPECT_EQ(GetRingResendCount(), 1);
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_RING_SEND), 6u);
  for (int tick = 0; tick < 6 * 4; ++tick) TimeTaskTick();
  EXPECT_EQ(GetRingResendCount(), 5);
  EXPECT_TRUE(IsTimeTaskRunning(TIMER_RING_SEND));
  for (int tick = 0; tick < 6; ++tick) TimeTaskTick();
  EXPECT_EQ(GetRingResendCount(), 0);
  EXPECT_TRUE(IsTimeTaskStopped(TIMER_RING_SEND));
}

TEST(DeviceFlags, StartUpClearsOnlyTheMaintenanceBits) {
  for (int bit = 0; bit < 8; ++bit) SetDeviceFlagBit(bit, 1);
  SetMaintenanceWord(0xDEADBEEF);
  ClearMaintenanceFlags();
  // Setting all eight bits gives 0xFF. 0xFA is that value with exactly bits 0 and 2 cleared, so
  // every other bit survives the start-up clear.
  EXPECT_EQ(GetDeviceFlags(), 0xFA);
  EXPECT_EQ(GetMaintenanceWord(), 0u);
}
