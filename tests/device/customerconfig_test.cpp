// Customer configuration: factory file, time texts, parse rules, save order,
// monitor command 64, JSON-file setters and the MAC-derived password.
#include "Common/CustomerConfig.h"

#include <cJSON.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Common/DeviceBind.h"
#include "Common/DeviceConfig.h"
#include "Common/Global.h"
#include "Common/SystemInit.h"
#include "HeldWrites.h"
#include "JoiningThread.h"
#include "LogLines.h"
#include "Media/IRManage.h"
#include "Media/Video.h"
#include "Peripheral/Peripheral.h"
#include "TestRoot.h"
#include "WaitUntil.h"
#include "orvi/OrviCloud.h"
#include "platform/HostControl.h"

namespace {
// Board flags used by SetUp: with these the factory file gets DingDongTime "1", DoorSnrType "0"
// and RelayType "3".
const uint8_t kLockGateBell[6] = {1, 1, 1, 0, 0, 0};
// With these flags the factory file gets DingDongTime "0", DoorSnrType "1" and RelayType "0"
// instead.
const uint8_t kLockGateSensor[6] = {1, 1, 0, 0, 1, 0};

// Collects the top-level keys in file order, so tests can compare key order. Text that does not
// parse gives an empty list, because the loop starts from no child.
std::vector<std::string> Keys(const std::string& text) {
  std::vector<std::string> keys;
  cJSON* object = cJSON_Parse(text.c_str());
  for (cJSON* item = object ? object->child : nullptr; item; item = item->next) keys.emplace_back(item->string);
  cJSON_Delete(object);
  return keys;
}

// Gives a key's string value, or "<absent>" when the key is missing, holds a non-string or the
// text does not parse. A number therefore counts as absent, which makes tests confirm that values
// are saved as strings.
std::string Value(const std::string& text, const char* key) {
  cJSON* object = cJSON_Parse(text.c_str());
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
  std::string value = cJSON_IsString(item) ? item->valuestring : "<absent>";
  cJSON_Delete(object);
  return value;
}

class CustomerConfigTest : public testing::Test {
 protected:
  // Every test starts on the bell board with default values in the shared configuration, so
  // nothing carries over from an earlier test.
  void SetUp() override {
    Per_SetBoardFlags(kLockGateBell);
    SetCustomerConfigDefaults(GetCustomerConfig());
  }
  // Reads the raw saved text, including any terminating zero written after the JSON.
  std::string File() const { return root_.ReadFile("/DeviceInfo/CustomerConfig.txt"); }
  TestRoot root_;
};
}  // namespace

