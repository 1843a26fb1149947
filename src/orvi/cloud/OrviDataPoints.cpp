// The door station's data points: handler table, dispatchers, handlers and
// report calls. Handlers run on the SDK's message thread, one at a time;
// nothing here blocks it (the gate's second report runs on a timer, the card
// format on a thread of its own). Values are checked before anything acts:
// a refused value changes nothing and is not reported.
#include "orvi/cloud/OrviDataPoints.h"

#include <cjson/cJSON.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "Common/AdvanceSetting.h"
#include "Common/ComTask.h"
#include "Common/CustomerConfig.h"
#include "Common/DebugLog.h"
#include "Common/DeviceConfig.h"
#include "Common/DeviceEvent.h"
#include "Common/Global.h"
#include "Common/SecretText.h"
#include "Common/ThreadUtil.h"
#include "Database/OperationLog.h"
#include "Media/AlarmProc.h"
#include "Media/IRManage.h"
#include "Media/MotionDetect.h"
#include "Media/mp4Encode.h"
#include "Peripheral/OutputControl.h"
#include "Peripheral/RF433.h"
#include "orvi/OrviAppState.h"
#include "orvi/OrviCloud.h"
#include "orvi/OrviConfig.h"
#include "orvi/OrviSDCard.h"
#include "orvi_base/sys_serv/sys_timer.h"
#include "orvi_ipc_sdk/orvi_ipc_sdk.h"
#include "orvi_ipc_sdk/stream_storage/stream_playback.h"
#include "orvi_ipc_sdk/stream_storage/stream_storage.h"
#include "platform/Paths.h"
#include "platform/Shell.h"

