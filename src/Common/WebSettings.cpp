// Web commands on the settings: snapshot (15), picture (16), configuration
// (17), public RTSP password (18) and network (19).
#include <cJSON.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "AdvanceSetting.h"
#include "CustomerConfig.h"
#include "Database/Database.h"
#include "DebugLog.h"
#include "DeviceBind.h"
#include "Global.h"
#include "Log.h"
#include "Media/Video.h"
#include "NetWork.h"
#include "Peripheral/OutputControl.h"
#include "RTSPServer/RTSPServerInterface.h"
#include "SecretText.h"
#include "Startup.h"
#include "SystemInit.h"
#include "ThreadUtil.h"
#include "WebProc.h"
#include "WebUtil.h"
#include "orvi/OrviCloud.h"
#include "platform/Paths.h"

namespace {
constexpr const char* kSnapshotFile = "/var/www/Image/Snapshot.jpg";
constexpr int kRebootByCodecChange = 722;
constexpr long kRebootDelayMs = 2000;
// The unlock index keeps the lock time within what the relays accept (the
// monitors' one-byte range of seconds), so the lock relay always drops.
constexpr long kMaxUnlockIndex = static_cast<long>(kMaxUnlockMs / 1000) - 1;
constexpr size_t kMaxRtspPassword = sizeof(UserSetting::PublicRTSPPassword) - 1;
// The loudspeaker's volume levels (SetVolume).
constexpr long kMaxVolumeLevel = 9;
constexpr int kAccessPointType = 3;

MediaConfig CurrentMedia() {
  MediaConfig media;
  GetCustomerMediaConfig(&media);
  return media;
}

// A number member; false when absent, and when bad with a log line.
bool Member(const cJSON* object, const char* key, long min, long max, long* value) {
  int found = WebJsonInt(object, key, min, max, value);
  if (found == kWebValueBad) LOG_WARN("%s out of range, ignored", key);
  return found == kWebValueFound;
}

// One value of the configuration command, read before any is applied.
struct ConfigValue {
  const char* key;
  long min;
  long max;
  long value = 0;
  int found = kWebValueAbsent;
};

// The value of a key the command gave; false when it gave none.
template <size_t N>
bool Given(const ConfigValue (&values)[N], const char* key, long* value) {
  for (const ConfigValue& entry : values) {
    if (strcmp(entry.key, key) != 0) continue;
    if (entry.found != kWebValueFound) return false;
    *value = entry.value;
    return true;
  }
  return false;
}

// "false" switches off; any other text switches on.
bool Switch(const cJSON* object, const char* key, int* value) {
  std::string text;
  if (WebJsonText(object, key, &text) != kWebValueFound) return false;
  *value = text == "false" ? 0 : 1;
  return true;
}

// The encoder takes a stored codec: at once, or with the cloud after a reboot.
int ApplyCodec(int codec, bool* reboot) {
  if (codec == GetVideoEncodeType()) return 0;
  if (Orvi_IsCloudSupported()) {
    *reboot = true;
    return 0;
  }
  SetVideoEncodeType(codec);
  ResetVideoEncoder();
  RTSPReloadStreams();
  return 0;
}
}  // namespace

int WebSnapshot(const ProgressCommand* command) {
  Plat_MakeParentDirs(Plat_Path(kSnapshotFile));
  int result = VideoSnapshot(kSnapshotFile, 0);
  SendProgressFeedback(command->reply_socket, "", 0);
  return result == 0 ? 0 : -1;
}

int WebSetImageSetting(const ProgressCommand* command) {
  LOG_INFO("set video:%s", MaskSecrets(command->data).c_str());
  cJSON* object = cJSON_Parse(command->data);
  MediaConfig media = CurrentMedia();
  long value = 0;
  int night = -1;
  if (Member(object, "Brightness", 0, 9, &value)) media.brightness = static_cast<uint8_t>(value);
  if (Member(object, "Contrast", 0, 9, &value)) media.contrast = static_cast<uint8_t>(value);
  if (Member(object, "Saturation", 0, 9, &value)) media.saturation = static_cast<uint8_t>(value);
  if (Member(object, "NightVision", 0, 2, &value) && value != GetCustomerConfig()->night_vision) {
    night = static_cast<int>(value);
  }
  cJSON_Delete(object);
  // The levels and the night mode are stored before the picture changes: a
  // change the file system cannot keep is refused rather than lost at the
  // next restart.
  CustomerConfig* config = GetCustomerConfig();
  const CustomerConfig before = *config;
  config->brightness = media.brightness;
  config->contrast = media.contrast;
  config->saturation = media.saturation;
  if (night >= 0) {
    config->night_vision = static_cast<uint8_t>(night);
    // The night-mode file is what the start-up loads last.
    if (SaveNightModeFile(night) != 0) {
      *config = before;
      WebReply(command, kWebFail);
      return -1;
    }
  }
  if (CommitCustomerConfig(before) != 0) {
    if (night >= 0) SaveNightModeFile(before.night_vision);
    WebReply(command, kWebFail);
    return -1;
  }
  if (night >= 0) SetNightVisionSetting(night);
  UpdateMediaConfig(&media);
  SendProgressFeedback(command->reply_socket, "", 0);
  return 0;
}