TEST_F(CustomerConfigTest, FactoryFileIsWrittenWhenMissing) {
  // A fresh root has no configuration file, so loading first writes the factory file and then
  // reads it back.
  ASSERT_EQ(LoadCustomerConfig(), 0);
  std::string text = File();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\0');  // written with its terminating zero
  // The factory file has its own key order and uses DoorSnrType, and it has no DoorSensor or
  // AdminPswd; a saved file has a different order and set of keys.
  EXPECT_EQ(Keys(text), (std::vector<std::string>{"UnlockTime", "GateTime", "ChimeTime", "Brightness", "Contrast",
                                                  "Saturation", "VideoCodeType", "NightVision", "Volume",
                                                  "WiegandOutput", "LanguageIndex", "RelayType", "GateStatus",
                                                  "DingDongTime", "DoorSnrType", "DoorGateSel", "QRAvailable",
                                                  "MultiUserEn"}));
  EXPECT_EQ(Value(text, "UnlockTime"), "5");
  EXPECT_EQ(Value(text, "GateTime"), "0.2");
  EXPECT_EQ(Value(text, "VideoCodeType"), "H265");
  EXPECT_EQ(Value(text, "RelayType"), "3");
  EXPECT_EQ(Value(text, "DingDongTime"), "1");
  EXPECT_EQ(Value(text, "DoorSnrType"), "0");
  const CustomerConfig* config = GetCustomerConfig();
  // The factory "5" seconds becomes 5000 ms, "0.2" gate seconds become 2 tenths, and DingDongTime
  // "1" becomes 1000 ms.
  EXPECT_EQ(config->unlock_time, 5000u);
  EXPECT_EQ(config->gate_time, 2u);
  EXPECT_EQ(config->ding_dong_time, 1000u);
  EXPECT_EQ(config->chime_time, 2u);
  EXPECT_EQ(config->video_code_type, 1);
  EXPECT_EQ(config->volume, 7);
  EXPECT_EQ(config->qr_available, 1);
  EXPECT_STREQ(config->admin_pswd, "0000");

  // A board without a ring bell but with a door sensor.
  Per_SetBoardFlags(kLockGateSensor);
  // The factory file is rewritten for the flags now set, and loading it maps DoorSnrType "1" to
  // door_sensor 1 and DingDongTime "0" to 0.
  ASSERT_EQ(WriteDefaultCustomerConfig(), 0);
  EXPECT_EQ(Value(File(), "DingDongTime"), "0");
  EXPECT_EQ(Value(File(), "DoorSnrType"), "1");
  EXPECT_EQ(Value(File(), "RelayType"), "0");
  ASSERT_EQ(LoadCustomerConfig(), 0);
  EXPECT_EQ(GetCustomerConfig()->door_sensor, 1);
  EXPECT_EQ(GetCustomerConfig()->ding_dong_time, 0u);
}

// Unlock and ding-dong times are kept in ms and the gate time in tenths. All are saved as seconds
// with no trailing zeros: 1500 ms gives "1.5", 1 ms gives "0.001" and 2 tenths give "0.2". Even
// the 32-bit maximum comes back exactly, so no precision is lost on the round trip.
TEST_F(CustomerConfigTest, TimesKeepTheirFractionsThroughSaveAndLoad) {
  struct Case {
    uint32_t unlock_ms;
    uint32_t gate_tenths;
    uint32_t ding_dong_ms;
    const char* unlock_text;
    const char* gate_text;
    const char* ding_dong_text;
  } cases[] = {
      {1500, 15, 2500, "1.5", "1.5", "2.5"},
      {1000, 10, 0, "1", "1", "0"},
      {500, 2, 1000, "0.5", "0.2", "1"},
      {250, 9, 1, "0.25", "0.9", "0.001"},
      {4294967295u, 4294967295u, 7000, "4294967.295", "429496729.5", "7"},
  };
  for (const Case& c : cases) {
    CustomerConfig* config = GetCustomerConfig();
    config->unlock_time = c.unlock_ms;
    config->gate_time = c.gate_tenths;
    config->ding_dong_time = c.ding_dong_ms;
    ASSERT_EQ(SaveCustomerConfig(), 0);
    std::string text = File();
    EXPECT_EQ(Value(text, "UnlockTime"), c.unlock_text);
    EXPECT_EQ(Value(text, "GateTime"), c.gate_text);
    EXPECT_EQ(Value(text, "DingDongTime"), c.ding_dong_text);
    // Defaults are restored before loading, so every checked value must come from the file just
    // saved.
    SetCustomerConfigDefaults(config);
    ASSERT_EQ(LoadCustomerConfig(), 0);
    EXPECT_EQ(config->unlock_time, c.unlock_ms);
    EXPECT_EQ(config->gate_time, c.gate_tenths);
    EXPECT_EQ(config->ding_dong_time, c.ding_dong_ms);
  }
}