namespace {

// Type codes compared against the type of each incoming ObjDp and passed unchanged to
// orvi_ipc_dp_report by the Report wrappers.
enum { kTypeBool = 0, kTypeValue = 1, kTypeString = 2, kTypeEnum = 3 };
// Method code that DoorUnlock and GateUnlock write to the operation log for every unlock requested
// through a data point.
constexpr int kOperationMethodCloud = 6;
// Longest zone text IPC_APP_set_alarm_zone_draw accepts; StoredZone and the rollback read use a
// buffer one byte larger for it.
constexpr size_t kZoneTextMax = 256;
// One region covering the whole picture, x and y from 0 with 100 of width and height; reported
// when no cloud zone is stored, and stored whenever the zone switch changes.
constexpr const char* kFullZone = "{\"num\":1,\"region0\":{\"x\":0,\"xlen\":100,\"y\":0,\"ylen\":100}}";

// Last percentage given to IPC_APP_report_format_progress, read back by the format status query;
// atomic because the format thread writes it while the message thread reads it.
std::atomic<int> format_progress{0};

// The gate data points report 0 one second after their 1, on a system timer.
std::mutex gate_lock;
// The system timer is added on the first gate opening and reused after that; the flag, its id and
// gate_pending are read and written only under gate_lock.
bool gate_timer_added = false;
uint16_t gate_timer_id = 0;
uint32_t gate_pending = 0;  // bit per pending data point: 0 for 232, 1 for 236

// ---- reports

std::atomic<OrviDpReportTap> report_tap{nullptr};

// Every report passes here: while MQTT is offline it is dropped, not queued, and a test tap, when
// set, receives it in place of the SDK.
void Report(uint8_t dp, int type, const void* value) {
  if (!Orvi_GetMqttStatus()) return;
  // The tap is loaded once, so the pointer that was checked is the one called.
  if (OrviDpReportTap tap = report_tap.load()) {
    tap(dp, type, value);
    return;
  }
  // A failed send is only logged; no caller learns of it.
  int ret = orvi_ipc_dp_report(nullptr, dp, type, value, 1);
  if (ret != 0) printf("Err:dp %d report failed %d\r\n", dp, ret);
}

// ---- value checks

// 0 or 1; -1 without an object ("a query"), -2 for another type or value.
int ParseBool(const ObjDp* obj) {
  // Setting handlers check for null before calling; EchoBool does not, so -1 is what makes it
  // ignore a query.
  if (obj == nullptr) {
    printf("error! input is null\r\n");
    return -1;
  }
  if (obj->type != kTypeBool) {
    printf("error! input is not bool %d\r\n", obj->type);
    return -2;
  }
  // A bool carrying 2, for example, is refused with -2 rather than taken as true.
  if (obj->value.dp_value != 0 && obj->value.dp_value != 1) {
    printf("Error!! type invalid %d\r\n", obj->value.dp_value);
    return -2;
  }
  return obj->value.dp_value;
}

// obj must not be null; a false answer makes every caller drop the command without a report.
bool IsType(const ObjDp* obj, int type) {
  if (obj->type == type) return true;
  printf("Error!! type invalid %d\r\n", obj->type);
  return false;
}

// ---- settings

int ReadNumber(const char* key) { return Orvi_ReadConfigNumber(key, 0); }

// Reads into a buffer of size bytes and cuts it to the count Orvi_ReadConfigText returns, so a
// missing key or a failed read (0 or less) gives an empty text, which callers take as nothing
// stored.
std::string ReadText(const char* key, size_t size) {
  std::string buffer(size, '\0');
  int got = Orvi_ReadConfigText(key, &buffer[0], size);
  buffer.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return buffer;
}

// Settings are stored before anything takes them: a value the flash cannot
// keep changes nothing, and the report that follows shows what is stored.
int WriteNumber(const char* key, int value) {
  // 0 when stored; -1, logged, when the flash refused the value.
  if (Orvi_WriteConfigNumber(key, value) == 0) return 0;
  printf("Err:setting %s not written\r\n", key);
  return -1;
}

int WriteText(const char* key, const char* text) {
  if (Orvi_WriteConfigText(key, text) == 0) return 0;
  printf("Err:setting %s not written\r\n", key);
  return -1;
}

// ---- bool settings (rows 1-5, 13, 32)

void BoolSetting(const ObjDp* obj, const char* key, uint8_t dp) {
  // With an object, a valid value is written and the stored one reported; an invalid one returns
  // with no report; a query (null) only reports the stored value, 0 when the key was never
  // written.
  if (obj != nullptr) {
    int value = ParseBool(obj);
    if (value < 0) return;
    // A failed write is not returned on: the report that follows shows the old stored value.
    WriteNumber(key, value);
  }
  IPC_APP_report_bool(dp, ReadNumber(key));
}

// Each routes its data point through BoolSetting with its own key; the reported id is the same as
// the row id in kHandlers.
void handle_DP_SLEEP_MODE(const ObjDp* obj) { BoolSetting(obj, "orvi_sleep_mode", 105); }
void handle_DP_LIGHT(const ObjDp* obj) { BoolSetting(obj, "orvi_light_onoff", 101); }
void handle_DP_FLIP(const ObjDp* obj) { BoolSetting(obj, "orvi_flip_onoff", 103); }
void handle_DP_WATERMARK(const ObjDp* obj) { BoolSetting(obj, "orvi_watermark_onoff", 104); }
void handle_DP_WDR(const ObjDp* obj) { BoolSetting(obj, "orvi_wdr_onoff", 107); }

void handle_DP_BLUB_SWITCH(const ObjDp* obj) {
  // Only logs a valid value; BoolSetting checks it again and does the writing.
  if (obj != nullptr && ParseBool(obj) >= 0) printf("set blub_on_off:%d\r\n", obj->value.dp_value);
  BoolSetting(obj, "orvi_blub_on_off", 138);
}

void handle_DP_SD_RECORD_ENABLE(const ObjDp* obj) {
  if (obj != nullptr) {
    int value = ParseBool(obj);
    if (value < 0) return;
    printf("set sd_record_on_off:%d\r\n", value);
    // The recorder follows only a stored value; switching off also stops an MP4 recording already
    // running.
    if (WriteNumber("orvi_sd_record_on_off", value) == 0) {
      SetSdRecordOnOff(value);
      if (value == 0 && IsMP4Recording()) MP4RecordStop();
    }
  }
  IPC_APP_report_bool(150, ReadNumber("orvi_sd_record_on_off"));
}

// ---- night mode, alarm

void handle_DP_NIGHT_MODE(const ObjDp* obj) {
  if (obj != nullptr) {
    // Enum 0..2 accepted; 3 or more returns with no report.
    if (!IsType(obj, kTypeEnum)) return;
    if (obj->value.dp_enum > 2) {
      printf("Err:night mode %u refused\r\n", obj->value.dp_enum);
      return;
    }
    std::string text = std::to_string(obj->value.dp_enum);
    printf("set night_mode:%s\r\n", text.c_str());
    // The night-mode file is what the cloud start-up applies; the customer
    // configuration keeps the same mode for the web pages and the monitors.
    std::string old_text = ReadText("orvi_night_mode", 4);
    CustomerConfig* config = GetCustomerConfig();
    // The copy from before night_vision changes is what CommitCustomerConfig receives.
    const CustomerConfig before = *config;
    if (WriteText("orvi_night_mode", text.c_str()) == 0) {
      config->night_vision = static_cast<uint8_t>(obj->value.dp_enum);
      // On a failed commit the night-mode file gets its old text again, or is removed when there
      // was none, so the file does not keep a mode the customer configuration did not take.
      if (CommitCustomerConfig(before) != 0) {
        if (old_text.empty()) {
          unlink(Plat_Path(kNightModeFile).c_str());
        } else {
          WriteText("orvi_night_mode", old_text.c_str());
        }
      }
    }
  }
  std::string stored = ReadText("orvi_night_mode", 4);
  // Nothing stored reports "0".
  IPC_APP_report_enum(kDpNightMode, stored.empty() ? "0" : stored.c_str());
}

// The first of the digits 0, 1, 2 in the text decides the level. 0, or -1
// when it cannot be stored (nothing changes).
int IPC_APP_set_alarm_sensitivity(const char* text) {
  // Example: "x2" gives 2, "31" gives 1 (the first digit in range), "5" or a null text gives 0.
  int level = 0;
  for (const char* c = text; c != nullptr && *c != '\0'; ++c) {
    if (*c >= '0' && *c <= '2') {
      level = *c - '0';
      break;
    }
  }
  // Stored as a one-digit text, which ReportSensitivity reads back as the enum.
  char stored[2] = {static_cast<char>('0' + level), '\0'};
  // A failed write returns before the alarm and motion sensitivities change.
  if (WriteText("orvi_alarm_sen", stored) != 0) return -1;
  SetAlarmSensitivity(level);
  SetMotionSensitivity(level);
  return 0;
}

void ReportSensitivity() {
  std::string stored = ReadText("orvi_alarm_sen", 4);
  // Nothing stored reports "0", the same level a text without a digit 0..2 gives.
  IPC_APP_report_enum(106, stored.empty() ? "0" : stored.c_str());
}

// Store first, then apply; -1 leaves the running filter as it was.
int SetHumanFilter(int value) {
  printf("filter_enable %d\r\n", value);
  if (WriteNumber("orvi_human_fliter", value) != 0) return -1;
  SetHumanFilterEnable(value);
  return 0;
}

void handle_DP_ALARM_SENSITIVITY(const ObjDp* obj) {
  if (obj != nullptr) {
    if (!IsType(obj, kTypeEnum)) return;
    if (obj->value.dp_enum > 2) {
      printf("Err:alarm sensitivity %u refused\r\n", obj->value.dp_enum);
      return;
    }
    // The value was checked to 0..2, so the text is one digit and is taken as is.
    IPC_APP_set_alarm_sensitivity(std::to_string(obj->value.dp_enum).c_str());
  }
  ReportSensitivity();
}

void handle_DP_ALARM_FUNCTION(const ObjDp* obj) {
  if (obj != nullptr) {
    int value = ParseBool(obj);
    if (value < 0) return;
    // A switch the flash refused is reported from the store and leaves the filter and the
    // sensitivity untouched.
    if (WriteNumber("orvi_alarm_on_off", value) != 0) {
      // Nothing follows a switch that the flash cannot keep.
      IPC_APP_report_bool(134, ReadNumber("orvi_alarm_on_off"));
      return;
    }
    // A stored switch also sets the human filter to the same value and the sensitivity to level 2;
    // their results are not checked, but each is reported from its store, showing what was kept.
    SetAlarmOnOff(value);
    IPC_APP_report_bool(134, ReadNumber("orvi_alarm_on_off"));
    SetHumanFilter(value);
    IPC_APP_report_bool(170, ReadNumber("orvi_human_fliter"));
    IPC_APP_set_alarm_sensitivity("2");
    ReportSensitivity();
    return;
  }
  IPC_APP_report_bool(134, ReadNumber("orvi_alarm_on_off"));
}

void handle_DP_HUMAN_FILTER(const ObjDp* obj) {
  if (obj != nullptr) {
    int value = ParseBool(obj);
    if (value < 0) return;
    // Only the running motion sensitivity becomes 2; orvi_alarm_sen is not written, so the
    // reported sensitivity stays as stored.
    if (SetHumanFilter(value) == 0) SetMotionSensitivity(2);
    IPC_APP_report_bool(170, ReadNumber("orvi_human_fliter"));
    return;
  }
  IPC_APP_report_bool(170, ReadNumber("orvi_human_fliter"));
}

// ---- alarm zone

std::string StoredZone() {
  // A missing or unreadable cloud copy reads as the whole picture.
  std::string zone = ReadText("alarm_zone_cloud", kZoneTextMax + 1);
  return zone.empty() ? kFullZone : zone;
}

// Stores a zone that lies in the picture; false (nothing stored) otherwise.
bool IPC_APP_set_alarm_zone_draw(const char* text) {
  // Zone texts are logged through MaskSecrets, as is every text that comes from a data point.
  printf("%s %d set alarm_zone_set:%s\r\n", __func__, __LINE__, MaskSecrets(text).c_str());
  // Length is checked before any JSON parse; a text of 257 characters is refused with nothing
  // written.
  if (strlen(text) > kZoneTextMax || !Orvi_IsZoneInPicture(text)) {
    printf("#####error zone refused: %s\r\n", MaskSecrets(text).c_str());
    return false;
  }
  // The cloud's copy first: it is what the app is answered.
  std::string old_cloud = ReadText("alarm_zone_cloud", kZoneTextMax + 1);
  if (WriteText("alarm_zone_cloud", text) != 0) return false;
  AlarmZone region;
  int stored;
  // A text Orvi_ParseAlarmZone takes is handed to handle_DP_ALARM_ZONE_DRAW as a string DpValue,
  // and its 0 counts as stored.
  if (Orvi_ParseAlarmZone(text, &region) == 0) {
    DpValue draw{kTypeString, 0, text};
    stored = handle_DP_ALARM_ZONE_DRAW(&draw);
  } else {
    // "num" 0: no region; the text is kept all the same.
    stored = WriteText("alarm_zone", text);
    // The restart flag is set only after a stored text; the feedback goes out either way.
    if (stored == 0) SetAlarmRestartFlag(1);
    SendSetZoneEventFeedback();
  }
  // When the device's zone was not stored, the cloud copy goes back to its old text, or its file
  // is removed when there was none, so the reported zone is the one in force before.
  if (stored == 0) return true;
  if (old_cloud.empty()) {
    unlink(Plat_Path(std::string(kOrviConfigFolder) + "/alarm_zone_cloud").c_str());
  } else {
    WriteText("alarm_zone_cloud", old_cloud.c_str());
  }
  return false;
}

void handle_DP_ALARM_ZONE_DRAW_CLOUD(const ObjDp* obj) {
  if (obj != nullptr) {
    // A null string is refused like a wrong type, with no report.
    if (obj->type != kTypeString || obj->value.dp_str == nullptr) {
      printf("Error!! type invalid\r\n");
      return;
    }
    // A refused or unstored zone returns with no report.
    if (!IPC_APP_set_alarm_zone_draw(obj->value.dp_str)) return;
  }
  IPC_APP_report_string(kDpZone, StoredZone().c_str());
}

void handle_DP_ALARM_ZONE_ENABLE(const ObjDp* obj) {
  if (obj != nullptr) {
    int value = ParseBool(obj);
    if (value < 0) {
      printf("Error!! type invalid %p\r\n", static_cast<const void*>(obj));
      return;
    }
    printf("set alarm_zone_onoff:%d\r\n", value);
    DpValue onoff{kTypeBool, value, nullptr};
    // A switch that handle_DP_ALARM_ZONE_ONOFF does not take is reported from the store and leaves
    // the zone as it is.
    if (handle_DP_ALARM_ZONE_ONOFF(&onoff) != 0) {
      IPC_APP_report_bool(kDpZoneOnOff, ReadNumber("alarm_zone_on_off"));
      return;
    }
    // Either way the zone becomes the whole picture again.
    ObjDp full;
    memset(&full, 0, sizeof(full));
    full.dpid = kDpZone;
    full.type = kTypeString;
    full.value.dp_str = const_cast<char*>(kFullZone);
    // Going through the cloud handler checks the full zone, stores both copies and reports it as
    // for one drawn in the app; the switch is reported after it.
    handle_DP_ALARM_ZONE_DRAW_CLOUD(&full);
  }
  // A query reports the stored switch, 0 when never set.
  IPC_APP_report_bool(kDpZoneOnOff, ReadNumber("alarm_zone_on_off"));
}

// ---- SD card

void handle_DP_SD_STATUS_ONLY_GET(const ObjDp*) { IPC_APP_report_value(kDpSdStatus, CheckSDCardMount()); }

// Text of total, used and free space in kB joined by bars, e.g. "1000|200|800"; 48 bytes hold
// three ten-digit numbers and two bars.
std::string SdStorageText() {
  SdSpace space;
  Orvi_RefreshSdSpace(&space);
  printf("curr sd total:%u used:%u empty:%u\r\n", space.total_kb, space.used_kb, space.free_kb);
  char text[48];
  snprintf(text, sizeof(text), "%u|%u|%u", space.total_kb, space.used_kb, space.free_kb);
  return text;
}

void handle_DP_SD_STORAGE_ONLY_GET(const ObjDp*) { IPC_APP_report_string(109, SdStorageText().c_str()); }

// The record mode is kept under orvi_sd_record_mode and answered as a decimal enum text.
void handle_DP_SD_RECORD_MODE(const ObjDp* obj) {
  if (obj != nullptr) {
    if (!IsType(obj, kTypeEnum)) return;
    if (obj->value.dp_enum > 2) {
      printf("Err:record mode %u refused\r\n", obj->value.dp_enum);
      return;
    }
    int value = static_cast<int>(obj->value.dp_enum);
    printf("set sd_record_mode:%d\r\n", value);
    // All-time (1) for the SDK's card storage and the device's recorder
    // alike; the storage answers -1 while it is not set up, which changes
    // nothing here.
    if (WriteNumber("orvi_sd_record_mode", value) == 0) {
      // Mode 1 means all-time writing; 0 and 2 both mean event writing, for the SDK storage and
      // the device flag alike.
      orvi_ipc_ss_set_write_mode(value == 1 ? SS_WRITE_ALL_TIME : SS_WRITE_EVENT);
      SetDeviceFlagBit(kDeviceFlagRecordMode, value == 1 ? 1 : 0);
    }
  }
  IPC_APP_report_enum(151, std::to_string(ReadNumber("orvi_sd_record_mode")).c_str());
}

void handle_DP_SD_UMOUNT(const ObjDp* obj) {
  // Only a command is answered, always with 1; no unmount is run here.
  if (obj == nullptr) return;
  printf("unmount result:%d\r\n", 1);
  IPC_APP_report_bool(112, 1);
}

// Runs through Plat_Exec and logs only the first line of output; without a newline find gives npos
// and the whole output is logged. Returns Plat_Exec's status.
int Run(std::initializer_list<std::string> argv) {
  std::string output;
  int status = Plat_Exec(std::vector<std::string>(argv), &output);
  size_t end = output.find('\n');
  if (!output.empty()) printf("%s\r\n", output.substr(0, end).c_str());
  return status;
}

// Playback and MP4 recording stop first so nothing holds the card. A negative umount status skips
// mkfs; either failure is only logged and the mount is still tried.
void FormatCard() {
  printf("sd format begin\r\n");
  StopPlayback();
  if (IsMP4Recording()) MP4RecordStop();
  std::string device = GetSDCardDevicePath();
  if (Run({"umount", device}) < 0 || Run({"mkfs.vfat", device}) != 0) printf("format_sd_card failed\r\n");
  // The mount point is made before mounting; an existing directory only makes mkdir fail.
  mkdir(Plat_Path("/mnt/sdcard").c_str(), 0777);
  Run({"mount", "-t", "auto", device, "/mnt/sdcard"});
  printf("sd format end\r\n");
}

// The app is told 0, 10, 30, 80 and 100 percent with one-second pauses; each step also keeps the
// value for the status query.
void* thread_sd_format(void*) {
  SetThreadName("sd_format");
  IPC_APP_report_format_progress(0);
  SleepMs(1000);
  IPC_APP_report_format_progress(10);
  // Nothing of the SDK's may write to or read from the card while it is made
  // anew: its storage stops and its playbacks end.
  orvi_ipc_ss_set_write_mode(SS_WRITE_NONE);
  orvi_ipc_ss_pb_stop_all();
  SleepMs(1000);
  IPC_APP_report_format_progress(30);
  SleepMs(1000);
  FormatCard();
  IPC_APP_report_format_progress(80);
  // Writing resumes in all-time mode whatever orvi_sd_record_mode holds.
  orvi_ipc_ss_set_write_mode(SS_WRITE_ALL_TIME);
  SleepMs(1000);
  IPC_APP_report_string(109, SdStorageText().c_str());
  sync();
  IPC_APP_report_format_progress(100);
  // Cleared only after 100 was reported; until then a new format request is refused.
  Orvi_GetAppState()->sd_formatting = 0;
  return nullptr;
}

void handle_DP_SD_FORMAT(const ObjDp* obj) {
  if (obj == nullptr) return;
  // One format at a time.
  if (Orvi_GetAppState()->sd_formatting.exchange(1) != 0) {
    printf("Err:sd format already running, request refused\r\n");
    return;
  }
  // A thread that did not start clears the flag so a later request can try again, and nothing is
  // reported.
  if (CreateDetachedThread(thread_sd_format, nullptr, "thread_sd_format") != 0) {
    Orvi_GetAppState()->sd_formatting = 0;
    printf("Err:sd format thread not started\r\n");
    return;
  }
  // Answered once the thread runs, before the format ends; the progress data point follows it.
  IPC_APP_report_bool(111, 1);
}

void handle_DP_SD_FORMAT_STATUS_ONLY_GET(const ObjDp*) {
  // Reports the last percentage kept, 0 before any format.
  IPC_APP_report_value(kDpFormatProgress, format_progress.load());
}

// ---- PTZ, tracking, patrol: this door has no motor; values are checked and echoed.

bool EnumIn(const ObjDp* obj, uint32_t max) {
  // Accepts an enum of 0..max; obj must not be null.
  if (!IsType(obj, kTypeEnum)) return false;
  if (obj->value.dp_enum > max) {
    printf("Err:dp %d value %u refused\r\n", obj->dpid, obj->value.dp_enum);
    return false;
  }
  return true;
}

void handle_DP_PTZ_CONTROL(const ObjDp* obj) {
  // Enum 0..6 is reported as "1".."7" and 7 as "0"; e.g. 2 gives "3". EnumIn caps the index at 7.
  static const char kMapped[8] = {'1', '2', '3', '4', '5', '6', '7', '0'};
  if (obj == nullptr || !EnumIn(obj, 7)) return;
  char digit[2] = {kMapped[obj->value.dp_enum], '\0'};
  printf("ptz start move:%s\r\n", digit);
  IPC_APP_report_enum(119, digit);
}

void handle_DP_PTZ_STOP(const ObjDp* obj) {
  if (obj == nullptr) return;
  printf("ptz stop move\r\n");
  IPC_APP_report_bool(116, 1);
}

void handle_DP_PTZ_CHECK(const ObjDp* obj) {
  if (obj == nullptr) return;
  printf("ptz check\r\n");
  IPC_APP_report_bool(132, 1);
}

// A query gives -1 from ParseBool, so these data points answer only commands.
void EchoBool(const ObjDp* obj, uint8_t dp, const char* format) {
  int value = ParseBool(obj);
  if (value < 0) return;
  printf(format, value);
  printf("\r\n");
  IPC_APP_report_bool(dp, value);
}

// Enums are limited to 0..9, so the echo is always one digit.
void EchoDigit(const ObjDp* obj, uint8_t dp, const char* format) {
  if (obj == nullptr || !EnumIn(obj, 9)) return;
  printf(format, obj->value.dp_enum);
  printf("\r\n");
  IPC_APP_report_enum(dp, std::to_string(obj->value.dp_enum).c_str());
}

void handle_DP_MOTION_TRACKING(const ObjDp* obj) { EchoBool(obj, 161, "track_enable %d"); }
void handle_DP_PATROL_MODE(const ObjDp* obj) { EchoDigit(obj, 175, "patrol_mode %u"); }
void handle_DP_PATROL_SWITCH(const ObjDp* obj) { EchoBool(obj, 174, "patrol_switch %d"); }
void handle_DP_PATROL_TMODE(const ObjDp* obj) { EchoDigit(obj, 176, "patrol_tmode %u"); }
// Logged only; nothing is reported.
void handle_DP_PATROL_TIME(const ObjDp* obj) {
  if (obj != nullptr && IsType(obj, kTypeString) && obj->value.dp_str != nullptr) {
    printf("---%s---\r\n", MaskSecrets(obj->value.dp_str).c_str());
  }
}
// The state is always reported as "0".
void handle_DP_PATROL_STATE(const ObjDp*) {
  printf("---get_patrol_state:%d\r\n", 0);
  IPC_APP_report_enum(179, "0");
}
void handle_DP_PATROL_PRESET(const ObjDp*) {}
void handle_DP_BIND_MOVE(const ObjDp* obj) { EchoDigit(obj, 190, "IPC_APP_set_bind_move:%u"); }
void handle_DP_BIND_POS(const ObjDp* obj) { EchoDigit(obj, 199, "IPC_APP_set_bind_pos:%u"); }

// ---- fixed answers

void handle_DP_DOOR_BELL(const ObjDp*) {
  // Always answered with "-1".
  printf("error! door bell can only trigged by IPC side.\r\n");
  IPC_APP_report_string(136, "-1");
}
void handle_DP_RESERVED(const ObjDp*) { printf("error! not implememt yet.\r\n"); }
// Fixed answers: 80 percent and power mode "1", whatever the device holds.
void handle_DP_BATTERY(const ObjDp*) {
  printf("current battery percent:%d\r\n", 80);
  IPC_APP_report_value(145, 80);
}
void handle_DP_POWER_MODE(const ObjDp*) {
  printf("current power mode:%s\r\n", "1");
  IPC_APP_report_enum(146, "1");
}
// Echoes any integer; a query or another type gets no report.
void handle_DP_VALUE_ECHO(const ObjDp* obj) {
  if (obj == nullptr || !IsType(obj, kTypeValue)) return;
  IPC_APP_report_value(147, obj->value.dp_value);
}

// ---- locks

void DoorUnlock() {
  // Opens for the configured unlock time, tells the monitor when the station has one ring button,
  // and logs the cloud unlock; nothing reports failure.
  UnlockHandle(GetCustomerConfig()->unlock_time);
  if (GetStaticConfig()->ring_button_count == 1) SendLock1UnlockToMonitor(0);
  Per_UnlockNotify(-1);
  WriteOperationLog(nullptr, kOperationMethodCloud, 0);
}

// Runs on the system timer. The pending bits are taken and cleared under the lock and the reports
// go out after it is released; a gate opened meanwhile sets a fresh bit.
void GateReportOff(uint32_t, void*) {
  uint32_t pending;
  {
    std::lock_guard<std::mutex> guard(gate_lock);
    pending = gate_pending;
    gate_pending = 0;
  }
  if (pending & 1u) IPC_APP_report_bool(232, 0);
  if (pending & 2u) IPC_APP_report_bool(236, 0);
}

void GateUnlock(uint8_t dp) {
  // 1 means the gate opened; anything else is treated as no gate relay.
  int opened = GateUnlockHandle(GetCustomerConfig()->gate_time);
  if (GetStaticConfig()->ring_button_count == 1) SendLock2UnlockToMonitor(0);
  // Only an opened gate is reported open (no gate relay: nothing to claim).
  if (opened == 1) {
    IPC_APP_report_bool(dp, 1);
    std::lock_guard<std::mutex> guard(gate_lock);
    // The timer is added on the first opening only; when adding fails the flag stays false and the
    // next opening tries again, while the pending bit is set either way.
    if (!gate_timer_added && sys_add_timer(GateReportOff, nullptr, &gate_timer_id) == 0) gate_timer_added = true;
    gate_pending |= dp == 232 ? 1u : 2u;
    // A timer not added or not started is only logged; the pending 0 is sent by a later timer run.
    if (!gate_timer_added || sys_start_timer(gate_timer_id, 1000, 0) != 0) printf("Err:gate report timer\r\n");
  } else {
    printf("Err:gate not opened (no gate relay enabled)\r\n");
  }
  // Logged whether or not the gate opened.
  WriteOperationLog(nullptr, kOperationMethodCloud, 1);
}

void handle_DP_LOCK(const ObjDp* obj) {
  if (obj == nullptr) return;
  DoorUnlock();
  // Always reports 1: DoorUnlock gives no result to check.
  IPC_APP_report_bool(kDpLock, 1);
  printf("DP LOCK %d.\r\n", obj->value.dp_value);
}

void handle_DP_GATE_LOCK(const ObjDp* obj) {
  if (obj == nullptr) return;
  GateUnlock(232);
  printf("DP GATE_LOCK %d.\r\n", obj->value.dp_value);
}

void handle_DP_DOOR_UNLOCK(const ObjDp* obj) {
  if (obj == nullptr) return;
  DoorUnlock();
  // The received value goes back as it came, in its own type.
  int32_t value = obj->value.dp_value;
  if (obj->type == kTypeBool || obj->type == kTypeValue) Report(kDpDoorUnlock, obj->type, &value);
  printf("DP handle_DP_DOOR_UNLOCK %d.\r\n", value);
}

// The stored volume; an unset one reads as the default 100.
int StoredVolume() {
  // Example: after a write of 0, ReadNumber gives 0 and the query reports 100.
  int stored = ReadNumber("VolPresent");
  return stored == 0 ? 100 : stored;
}

void handle_DP_DEVICE_VOLUME(const ObjDp* obj) {
  if (obj == nullptr) {
    // A query writes nothing.
    IPC_APP_report_value(160, StoredVolume());
    return;
  }
  if (!IsType(obj, kTypeValue)) return;
  int value = obj->value.dp_value;
  // Range 0..100; e.g. 101 returns with no report.
  if (value < 0 || value > 100) {
    printf("Err:volume %d refused\r\n", value);
    return;
  }
  printf("set VolPresent:%d\r\n", value);
  // When the flash refuses the value, what is stored is reported instead.
  if (WriteNumber("VolPresent", value) != 0) value = StoredVolume();
  IPC_APP_report_value(160, value);
  printf("DP handle_DP_DOOR_DEVICE_VOLUME %d.\r\n", value);
}

void handle_DP_ACCESSORY_LOCK1(const ObjDp* obj) {
  if (obj == nullptr) return;
  DoorUnlock();
  IPC_APP_report_bool(235, 1);
  printf("DP ACCESSORY_LOCK1 %d.\r\n", obj->value.dp_value);
}

void handle_DP_ACCESSORY_LOCK2(const ObjDp* obj) {
  if (obj == nullptr) return;
  GateUnlock(236);
  printf("DP ACCESSORY_LOCK2 %d.\r\n", obj->value.dp_value);
}

// One row per data point id; the table holds the only routing from ids to handlers.
struct DpHandlerEntry {
  uint32_t dp_id;
  void (*handler)(const ObjDp* obj);
};

// Ids are below 256, so the uint8_t cast in FindRow keeps each one; ids 139 to 143 share one
// handler, and the row count is checked by the static_assert below.
const DpHandlerEntry kHandlers[] = {
    {105, handle_DP_SLEEP_MODE},
    {101, handle_DP_LIGHT},
    {103, handle_DP_FLIP},
    {104, handle_DP_WATERMARK},
    {107, handle_DP_WDR},
    {108, handle_DP_NIGHT_MODE},
    {134, handle_DP_ALARM_FUNCTION},
    {106, handle_DP_ALARM_SENSITIVITY},
    {168, handle_DP_ALARM_ZONE_ENABLE},
    {169, handle_DP_ALARM_ZONE_DRAW_CLOUD},
    {110, handle_DP_SD_STATUS_ONLY_GET},
    {109, handle_DP_SD_STORAGE_ONLY_GET},
    {150, handle_DP_SD_RECORD_ENABLE},
    {151, handle_DP_SD_RECORD_MODE},
    {112, handle_DP_SD_UMOUNT},
    {111, handle_DP_SD_FORMAT},
    {117, handle_DP_SD_FORMAT_STATUS_ONLY_GET},
    {119, handle_DP_PTZ_CONTROL},
    {116, handle_DP_PTZ_STOP},
    {132, handle_DP_PTZ_CHECK},
    {161, handle_DP_MOTION_TRACKING},
    {170, handle_DP_HUMAN_FILTER},
    {175, handle_DP_PATROL_MODE},
    {174, handle_DP_PATROL_SWITCH},
    {176, handle_DP_PATROL_TMODE},
    {177, handle_DP_PATROL_TIME},
    {179, handle_DP_PATROL_STATE},
    {178, handle_DP_PATROL_PRESET},
    {190, handle_DP_BIND_MOVE},
    {199, handle_DP_BIND_POS},
    {136, handle_DP_DOOR_BELL},
    {138, handle_DP_BLUB_SWITCH},
    {139, handle_DP_RESERVED},
    {140, handle_DP_RESERVED},
    {141, handle_DP_RESERVED},
    {142, handle_DP_RESERVED},
    {143, handle_DP_RESERVED},
    {145, handle_DP_BATTERY},
    {146, handle_DP_POWER_MODE},
    {147, handle_DP_VALUE_ECHO},
    {148, handle_DP_LOCK},
    {232, handle_DP_GATE_LOCK},
    {242, handle_DP_DOOR_UNLOCK},
    {160, handle_DP_DEVICE_VOLUME},
    {235, handle_DP_ACCESSORY_LOCK1},
    {236, handle_DP_ACCESSORY_LOCK2},
};

// Linear scan, first matching row; nullptr for an unknown id, which the dispatchers skip silently.
const DpHandlerEntry* FindRow(uint8_t dp) {
  for (const DpHandlerEntry& row : kHandlers) {
    if (static_cast<uint8_t>(row.dp_id) == dp) return &row;
  }
  return nullptr;
}

// An integral JSON number within 0..100, else -1.
int PercentOf(const cJSON* item) {
  // Refuses non-numbers, NaN and infinities, fractions such as 12.5, and values below 0 or above
  // 100; 50.0 gives 50.
  if (!cJSON_IsNumber(item)) return -1;
  double d = item->valuedouble;
  if (!std::isfinite(d) || std::floor(d) != d || d < 0 || d > 100) return -1;
  return static_cast<int>(d);
}

}  // namespace