int WebSetConfig(const ProgressCommand* command) {
  LOG_INFO("set config:%s", MaskSecrets(command->data).c_str());
  cJSON* object = cJSON_Parse(command->data);
  if (!cJSON_IsObject(object)) {
    cJSON_Delete(object);
    WebReply(command, kWebFail);
    return -1;
  }
  // Every value is checked before any is applied: one the door cannot take
  // is refused with "Fail" and the command changes nothing, rather than
  // being dropped while the page is told "Success".
  ConfigValue values[] = {
      {"SpkVol", 0, kMaxVolumeLevel},
      {"DingDongT", 0, kWebDingDongTable.count - 1},
      {"GateT", 0, kWebGateTable.count - 1},
      {"RingT", 0, kWebRingTable.count - 1},
      // Any index; the lock time is kept within what the relays accept below.
      {"UnlockT", 0, 0x7FFFFFFFL},
      {"DoorSensor", 0, 255},
      {"VCodec", 0, 1},
      {"WGOut", 0, 255},
      {"Lang", 0, 255},
      {"Relay", 0, 3},
      {"WGKeyEn", 0, 1},
      {"WGKeyLen", 0, 255},
      {"MultiUserEn", 0, 1},
      {"ExitBtn", 0, 1},
  };
  for (ConfigValue& value : values) {
    value.found = WebJsonInt(object, value.key, value.min, value.max, &value.value);
    if (value.found == kWebValueBad) {
      LOG_WARN("%s is no valid value: settings not changed", value.key);
      cJSON_Delete(object);
      WebReply(command, kWebFail);
      return -1;
    }
  }
  CustomerConfig* config = GetCustomerConfig();
  UserSetting* user = GetUserSetting();
  const CustomerConfig before = *config;
  const uint8_t ring_enable_before = user->DoorRingEn;
  MediaConfig media = CurrentMedia();
  const char* reply = kWebSuccess;
  bool reboot = false;
  bool board_hook = false;
  bool ring_given = false;
  bool relay_changed = false;
  bool multi_user_changed = false;
  int codec = -1;
  int host = -1;
  long value = 0;
  uint32_t choice = 0;

  // First the new settings in memory; what they set in motion (codec, relay
  // notice, passwords, time-sync host, picture and sound) follows only once
  // they are stored.
  if (Given(values, "SpkVol", &value)) media.volume = static_cast<uint8_t>(value);
  if (Given(values, "DingDongT", &value) && WebTableValue(kWebDingDongTable, value, &choice) == 0) {
    media.ring_time = choice;
  }
  if (Given(values, "GateT", &value) && WebTableValue(kWebGateTable, value, &choice) == 0) config->gate_time = choice;
  if (Given(values, "RingT", &value) && WebTableValue(kWebRingTable, value, &choice) == 0) {
    config->chime_time = choice;
    user->DoorRingEn = choice != 0 ? 1 : 0;
    ring_given = true;
  }
  if (Given(values, "UnlockT", &value)) {
    if (value > kMaxUnlockIndex) value = kMaxUnlockIndex;
    config->unlock_time = static_cast<uint32_t>(value + 1) * 1000;
  }
  if (Given(values, "DoorSensor", &value)) {
    config->door_sensor = static_cast<uint8_t>(value);
    media.door_sensor_type = config->door_sensor;
  }
  if (Given(values, "VCodec", &value)) {
    codec = static_cast<int>(value);
    config->video_code_type = static_cast<uint8_t>(codec);
  }
  if (Given(values, "WGOut", &value)) {
    config->wiegand_output = static_cast<uint32_t>(value);
    media.wiegand_output = static_cast<uint8_t>(value);
    board_hook = true;
  }
  if (Given(values, "Lang", &value)) {
    config->language_index = static_cast<uint8_t>(value);
    board_hook = true;
  }
  if (Given(values, "Relay", &value) && static_cast<uint32_t>(value) != config->relay_type) {
    config->relay_type = static_cast<uint32_t>(value);
    relay_changed = true;
  }
  if (Given(values, "WGKeyEn", &value)) {
    config->wiegand_key_enable = static_cast<uint8_t>(value);
    board_hook = true;
  }
  if (Given(values, "WGKeyLen", &value)) {
    config->wiegand_key_length = static_cast<uint8_t>(value);
    board_hook = true;
  }
  if (Given(values, "MultiUserEn", &value) && value != config->multi_user_en) {
    config->multi_user_en = static_cast<uint8_t>(value);
    multi_user_changed = true;
  }
  // The time-sync host has a reply of its own: the other settings still apply.
  if (cJSON_HasObjectItem(object, "Host")) {
    if (Member(object, "Host", 0, kBindEntries - 1, &value) && IsRingBound(static_cast<int>(value))) {
      host = static_cast<int>(value);
    } else {
      LOG_ERROR("time-sync host matches no bound ring");
      reply = kWebHostError;
    }
  }
  if (Given(values, "ExitBtn", &value)) {
    config->door_gate_sel =
        static_cast<uint8_t>(value ? (config->door_gate_sel | 0x02) : (config->door_gate_sel & ~0x02));
  }
  cJSON_Delete(object);
  // The volume and ring-bell time are stored with the rest.
  config->volume = media.volume;
  config->ding_dong_time = media.ring_time;

  if (CommitCustomerConfig(before) != 0) {
    user->DoorRingEn = ring_enable_before;
    WebReply(command, kWebFail);
    return -1;
  }
  // The chime switch follows the chime time (start-up derives it again).
  if (ring_given) SaveUserSetting();
  if (host >= 0 && GetSyncTimeHostRing() != host && SaveSyncTimeHost(host) != 0) reply = kWebFail;
  if (codec >= 0) ApplyCodec(codec, &reboot);
  if (relay_changed) Orvi_NotifyRelayChange();
  if (multi_user_changed) DeleteUnlockPassword(kAllRooms);
  if (board_hook) WebSettingsHook();
  UpdateMediaConfig(&media);
  // A host error cancels the codec's reboot; the codec waits for the next one.
  if (reply != kWebSuccess) reboot = false;
  if (!reboot) {
    WebReply(command, reply);
    return reply == kWebSuccess ? 0 : -1;
  }
  WebReply(command, kWebReboot);
  SleepMs(kRebootDelayMs);
  LOG_ERROR("-R-E-B-O-O-T-%d", kRebootByCodecChange);
  RebootSystem();
  return 0;
}