TEST_F(CustomerConfigTest, SavedFileHoldsEveryKeyInOrderAndFitsTheReader) {
  CustomerConfig* config = GetCustomerConfig();
  // Every field is set to its largest value, so the saved text is as long as it can get.
  config->unlock_time = config->gate_time = config->ding_dong_time = 4294967295u;
  config->chime_time = config->wiegand_output = 4294967295u;
  config->relay_type = 3;
  config->brightness = config->contrast = config->saturation = config->volume = 9;  // the top of their tables
  config->gate_status = config->door_sensor = config->language_index = 255;
  config->wiegand_key_enable = config->wiegand_key_length = config->door_gate_sel = 255;
  config->qr_available = config->multi_user_en = 255;
  config->night_vision = 2;
  config->video_code_type = 0;
  // Holds a quote, a backslash and two control characters. The quote and backslash are escaped and
  // come back; the control characters are dropped.
  strcpy(config->admin_pswd, "\"\\\x01\x02");
  ASSERT_EQ(SaveCustomerConfig(), 0);
  std::string text = File();
  // Even with every field at its maximum, the saved text stays within 512 bytes.
  EXPECT_LE(text.size(), 512u);
  EXPECT_EQ(Keys(text), (std::vector<std::string>{"UnlockTime", "GateTime", "GateStatus", "ChimeTime", "Brightness",
                                                  "Contrast", "Saturation", "DingDongTime", "VideoCodeType", "Volume",
                                                  "DoorSensor", "WiegandOutput", "LanguageIndex", "RelayType",
                                                  "NightVision", "WiegandKeyEnable", "WiegandKeyLength",
                                                  "DoorGateSel", "QRAvailable", "MultiUserEn", "AdminPswd"}));
  // video_code_type 0 is saved as "H264" and night_vision 2 as "On".
  EXPECT_EQ(Value(text, "VideoCodeType"), "H264");
  EXPECT_EQ(Value(text, "NightVision"), "On");
  SetCustomerConfigDefaults(config);
  ASSERT_EQ(LoadCustomerConfig(), 0);
  EXPECT_EQ(config->unlock_time, 4294967295u);
  EXPECT_EQ(config->wiegand_output, 4294967295u);
  EXPECT_EQ(config->multi_user_en, 255);
  EXPECT_STREQ(config->admin_pswd, "\"\\");  // control characters are not saved
  ASSERT_EQ(SaveCustomerConfig(), 0);
  // Saving again after a reload gives byte-identical text, so one save and load loses nothing
  // further.
  EXPECT_EQ(File(), text);
  EXPECT_EQ(text.find('\x01'), std::string::npos);
  EXPECT_EQ(text.find("\\u0001"), std::string::npos);
}