// Adding or removing a row needs this count changed with it.
static_assert(sizeof(kHandlers) / sizeof(kHandlers[0]) == 46, "the handler table has 46 rows");

// Each data point of a command goes to its handler in the order sent; the handler gets a pointer
// into cmd that is used only during the call.
void IPC_APP_dp_cmd_dispatch(const DpCmdObjs* cmd) {
  if (cmd == nullptr) return;
  for (uint32_t i = 0; i < cmd->dps_cnt; ++i) {
    const DpHandlerEntry* row = FindRow(cmd->dps[i].dpid);
    if (row != nullptr) row->handler(&cmd->dps[i]);
  }
}

// A query calls the handler with null: setting handlers report their stored value, while
// command-only ones such as the locks, the format and the echoes return without a report.
void IPC_APP_dp_query_dispatch(const DpQueryObjs* query) {
  if (query == nullptr) return;
  for (uint32_t i = 0; i < query->cnt; ++i) {
    const DpHandlerEntry* row = FindRow(query->dpid[i]);
    if (row != nullptr) row->handler(nullptr);
  }
}

// The value is widened into an int32 word whose address is valid until Report returns.
void IPC_APP_report_bool(uint8_t dp, int value) {
  int32_t word = value;
  Report(dp, kTypeBool, &word);
}

