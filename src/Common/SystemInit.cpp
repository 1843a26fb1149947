// User and device settings: defaults table, INI load and save, start-up load.
#include "SystemInit.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <unistd.h>

#include "AdvanceSetting.h"
#include "ConfigFileParse.h"
#include "CustomerConfig.h"
#include "DebugLog.h"
#include "DeviceBind.h"
#include "DeviceConfig.h"
#include "FileUtil.h"
#include "Global.h"
#include "MonitorList.h"
#include "WebProc.h"
#include "unicomsemi/UnicomPlcConfig.h"
#include "Peripheral/Peripheral.h"
#include "platform/Paths.h"
#include "DeviceManage.h"
#include "SecretText.h"

namespace {
// If this file exists, LoadDeviceSetting removes it and restores factory settings instead of
// loading.
constexpr const char* kRestoreFlagFile = "/DeviceInfo/restore";
constexpr const char* kBaseVersion = "1.1.23";
// The size limit handed to ReadFileLimited for both settings files.
constexpr size_t kMaxSettingFile = 64 * 1024;
// Customer id for which SetUserSettingDefaults replaces the NTP server and the timezone defaults.
constexpr int kCustomerWithOwnTime = 5;

// The live records, handed out by pointer from GetUserSetting and GetDeviceSetting. EnsureDefaults
// fills them before their first use.
UserSetting user_setting;
DeviceSetting device_setting;
// The records take their defaults at the first use, on whichever thread
// comes first: once.
std::once_flag defaults_set;
// Settings that threads other than the settings' writers read all the time,
// while the listener and web threads change the record: the public streams'
// switch (the media threads, every frame) and the date format (the time
// stamp, every second). Copies of the record's bytes, taken whenever the
// record is set up, loaded, stored or put back (PublishSettings); the switch
// is also set with its byte by SetPublicRtspEnabled.
std::atomic<uint8_t> public_rtsp_enabled{1};
std::atomic<uint8_t> date_format{0};

// Must follow every change of the whole record, so that the atomic copies never lag behind the
// bytes they mirror.
void PublishSettings(const UserSetting& setting) {
  public_rtsp_enabled = setting.PublicRTSPEn;
  date_format = setting.DateFormat;
}
// Empty until BuildFwVersion formats it; after that it holds the full version text.
char fw_version[64];

// The width of a numeric field in UserSetting, or a NUL-terminated text buffer.
enum class Kind { kByte, kWord, kLong, kText };

// One key of UserSetting.conf, in file order, with its default.
struct UserKey {
  const char* section;
  const char* key;
  Kind kind;
  // Byte offset of the field inside UserSetting. StoreNumber, FetchNumber and TextField reach the
  // field through it.
  size_t offset;
  size_t size;  // text buffer size
  // The largest number ParseNumber accepts. Every numeric entry's max fits its kind's width, so
  // StoreNumber's cast never truncates.
  unsigned long max;
  unsigned long number;  // default of a number
  const char* text;      // default of a text
};

// The field's own name becomes the INI key, so renaming a UserSetting field also renames its key
// in the file and old files lose that value.
#define NUMBER_KEY(section, field, kind, max, value) \
  {section, #field, kind, offsetof(UserSetting, field), 0, max, value, nullptr}
#define TEXT_KEY(section, field, value) \
  {section, #field, Kind::kText, offsetof(UserSetting, field), sizeof(UserSetting::field), 0, 0, value}
constexpr size_t kUriBytes = sizeof(SipIntercomEntry::Account[0]);
// n is 1-based in the section name "SIPAccount<n>" and 0-based in the array index; each account
// gives one number key and four URI text keys.
#define ACCOUNT_KEYS(n)                                                                                        \
  {"SIPAccount" #n, "ApartmentNum", Kind::kLong, offsetof(UserSetting, SIPAccount[n - 1].ApartmentNum), 0,       \
   0xFFFFFFFFul, 0, nullptr},                                                                                  \
      {"SIPAccount" #n, "Account1", Kind::kText, offsetof(UserSetting, SIPAccount[n - 1].Account[0]), kUriBytes, 0, 0, ""}, \
      {"SIPAccount" #n, "Account2", Kind::kText, offsetof(UserSetting, SIPAccount[n - 1].Account[1]), kUriBytes, 0, 0, ""}, \
      {"SIPAccount" #n, "Account3", Kind::kText, offsetof(UserSetting, SIPAccount[n - 1].Account[2]), kUriBytes, 0, 0, ""}, \
      {"SIPAccount" #n, "Account4", Kind::kText, offsetof(UserSetting, SIPAccount[n - 1].Account[3]), kUriBytes, 0, 0, ""}

// SaveUserSetting writes a section header each time the section differs from the previous entry's,
// so the keys of one section must stay adjacent in this table.
const UserKey kUserKeys[] = {
    NUMBER_KEY("UserSetting", DoorRingEn, Kind::kByte, 1, 1),
    NUMBER_KEY("UserSetting", PublicRTSPEn, Kind::kByte, 1, 1),
    TEXT_KEY("UserSetting", PublicRTSPUsername, "admin"),
    TEXT_KEY("UserSetting", PublicRTSPPassword, "pilot527"),
    NUMBER_KEY("SIP", SIPEn, Kind::kByte, 1, 0),
    TEXT_KEY("SIP", SIPDisplayName, ""),
    TEXT_KEY("SIP", SIPRegisterName, ""),
    TEXT_KEY("SIP", SIPUsername, ""),
    TEXT_KEY("SIP", SIPPassword, ""),
    TEXT_KEY("SIP", SIPServer, ""),
    NUMBER_KEY("SIP", SIPServerPort, Kind::kWord, 65535, 5060),
    TEXT_KEY("SIP", SIPOutboundServer, ""),
    NUMBER_KEY("SIP", SIPOutboundServerPort, Kind::kWord, 65535, 5060),
    NUMBER_KEY("SIP", SIPTransportProtocol, Kind::kByte, 255, 0),
    NUMBER_KEY("SIP", SIPDTMFLockEn, Kind::kByte, 1, 1),
    NUMBER_KEY("SIP", SIPDTMFGateEn, Kind::kByte, 1, 1),
    TEXT_KEY("SIP", SIPDTMFLock, "#"),
    TEXT_KEY("SIP", SIPDTMFGate, "*"),
    NUMBER_KEY("SIP", SIPIntercomDuration, Kind::kByte, 255, 0),
    NUMBER_KEY("SIP", SIPAutoAnswer, Kind::kByte, 255, 1),
    NUMBER_KEY("SIP", SIPAutoAnswerDelay, Kind::kByte, 255, 0),
    NUMBER_KEY("SIP", SIPPushToHangup, Kind::kByte, 255, 0),
    ACCOUNT_KEYS(1),
    ACCOUNT_KEYS(2),
    ACCOUNT_KEYS(3),
    ACCOUNT_KEYS(4),
    NUMBER_KEY("Time", DateFormat, Kind::kByte, 2, 0),
    NUMBER_KEY("Time", SetTimeMode, Kind::kByte, 255, 1),
    TEXT_KEY("Time", NTPServer, "pool.ntp.org"),
    NUMBER_KEY("Time", NTPServerPort, Kind::kWord, 65535, 123),
    NUMBER_KEY("Time", NTPUpdateCycle, Kind::kWord, 65535, 60),
    NUMBER_KEY("Time", Timezone, Kind::kByte, 33, 0),
    // The per-button RTSP streams' password, a setting of its own section.
    TEXT_KEY("RTSP", PrivateRTSPPassword, kDefaultPrivateRtspPassword),
    NUMBER_KEY("RTSP", RTSPMaxConnections, Kind::kWord, 1000, kDefaultRtspMaxConnections),
};

// Customer 5 keeps its own time defaults.
constexpr const char* kCustomerNtpServer = "europe.pool.ntp.org";
constexpr uint8_t kCustomerTimezone = 16;

// The first character must be a digit, so signs and spaces are rejected before strtoull can wrap
// "-1" to a huge value. For example, " 7 " with max 9 gives 7, while "12", "5x" and "" are
// rejected.
bool ParseNumber(const std::string& raw, unsigned long max, unsigned long* out) {
  std::string text = raw;
  a_trim(text.data());
  // The string is cut back to the first NUL after a_trim edits it in place, so empty() and the
  // digit check see the trimmed text.
  text.resize(strlen(text.c_str()));
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long value = strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value > max) return false;
  *out = static_cast<unsigned long>(value);
  return true;
}

// Writes the value with the width of the key's kind; text keys are skipped here.
void StoreNumber(UserSetting* setting, const UserKey& key, unsigned long value) {
  char* field = reinterpret_cast<char*>(setting) + key.offset;
  switch (key.kind) {
    case Kind::kByte: *reinterpret_cast<uint8_t*>(field) = static_cast<uint8_t>(value); break;
    case Kind::kWord: *reinterpret_cast<uint16_t*>(field) = static_cast<uint16_t>(value); break;
    case Kind::kLong: *reinterpret_cast<uint32_t*>(field) = static_cast<uint32_t>(value); break;
    case Kind::kText: break;
  }
}

// Reads with the same widths StoreNumber writes; a text key yields 0.
unsigned long FetchNumber(const UserSetting* setting, const UserKey& key) {
  const char* field = reinterpret_cast<const char*>(setting) + key.offset;
  switch (key.kind) {
    case Kind::kByte: return *reinterpret_cast<const uint8_t*>(field);
    case Kind::kWord: return *reinterpret_cast<const uint16_t*>(field);
    case Kind::kLong: return *reinterpret_cast<const uint32_t*>(field);
    case Kind::kText: break;
  }
  return 0;
}

char* TextField(UserSetting* setting, const UserKey& key) { return reinterpret_cast<char*>(setting) + key.offset; }

// call_once makes the first caller on any thread set both records and publish them. Every public
// accessor calls this first.
void EnsureDefaults() {
  std::call_once(defaults_set, [] {
    SetUserSettingDefaults(&user_setting);
    SetDeviceSettingDefaults(&device_setting);
    PublishSettings(user_setting);
  });
}

// Holds the same six keys that LoadDoorStationPara reads back.
std::string DeviceSettingText(const DeviceSetting* setting) {
  std::string text;
  IniAddSection(&text, "DeviceSetting");
  IniAddNumber(&text, "Brightness", setting->Brightness);
  IniAddNumber(&text, "Contrast", setting->Contrast);
  IniAddNumber(&text, "Saturation", setting->Saturation);
  IniAddNumber(&text, "DoorVol", setting->DoorVol);
  IniAddNumber(&text, "RingbellDur", setting->RingbellDur);
  IniAddNumber(&text, "DoorSnrType", setting->DoorSnrType);
  return text;
}

// Each settings file is written from the record as it is at that moment to
// the rename that stores it in one step: two threads that save (the web,
// a monitor, the NTP thread) never store an older record after a newer one,
// which would lose a setting at the next start.
std::mutex user_file_lock;
std::mutex device_file_lock;

int WriteDeviceSettingFile() {
  std::lock_guard<std::mutex> guard(device_file_lock);
  return WriteFileAtomic(kDeviceSettingFile, DeviceSettingText(&device_setting));
}

// One DeviceSetting.conf number: kept at its default when missing or out of range.
void ReadDeviceNumber(const std::string& text, const char* key, unsigned long max, unsigned long* value) {
  std::string raw;
  // A missing key returns early and leaves *value as it was, which is the default loaded just
  // before.
  if (IniFindValue(text, "DeviceSetting", key, &raw) < 0) return;
  LOG_DEBUG("ReadString = %s", MaskedValue(key, raw.c_str()));
  unsigned long parsed;
  if (!ParseNumber(raw, max, &parsed)) {
    LOG_WARN("%s=%s is no valid value, kept %lu", key, MaskedValue(key, raw.c_str()), *value);
    return;
  }
  *value = parsed;
  LOG_DEBUG("ReadString = %lu", parsed);
}

// The text counts as built once it contains kBaseVersion; otherwise it is formatted again.
void BuildFwVersion() {
  if (strstr(fw_version, kBaseVersion) != nullptr) return;
  FormatFwVersion(fw_version, sizeof(fw_version));
}
}  // namespace

void FormatFwVersion(char* output, size_t size) {
  const StaticConfig* config = GetStaticConfig();
  const char* suffix = Per_GetVersionSuffix();
  const char* model = IsKModel() ? "K" : "";
  // With a customer id the id is appended with three digits. For example, customer 5 on a K model
  // gives "K" + base + suffix + ".005".
  if (config->customer_id != 0) {
    snprintf(output, size, "%s%s%s.%03d%s", model, kBaseVersion, suffix, config->customer_id, "");
  } else {
    snprintf(output, size, "%s%s%s%s", model, kBaseVersion, suffix, "");
  }
}

void SetUserSettingDefaults(UserSetting* setting) {
  // Zeroing first leaves every field missing from kUserKeys, such as RtcPresent, at 0.
  memset(setting, 0, sizeof(*setting));
  for (const UserKey& key : kUserKeys) {
    if (key.kind == Kind::kText) {
      snprintf(TextField(setting, key), key.size, "%s", key.text);
    } else {
      StoreNumber(setting, key, key.number);
    }
  }
  if (GetStaticConfig()->customer_id == kCustomerWithOwnTime) {
    snprintf(setting->NTPServer, sizeof(setting->NTPServer), "%s", kCustomerNtpServer);
    setting->Timezone = kCustomerTimezone;
  }
}

void SetDeviceSettingDefaults(DeviceSetting* setting) {
  setting->Brightness = 5;
  setting->Contrast = 5;
  setting->Saturation = 5;
  setting->DoorVol = 7;
  // Boards without a ring bell default to a duration of 0.
  setting->RingbellDur = Per_IsRingBellPresent() ? 1000 : 0;
  setting->DoorSnrType = 0;
}

UserSetting* GetUserSetting() {
  EnsureDefaults();
  return &user_setting;
}

DeviceSetting* GetDeviceSetting() {
  EnsureDefaults();
  return &device_setting;
}

int LoadDoorStationPara() {
  EnsureDefaults();
  // Defaults are set again on every load, so a key missing from the file falls back to its default
  // and not to the previous value.
  SetDeviceSettingDefaults(&device_setting);
  std::string text;
  // A missing or unreadable file is rewritten with the defaults and reported as -1.
  if (ReadFileLimited(kDeviceSettingFile, kMaxSettingFile, &text) != 0) {
    LOG_WARN("%s missing, writing the defaults", kDeviceSettingFile);
    WriteDeviceSettingFile();
    return -1;
  }
  unsigned long value = device_setting.Brightness;
  ReadDeviceNumber(text, "Brightness", 9, &value);
  device_setting.Brightness = static_cast<uint8_t>(value);
  value = device_setting.Contrast;
  ReadDeviceNumber(text, "Contrast", 9, &value);
  device_setting.Contrast = static_cast<uint8_t>(value);
  value = device_setting.Saturation;
  ReadDeviceNumber(text, "Saturation", 9, &value);
  device_setting.Saturation = static_cast<uint8_t>(value);
  value = device_setting.DoorVol;
  ReadDeviceNumber(text, "DoorVol", 9, &value);
  device_setting.DoorVol = static_cast<uint8_t>(value);
  // Boards without the output keep 0 whatever the file says.
  if (Per_IsRingBellPresent()) {
    value = device_setting.RingbellDur;
    ReadDeviceNumber(text, "RingbellDur", 0xFFFFFFFFul, &value);
    device_setting.RingbellDur = static_cast<uint32_t>(value);
  } else {
    device_setting.RingbellDur = 0;
  }
  // DoorSnrType is read only when the door sensor is enabled; otherwise it is forced to 0.
  if (Per_IsDoorSensorEnabled()) {
    value = device_setting.DoorSnrType;
    ReadDeviceNumber(text, "DoorSnrType", 255, &value);
    device_setting.DoorSnrType = static_cast<uint8_t>(value);
  } else {
    device_setting.DoorSnrType = 0;
  }
  LOG_INFO("Brightness=%d Contrast=%d Saturation=%d DoorVol=%d RingbellDur=%u DoorSnrType=%d",
           device_setting.Brightness, device_setting.Contrast, device_setting.Saturation, device_setting.DoorVol,
           device_setting.RingbellDur, device_setting.DoorSnrType);
  return 0;
}

// The result is only that of the device file write. Five values are mirrored into the customer
// config, which is saved only when one of them differed; DoorSnrType is not mirrored.
int SaveDeviceSetting() {
  EnsureDefaults();
  int result = WriteDeviceSettingFile();
  CustomerConfig* customer = GetCustomerConfig();
  bool changed = customer->brightness != device_setting.Brightness ||
                 customer->contrast != device_setting.Contrast ||
                 customer->saturation != device_setting.Saturation || customer->volume != device_setting.DoorVol ||
                 customer->ding_dong_time != device_setting.RingbellDur;
  customer->brightness = device_setting.Brightness;
  customer->contrast = device_setting.Contrast;
  customer->saturation = device_setting.Saturation;
  customer->volume = device_setting.DoorVol;
  customer->ding_dong_time = device_setting.RingbellDur;
  if (changed) SaveCustomerConfig();
  return result;
}

int LoadUserSetting() {
  EnsureDefaults();
  // The record is made whole in a copy and taken at once: it is never
  // cleared to zero halfway while it is in use.
  UserSetting loaded;
  // The copy starts from full defaults, so absent or invalid keys end up at their defaults.
  SetUserSettingDefaults(&loaded);
  // RtcPresent is hardware state, so it is carried over instead of reset.
  loaded.RtcPresent = user_setting.RtcPresent;  // hardware, not a setting
  std::string text;
  if (ReadFileLimited(kUserSettingFile, kMaxSettingFile, &text) != 0) {
    LOG_WARN("%s missing, using the defaults", kUserSettingFile);
    user_setting = loaded;
    PublishSettings(loaded);
    // A missing user file also rewrites the device file, and then stores the defaults as the new
    // user file.
    WriteDeviceSettingFile();
    SaveUserSetting();
    return -1;
  }
  for (const UserKey& key : kUserKeys) {
    std::string raw;
    if (IniFindValue(text, key.section, key.key, &raw) < 0) continue;
    if (key.kind == Kind::kText) {
      // A text longer than its buffer is cut to size - 1 characters.
      snprintf(TextField(&loaded, key), key.size, "%s", raw.c_str());
      continue;
    }
    unsigned long value;
    if (ParseNumber(raw, key.max, &value)) {
      StoreNumber(&loaded, key, value);
    } else {
      LOG_WARN("[%s] %s=%s is no valid value, kept %lu", key.section, key.key, MaskedValue(key.key, raw.c_str()),
               key.number);
    }
  }
  user_setting = loaded;
  PublishSettings(loaded);
  return 0;
}

// The lock is held from building the text to the rename, so saves from different threads land in
// the order the record changed.
int SaveUserSetting() {
  EnsureDefaults();
  std::lock_guard<std::mutex> guard(user_file_lock);
  std::string text;
  const char* section = "";
  for (const UserKey& key : kUserKeys) {
    if (strcmp(section, key.section) != 0) {
      section = key.section;
      IniAddSection(&text, section);
    }
    if (key.kind == Kind::kText) {
      IniAddText(&text, key.key, TextField(&user_setting, key));
    } else {
      IniAddNumber(&text, key.key, FetchNumber(&user_setting, key));
    }
  }
  // Whoever stored the record, its readers' copies follow what it holds.
  PublishSettings(user_setting);
  return WriteFileAtomic(kUserSettingFile, text);
}

// If the save fails, the record returns to before, keeping the current runtime_flags and
// RtcPresent. Republishing also undoes the copies that SaveUserSetting published.
int CommitUserSetting(const UserSetting& before) {
  if (SaveUserSetting() == 0) return 0;
  LOG_ERROR("%s not saved: the change is undone", kUserSettingFile);
  uint8_t runtime_flags = user_setting.runtime_flags;
  uint8_t rtc_present = user_setting.RtcPresent;
  user_setting = before;
  user_setting.runtime_flags = runtime_flags;
  user_setting.RtcPresent = rtc_present;
  PublishSettings(before);
  return -1;
}

// Changes the record's byte and its copy only; it becomes persistent at the next SaveUserSetting.
void SetPublicRtspEnabled(int on) {
  EnsureDefaults();
  user_setting.PublicRTSPEn = on ? 1 : 0;
  public_rtsp_enabled = on ? 1 : 0;
}

int IsPublicRtspEnabled() {
  EnsureDefaults();
  return public_rtsp_enabled.load();
}

uint8_t GetDateFormat() {
  EnsureDefaults();
  return date_format.load();
}

// Empties the text so that the next GetFwVersion or SaveFwVersion formats it again.
void FwVersionResetForTest() { fw_version[0] = '\0'; }

const char* GetFwVersion() {
  BuildFwVersion();
  return fw_version;
}

int SaveFwVersion() {
  BuildFwVersion();
  return WriteFileAtomic(kFwVersionFile, fw_version, strlen(fw_version));
}

void LoadDeviceSetting() {
  EnsureDefaults();
  // When the restore flag is found, the file is removed and factory restore runs, and none of the
  // loads below happen.
  if (DeviceFileExists(kRestoreFlagFile)) {
    LOG_INFO("==== flag file found ====");
    if (unlink(Plat_Path(kRestoreFlagFile).c_str()) != 0) perror("rm /DeviceInfo/restore");
    WebRestoreFactory(nullptr);
    return;
  }
  Device_ListInit();
  LoadCustomerConfig();
  BuildFwVersion();
  LOG_INFO("\nRingButton : %d\n", GetStaticConfig()->ring_button_count);
  LoadBindInfomation();
  // The device settings load before the user settings, and SaveFwVersion comes after
  // BuildFwVersion has formatted the text.
  LoadDoorStationPara();
  LoadUserSetting();
  LoadNightModeConfig();
  SaveFwVersion();
  InitCustomerConfig();
  RebuildWebConfig();
  PlcSettingStep();
  // The board's settings hook is empty in this build.
  WriteDeviceInfoJson();
}