// Each case parses into a fresh default record. Key rules: a missing UnlockTime falls back to 5000
// while other missing keys keep their value. "4294968" seconds overflows 32 bits of ms, since
// 4294968000 > 4294967295, and so takes the default. Extra digits are truncated, so "1.2345" gives
// 1234. On this board RelayType "2" and unknown types become 3. Levels above 9 or below 0 are
// ignored. DoorSensor overrides DoorSnrType.
TEST_F(CustomerConfigTest, ParseRules) {
  struct Case {
    const char* text;
    std::function<bool(const CustomerConfig&)> check;
    const char* what;
  } cases[] = {
      {"{\"UnlockTime\":\"2\",\"DingDongTime\":\"0.5\"}",
       [](const CustomerConfig& c) { return c.unlock_time == 2000 && c.ding_dong_time == 500; }, "seconds"},
      {"{\"UnlockTime\":\"1.2345\"}", [](const CustomerConfig& c) { return c.unlock_time == 1234; },
       "fractions below a millisecond are cut"},
      {"{\"UnlockTime\":\"\",\"DingDongTime\":\"x\"}",
       [](const CustomerConfig& c) { return c.unlock_time == 5000 && c.ding_dong_time == 1000; },
       "empty and bad times take the default"},
      {"{}", [](const CustomerConfig& c) { return c.unlock_time == 5000 && c.gate_time == 7; },
       "missing keys: unlock default, others kept"},
      {"{\"UnlockTime\":\"4294968\"}", [](const CustomerConfig& c) { return c.unlock_time == 5000; },
       "beyond 32 bits of ms"},
      {"{\"UnlockTime\":3}", [](const CustomerConfig& c) { return c.unlock_time == 3000; }, "a plain number"},
      {"{\"GateTime\":\"3\"}", [](const CustomerConfig& c) { return c.gate_time == 30; }, "gate whole seconds"},
      {"{\"GateTime\":\"0.5\"}", [](const CustomerConfig& c) { return c.gate_time == 5; }, "gate fraction"},
      {"{\"VideoCodeType\":\"H264\"}", [](const CustomerConfig& c) { return c.video_code_type == 0; }, "H264"},
      {"{\"VideoCodeType\":\"h264\"}", [](const CustomerConfig& c) { return c.video_code_type == 1; },
       "anything else is H265"},
      {"{\"NightVision\":\"On\"}", [](const CustomerConfig& c) { return c.night_vision == 2; }, "night on"},
      {"{\"NightVision\":\"Off\"}", [](const CustomerConfig& c) { return c.night_vision == 1; }, "night off"},
      {"{\"NightVision\":\"Dark\"}", [](const CustomerConfig& c) { return c.night_vision == 0; }, "night auto"},
      {"{\"RelayType\":\"2\"}", [](const CustomerConfig& c) { return c.relay_type == 3; },
       "no second relay only on a board without one"},
      {"{\"RelayType\":\"1\"}", [](const CustomerConfig& c) { return c.relay_type == 1; }, "relay type kept"},
      {"{\"RelayType\":\"9\"}", [](const CustomerConfig& c) { return c.relay_type == 3; }, "unknown relay type"},
      {"{\"AdminPswd\":\"123456\"}", [](const CustomerConfig& c) { return !strcmp(c.admin_pswd, "1234"); },
       "first four characters"},
      {"{\"Volume\":\"300\",\"Brightness\":\"-1\"}",
       [](const CustomerConfig& c) { return c.volume == 7 && c.brightness == 5; }, "out of range ignored"},
      {"{\"Volume\":\"111\",\"Contrast\":\"10\",\"Saturation\":\"9\"}",
       [](const CustomerConfig& c) { return c.volume == 7 && c.contrast == 5 && c.saturation == 9; },
       "levels above 9 ignored"},
      {"{\"DoorSnrType\":\"2\"}", [](const CustomerConfig& c) { return c.door_sensor == 2; },
       "the factory file's door sensor key"},
      {"{\"DoorSnrType\":\"2\",\"DoorSensor\":\"1\"}", [](const CustomerConfig& c) { return c.door_sensor == 1; },
       "the saved key wins"},
  };
  for (const Case& c : cases) {
    CustomerConfig config;
    SetCustomerConfigDefaults(&config);
    // A non-default gate time shows whether a case leaves a missing key untouched (7) or resets
    // it.
    config.gate_time = 7;
    EXPECT_EQ(ParseCustomerConfig(c.text, &config), 0) << c.what;
    EXPECT_TRUE(c.check(config)) << c.what;
  }
  CustomerConfig config;
  SetCustomerConfigDefaults(&config);
  // Truncated JSON and a top level that is not an object both return -1 and leave the record as it
  // was.
  EXPECT_EQ(ParseCustomerConfig("{\"UnlockTime\":", &config), -1);
  EXPECT_EQ(ParseCustomerConfig("[1]", &config), -1);
  EXPECT_EQ(config.unlock_time, 5000u);
}

TEST_F(CustomerConfigTest, InitAppliesTheFileToUserSettingsDayNightAndCodec) {
  root_.WriteFile("/DeviceInfo/CustomerConfig.txt",
                  "{\"ChimeTime\":\"0\",\"NightVision\":\"On\",\"VideoCodeType\":\"H264\",\"Volume\":\"3\"}");
  GetUserSetting()->DoorRingEn = 1;
  // ChimeTime "0" turns DoorRingEn off and rewrites UserSetting.conf. The night mode and codec
  // from the file are pushed to the IR manager and the encoder.
  InitCustomerConfig();
  EXPECT_EQ(GetUserSetting()->DoorRingEn, 0);
  EXPECT_NE(root_.ReadFile("/DeviceInfo/UserSetting.conf").find("DoorRingEn=0\n"), std::string::npos);
  EXPECT_EQ(GetNightVisionMode(), 2);
  EXPECT_EQ(GetVideoEncodeType(), 0);
  EXPECT_EQ(GetCustomerConfig()->volume, 3);
}