void IPC_APP_report_value(uint8_t dp, int value) {
  int32_t word = value;
  Report(dp, kTypeValue, &word);
}

void IPC_APP_report_string(uint8_t dp, const char* text) { Report(dp, kTypeString, text); }
void IPC_APP_report_enum(uint8_t dp, const char* text) { Report(dp, kTypeEnum, text); }

// Also sets the device's record-mode flag, 1 only for mode 1, so the recorder follows the stored
// mode from start-up.
int IPC_APP_get_sd_record_mode() {
  int value = ReadNumber("orvi_sd_record_mode");
  SetDeviceFlagBit(kDeviceFlagRecordMode, value == 1 ? 1 : 0);
  printf("\r\ncurr sd_record_mode:%d\r\n", value);
  return value;
}

// Only a single digit 0..2 is applied; "2" sets night vision 2, while "7" or "12" is logged, not
// applied, and still returned. Empty when nothing is stored.
std::string IPC_APP_get_night_mode() {
  std::string stored = ReadText("orvi_night_mode", 4);
  if (stored.size() == 1 && stored[0] >= '0' && stored[0] <= '2') {
    int mode = stored[0] - '0';
    GetCustomerConfig()->night_vision = static_cast<uint8_t>(mode);
    SetNightVisionMode(mode);
  } else if (!stored.empty()) {
    printf("Err:stored night mode %s refused\r\n", stored.c_str());
  }
  return stored;
}