int WebSetRtspPassword(const ProgressCommand* command) {
  cJSON* object = cJSON_Parse(command->data);
  std::string old_password, new_password;
  bool given = WebJsonText(object, "Old", &old_password) == kWebValueFound &&
               WebJsonText(object, "New", &new_password) == kWebValueFound;
  cJSON_Delete(object);
  UserSetting* user = GetUserSetting();
  if (!given || old_password != user->PublicRTSPPassword || new_password.empty() ||
      !IsCleanText(new_password, kMaxRtspPassword)) {
    LOG_WARN("public RTSP password not changed");
    WebReply(command, kWebFail);
    return -1;
  }
  const UserSetting before = *user;
  snprintf(user->PublicRTSPPassword, sizeof(user->PublicRTSPPassword), "%s", new_password.c_str());
  if (CommitUserSetting(before) != 0) {
    WebReply(command, kWebFail);
    return -1;
  }
  SendToolRtspInfo();
  SendToolAccountInfo();
  RTSPSetAuthInfo();
  WebReply(command, kWebSuccess);
  return 0;
}

int WebSetNetwork(const ProgressCommand* command) {
  LOG_INFO("set network:%s", MaskSecrets(command->data).c_str());
  cJSON* object = cJSON_Parse(command->data);
  int dhcp = IsDhcpEnabled(), rtsp = GetUserSetting()->PublicRTSPEn;
  bool ok = cJSON_IsObject(object);
  Switch(object, "DHCP", &dhcp);
  Switch(object, "RTSPEn", &rtsp);
  // Addresses reach the network commands: each must be a dotted IPv4 address.
  cJSON* settings = cJSON_CreateObject();
  for (const char* key : {"IP", "Netmask", "Gateway", "DNS", "DNS1"}) {
    std::string text;
    int found = WebJsonText(object, key, &text);
    if (found == kWebValueAbsent) continue;
    if (found == kWebValueBad || !IsDottedIPv4(text.c_str())) {
      LOG_ERROR("%s is no IPv4 address, network not changed", key);
      ok = false;
      break;
    }
    cJSON_AddStringToObject(settings, key, text.c_str());
  }
  cJSON_Delete(object);
  if (!ok) {
    cJSON_Delete(settings);
    WebReply(command, kWebFail);
    return -1;
  }
  // Both settings are stored before the answer: "Success" means a restart keeps them.
  bool network_saved = false;
  if (dhcp != IsDhcpEnabled() || !dhcp) {
    cJSON_AddStringToObject(settings, "DHCP", dhcp ? "true" : "false");
    char* text = cJSON_PrintUnformatted(settings);
    ok = text != nullptr && SaveNetInfo(text) == 0;
    network_saved = ok;
    cJSON_free(text);
  }
  cJSON_Delete(settings);
  UserSetting* user = GetUserSetting();
  if (ok && user->PublicRTSPEn != rtsp) {
    const UserSetting before = *user;
    SetPublicRtspEnabled(rtsp);
    ok = CommitUserSetting(before) == 0;
  }
  WebReply(command, ok ? kWebSuccess : kWebFail);
  // What is stored is what the door runs with, also when a later part failed.
  if (network_saved && GetNetworkType() != kAccessPointType) LanNetworkCfg();
  // The tools hook is empty in this build.
  SendToolRtspInfo();
  return ok ? 0 : -1;
}