TEST_F(CustomerConfigTest, ResetAsksForARestartOnlyWithACloudIdentity) {
  InitCustomerConfig();
  SetVideoEncodeType(0);
  // Without device.bin the reset applies the factory H265 codec at once and returns 0.
  EXPECT_EQ(ResetCustomerConfig(), 0);
  EXPECT_EQ(GetVideoEncodeType(), 1);
  SetVideoEncodeType(0);
  root_.WriteFile("/DeviceInfo/device.bin", "id");
  // With a cloud identity the reset returns 1 and leaves the running codec at 0.
  EXPECT_EQ(ResetCustomerConfig(), 1);
  EXPECT_EQ(GetVideoEncodeType(), 0);
}

TEST_F(CustomerConfigTest, MediaRecordFromAMonitorIsSaved) {
  // Positional fields; the checks show the 1st as brightness, the 4th as volume, the 5th as
  // ding-dong ms (1500 gives "1.5"), the 6th as door sensor and the 7th as Wiegand output.
  MediaConfig media{1, 2, 3, 4, 1500, 2, 3};
  ASSERT_EQ(SaveMediaConfig(&media), 0);
  std::string text = File();
  EXPECT_EQ(Value(text, "Brightness"), "1");
  EXPECT_EQ(Value(text, "Volume"), "4");
  EXPECT_EQ(Value(text, "DingDongTime"), "1.5");
  EXPECT_EQ(Value(text, "DoorSensor"), "2");
  EXPECT_EQ(Value(text, "WiegandOutput"), "3");
}

TEST_F(CustomerConfigTest, DoorGateSelectionNeedsTheSelector) {
  GetCustomerConfig()->door_gate_sel = 2;
  // Selection 2 picks the gate and 1 picks the lock.
  EXPECT_EQ(IsLockSelected(), 0);
  EXPECT_EQ(IsGateSelected(), 1);
  GetCustomerConfig()->door_gate_sel = 1;
  EXPECT_EQ(IsLockSelected(), 1);
  const uint8_t no_gate[6] = {1, 0, 0, 0, 0, 0};
  Per_SetBoardFlags(no_gate);
  // On a board with these flags both queries give 0 whatever the selection is.
  EXPECT_EQ(IsLockSelected(), 0);
  EXPECT_EQ(IsGateSelected(), 0);
}

TEST_F(CustomerConfigTest, MonitorCodecChangeNeedsABoundEvidence) {
  // With the cloud switch on an accepted codec change also reboots the door.
  int reboots = 0;
  // The hook counts into a local, so it is removed at 404 before the local goes out of scope.
  Plat_SetRebootHook([&reboots] { ++reboots; });
  InitCustomerConfig();
  BindInfo* entry = GetBindInfo(1);
  snprintf(entry->evidence, sizeof(entry->evidence), "0f8e2d3a-1111-2222-3333-444455556666");
  entry->flags = kBindFlagBound;
  // The capture starts after the start-up, so only lines from the monitor requests are checked.
  LogLines log;
  // Unknown or empty evidence is refused and the codec stays 1.
  SetCustomerConfigByMonitor("{\"BindEvidence\":\"nobody\",\"VideoCodeType\":\"H264\"}");
  EXPECT_EQ(GetVideoEncodeType(), 1);
  SetCustomerConfigByMonitor("{\"BindEvidence\":\"\",\"VideoCodeType\":\"H264\"}");
  EXPECT_EQ(GetVideoEncodeType(), 1);
  // With matching evidence only the codec is applied and saved; Volume "1" is not stored. The
  // following non-JSON request changes nothing.
  SetCustomerConfigByMonitor("{\"BindEvidence\":\"0f8e2d3a-1111-2222-3333-444455556666\",\"VideoCodeType\":\"H264\","
                             "\"Volume\":\"1\"}");
  SetCustomerConfigByMonitor("not json");
  // A reboot follows the accepted change only when cloud support is built in.
  EXPECT_EQ(reboots, Orvi_IsCloudSupported() ? 1 : 0);
  Plat_SetRebootHook(nullptr);
  EXPECT_EQ(GetVideoEncodeType(), 0);
  EXPECT_EQ(GetCustomerConfig()->video_code_type, 0);
  EXPECT_EQ(Value(File(), "VideoCodeType"), "H264");
  EXPECT_EQ(Value(File(), "Volume"), "7");  // other keys are not applied here
  // The bind evidence never reaches a log line.
  bool logged = false;
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("0f8e2d3a"), std::string::npos) << line;
    // The rfind at position 0 checks that the line starts with the prefix.
    if (line.rfind("monitor config:", 0) == 0) logged = true;
  }
  EXPECT_TRUE(logged);
}