// Run by the cloud application thread before it waits for MQTT, so these settings take effect
// while the door is still offline.
void Orvi_LoadDataPointSettings() {
  Orvi_LoadAlarmSettings();
  IPC_APP_get_night_mode();
  IPC_APP_get_sd_record_mode();
}

void IPC_APP_report_format_progress(int percent) {
  // Kept even when the report is dropped while offline.
  format_progress = percent;
  IPC_APP_report_value(kDpFormatProgress, percent);
}

// 1 for "num" 0, or for "num" 1 with region0 inside the picture; 0 for text that does not parse to
// an object and for any other "num". Example: x 60 with xlen 50 gives 110 and is refused; x 0 with
// xlen 100 fits.
int Orvi_IsZoneInPicture(const char* json) {
  // A null text is parsed as empty text, which gives no object and so 0.
  cJSON* root = cJSON_Parse(json != nullptr ? json : "");
  if (!cJSON_IsObject(root)) {
    printf("%s %d step error %s\r\n", __func__, __LINE__, cJSON_GetErrorPtr() != nullptr ? "parse" : "");
    cJSON_Delete(root);
    return 0;
  }
  const cJSON* num = cJSON_GetObjectItemCaseSensitive(root, "num");
  int ok = 0;
  if (!cJSON_IsNumber(num)) {
    printf("%s %d step error\r\n", __func__, __LINE__);
  } else if (num->valuedouble != 0 && num->valuedouble != 1) {
    printf("#####error zone num too big[%d]\r\n", num->valueint);
  } else if (num->valuedouble == 0) {
    ok = 1;
  } else {
    const cJSON* region = cJSON_GetObjectItemCaseSensitive(root, "region0");
    // The items are read before region is checked; with no region0 the lookups give null and
    // PercentOf gives -1.
    int x = PercentOf(cJSON_GetObjectItemCaseSensitive(region, "x"));
    int y = PercentOf(cJSON_GetObjectItemCaseSensitive(region, "y"));
    int w = PercentOf(cJSON_GetObjectItemCaseSensitive(region, "xlen"));
    int h = PercentOf(cJSON_GetObjectItemCaseSensitive(region, "ylen"));
    if (!cJSON_IsObject(region)) {
      printf("#####[%s][%d]error\r\n", __func__, __LINE__);
    } else if (x < 0 || y < 0 || w < 0 || h < 0 || x + w > 100 || y + h > 100) {
      printf("#####[%s][%d]zone outside the picture [%d,%d,%d,%d]\r\n", __func__, __LINE__, x, y, w, h);
    } else {
      printf("#####[%s][%d][%d,%d,%d,%d]\r\n", __func__, __LINE__, x, y, w, h);
      ok = 1;
    }
  }
  cJSON_Delete(root);
  return ok;
}

// The timer is stopped but stays added; the pending bits, the progress and the tap are cleared,
// and sd_formatting is not touched.
void Orvi_DataPointsResetForTest() {
  std::lock_guard<std::mutex> guard(gate_lock);
  gate_pending = 0;
  if (gate_timer_added) sys_stop_timer(gate_timer_id);
  format_progress = 0;
  report_tap = nullptr;
}

// With a tap set, Report hands it every report made while MQTT is online, and the SDK gets none.
void Orvi_SetDpReportTapForTest(OrviDpReportTap tap) { report_tap = tap; }