// A monitor's codec change rewrites the file as it reads it: a save from
// another thread (a web setting) that comes meanwhile is stored after it, not
// overwritten by it.
TEST_F(CustomerConfigTest, ASaveDuringAMonitorsCodecChangeIsKept) {
  // A no-op hook, so a reboot after the accepted codec change does nothing in a cloud build.
  Plat_SetRebootHook([] {});
  InitCustomerConfig();
  // The codec starts at H265, so the monitor's H264 is a real change.
  ASSERT_EQ(GetCustomerConfig()->video_code_type, 1);
  BindInfo* entry = GetBindInfo(1);
  snprintf(entry->evidence, sizeof(entry->evidence), "0f8e2d3a-1111-2222-3333-444455556666");
  entry->flags = kBindFlagBound;
  // The codec change is held where it opens the file to read it: the file is
  // a fifo, fed the stored text once the other save has had its turn.
  const std::string file = root_.Host("/DeviceInfo/CustomerConfig.txt");
  const std::string stored = File();
  const std::string feed = file + ".feed";
  ASSERT_EQ(unlink(file.c_str()), 0);
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  // The feed is a second name for the same fifo, through which the test supplies the stored text.
  ASSERT_EQ(link(file.c_str(), feed.c_str()), 0);
  auto feed_stored = [&feed, &stored] {
    // O_NONBLOCK makes the open fail at once when no reader has the fifo open, so feeding never
    // blocks the test.
    int fd = open(feed.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t written = write(fd, stored.data(), stored.size());
    (void)written;
    close(fd);
  };
  test_support::NotedThread monitor_thread;
  test_support::JoiningThread monitor(
      [&monitor_thread] {
        monitor_thread.Note();
        // This thread blocks where the codec change opens the fifo for reading, until a writer
        // appears.
        SetCustomerConfigByMonitor("{\"BindEvidence\":\"0f8e2d3a-1111-2222-3333-444455556666\",\"VideoCodeType\":\"H264\"}");
      },
      feed_stored);
  // Go on only once the monitor thread is asleep inside that open.
  ASSERT_TRUE(WaitUntil([&monitor_thread] { return monitor_thread.Sleeps(); }));
  test_support::NotedThread web_thread;
  std::atomic<bool> saved{false};
  test_support::JoiningThread web(
      [&] {
        web_thread.Note();
        const CustomerConfig before = *GetCustomerConfig();
        GetCustomerConfig()->brightness = 9;
        // The snapshot taken before the brightness change is passed as well as the new value.
        CommitCustomerConfig(before);
        saved = true;
      },
      feed_stored);
  // Either the web save has finished or it is itself asleep waiting on the monitor's change; both
  // are accepted.
  ASSERT_TRUE(WaitUntil([&] { return saved || web_thread.Sleeps(); }));
  // Feeding the stored text releases the monitor's read, and the web save then follows it.
  feed_stored();
  monitor.Join();
  web.Join();
  Plat_SetRebootHook(nullptr);
  unlink(feed.c_str());
  // Both writes survive: the monitor's codec and the web save's brightness.
  EXPECT_EQ(Value(File(), "VideoCodeType"), "H264");
  EXPECT_EQ(Value(File(), "Brightness"), "9");
  EXPECT_EQ(GetCustomerConfig()->video_code_type, 0);
}

TEST_F(CustomerConfigTest, JsonFileSetters) {
  const char* path = "/DeviceInfo/maintenance.conf";
  // Each setter returns 1 on writing. The first call makes the file and the DebugLog object, and
  // the third updates Level in place, leaving two members.
  EXPECT_EQ(SetJsonFileNumber(path, "DebugLog", "Level", 3), 1);
  EXPECT_EQ(SetJsonFileString(path, "DebugLog", "LogServer", "10.0.0.1"), 1);
  EXPECT_EQ(SetJsonFileNumber(path, "DebugLog", "Level", 4), 1);
  std::string text = root_.ReadFile(path);
  cJSON* root = cJSON_Parse(text.c_str());
  const cJSON* debug = cJSON_GetObjectItemCaseSensitive(root, "DebugLog");
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(debug, "Level")->valueint, 4);
  EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(debug, "LogServer")->valuestring, "10.0.0.1");
  EXPECT_EQ(cJSON_GetArraySize(debug), 2);
  cJSON_Delete(root);
  // A member that is no object, and a file that is no JSON, are replaced.
  root_.WriteFile(path, "{\"DebugLog\":5,\"Other\":true}");
  // A DebugLog that is not an object is replaced and written after the other members, with the
  // quote escaped.
  EXPECT_EQ(SetJsonFileString(path, "DebugLog", "LogServer", "a\"b"), 1);
  EXPECT_EQ(root_.ReadFile(path),
            std::string("{\"Other\":true,\"DebugLog\":{\"LogServer\":\"a\\\"b\"}}") + '\0');
  root_.WriteFile(path, "{{{");
  // Text that is not JSON is replaced by a new object. Every write ends with a terminating zero.
  EXPECT_EQ(SetJsonFileNumber(path, "DebugLog", "Level", 1), 1);
  EXPECT_EQ(root_.ReadFile(path), std::string("{\"DebugLog\":{\"Level\":1}}") + '\0');
}

TEST_F(CustomerConfigTest, PasswordFromTheMacAddress) {
  char password[8];
  // Without a MAC file, and with text that is no MAC, the result is -1 and "0000" is written to
  // the buffer.
  EXPECT_EQ(GenerateDefaultPasswordByMac(password, sizeof(password)), -1);
  EXPECT_STREQ(password, "0000");
  root_.WriteFile("/DeviceInfo/CustomerMac.conf", "not a mac\n");
  EXPECT_EQ(GenerateDefaultPasswordByMac(password, sizeof(password)), -1);
  EXPECT_STREQ(password, "0000");
  root_.WriteFile("/DeviceInfo/CustomerMac.conf", "02:d0:0e:77:00:02\n");
  // A valid MAC gives four characters. The same MAC always gives the same password, and a MAC
  // differing only in its last byte gives another.
  ASSERT_EQ(GenerateDefaultPasswordByMac(password, sizeof(password)), 0);
  EXPECT_EQ(strlen(password), 4u);
  std::string first = password;
  ASSERT_EQ(GenerateDefaultPasswordByMac(password, sizeof(password)), 0);
  EXPECT_EQ(first, password);
  root_.WriteFile("/DeviceInfo/CustomerMac.conf", "02:d0:0e:77:00:03\n");
  ASSERT_EQ(GenerateDefaultPasswordByMac(password, sizeof(password)), 0);
  EXPECT_NE(first, password);
  // A buffer of 4 cannot hold four characters and their terminator, so the call gives -1.
  EXPECT_EQ(GenerateDefaultPasswordByMac(password, 4), -1);
}
