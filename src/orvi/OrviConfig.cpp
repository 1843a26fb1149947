// Cloud settings files and the alarm-zone settings.
#include "OrviConfig.h"

#include <cjson/cJSON.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "Common/DebugLog.h"
#include "Common/DeviceEvent.h"
#include "Common/FileUtil.h"
#include "Common/SecretText.h"
#include "Media/AlarmProc.h"
#include "Media/MotionDetect.h"
#include "OrviCloud.h"
#include "platform/Paths.h"

namespace {
// Longest zone text accepted; zone_text has one byte more for the terminator.
constexpr size_t kZoneTextMax = 257;
constexpr int kDpAlarmZoneOnOff = 168;
constexpr int kDpAlarmZoneDraw = 169;

std::mutex zone_lock;
int zone_enable = 0;
// Percent values, so the default covers 0 to 100 on both axes.
AlarmZone zone{0, 0, 100, 100};
char zone_text[kZoneTextMax + 1] = "";

// Writes take this device path as it is; reads map it through Plat_Path first.
std::string ConfigDevicePath(const char* key) { return std::string(kOrviConfigFolder) + "/" + key; }
std::string ConfigPath(const char* key) { return Plat_Path(ConfigDevicePath(key)); }

// -1 for a missing or non-number item; otherwise clamped and truncated, e.g. 150 gives 100, -5
// gives 0, 42.7 gives 42.
int ClampPercent(const cJSON* item) {
  if (!cJSON_IsNumber(item)) return -1;
  double value = item->valuedouble;
  if (value < 0) return 0;
  return value > 100 ? 100 : static_cast<int>(value);
}

void ReportIfOnline(int id) {
  if (!Orvi_GetMqttStatus()) return;
  (void)id;
}
}  // namespace

// Reads at most size - 1 bytes and strips trailing CR and LF, so a file holding "75\r\n" gives
// "75" and 2. Output is empty and -1 returned when the file cannot be opened.
int Orvi_ReadConfigText(const char* key, char* output, size_t size) {
  if (output == nullptr || size == 0) return -1;
  output[0] = '\0';
  FILE* file = fopen(ConfigPath(key).c_str(), "r");
  if (file == nullptr) return -1;
  size_t got = fread(output, 1, size - 1, file);
  fclose(file);
  output[got] = '\0';
  while (got > 0 && (output[got - 1] == '\n' || output[got - 1] == '\r')) output[--got] = '\0';
  return static_cast<int>(got);
}

int Orvi_WriteConfigText(const char* key, const char* value) {
  if (key == nullptr || value == nullptr) return -1;
  return WriteFileAtomic(ConfigDevicePath(key).c_str(), std::string(value));
}

// A missing or empty setting gives the fallback; text atoi cannot read gives 0.
int Orvi_ReadConfigNumber(const char* key, int fallback) {
  char text[32];
  if (Orvi_ReadConfigText(key, text, sizeof(text)) <= 0) return fallback;
  return atoi(text);
}

int Orvi_WriteConfigNumber(const char* key, int value) { return Orvi_WriteConfigText(key, std::to_string(value).c_str()); }

// Deletes every entry of the settings folder, then the folder itself.
void Orvi_ClearCloudConfig() {
  std::string dir = Plat_Path(kOrviConfigFolder);
  DIR* folder = opendir(dir.c_str());
  if (folder != nullptr) {
    while (struct dirent* entry = readdir(folder)) {
      if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
      remove((dir + "/" + entry->d_name).c_str());
    }
    closedir(folder);
  }
  rmdir(dir.c_str());
}

// A null text is parsed as empty, which cJSON refuses. A missing "region0" or any missing or
// non-number field gives -1 and leaves out untouched.
int Orvi_ParseAlarmZone(const char* json, AlarmZone* out) {
  cJSON* root = cJSON_Parse(json ? json : "");
  if (root == nullptr) return -1;
  cJSON* region = cJSON_GetObjectItemCaseSensitive(root, "region0");
  int x = ClampPercent(cJSON_GetObjectItemCaseSensitive(region, "x"));
  int y = ClampPercent(cJSON_GetObjectItemCaseSensitive(region, "y"));
  int width = ClampPercent(cJSON_GetObjectItemCaseSensitive(region, "xlen"));
  int height = ClampPercent(cJSON_GetObjectItemCaseSensitive(region, "ylen"));
  cJSON_Delete(root);
  if (x < 0 || y < 0 || width < 0 || height < 0) return -1;
  out->x = static_cast<uint8_t>(x);
  out->y = static_cast<uint8_t>(y);
  out->width = static_cast<uint8_t>(width);
  out->height = static_cast<uint8_t>(height);
  return 0;
}

// The file is read outside the lock; only the cached switch is set under it.
int IPC_APP_get_alarm_zone_onoff() {
  int value = Orvi_ReadConfigNumber("alarm_zone_on_off", 0);
  std::lock_guard<std::mutex> guard(zone_lock);
  zone_enable = value;
  return value;
}

// Returns the shared zone_text, so on a missing or unparsable file the caller gets the last
// accepted text, or "" if none. The detector is told after the lock is released.
const char* IPC_APP_get_alarm_zone_draw() {
  char text[kZoneTextMax + 1];
  if (Orvi_ReadConfigText("alarm_zone", text, sizeof(text)) > 0) {
    AlarmZone parsed;
    if (Orvi_ParseAlarmZone(text, &parsed) == 0) {
      {
        std::lock_guard<std::mutex> guard(zone_lock);
        zone = parsed;
        snprintf(zone_text, sizeof(zone_text), "%s", text);
      }
      // The zone the cloud drew is kept as a setting of its own beside the
      // data point's file.
      if (Orvi_WriteConfigText("alarm_zone_cloud", text) != 0) LOG_ERROR("alarm_zone_cloud not saved");
      MotionDetectSetZone();
    } else {
      LOG_ERROR("alarm zone not parsed: %s", MaskSecrets(text).c_str());
    }
  }
  return zone_text;
}

void Orvi_AlarmZoneResetForTest() {
  std::lock_guard<std::mutex> guard(zone_lock);
  zone_enable = 0;
  zone = AlarmZone{0, 0, 100, 100};
  zone_text[0] = '\0';
}

int Orvi_GetAlarmZoneEnable() {
  std::lock_guard<std::mutex> guard(zone_lock);
  return zone_enable;
}

AlarmZone Orvi_GetAlarmZone() {
  std::lock_guard<std::mutex> guard(zone_lock);
  return zone;
}

// Sensitivity is read and applied only when the alarm is on (1); otherwise both sensitivities keep
// their current values.
void Orvi_LoadAlarmSettings() {
  SetSdRecordOnOff(Orvi_ReadConfigNumber("orvi_sd_record_on_off", 0));
  SetHumanFilterEnable(Orvi_ReadConfigNumber("orvi_human_fliter", 0));
  int alarm = Orvi_ReadConfigNumber("orvi_alarm_on_off", 0);
  SetAlarmOnOff(alarm);
  if (alarm == 1) {
    int level = Orvi_ReadConfigNumber("orvi_alarm_sen", 0);
    SetAlarmSensitivity(level);
    SetMotionSensitivity(level);
  }
  LOG_INFO("alarm settings: sd record %d, human filter %d, alarm %d", GetSdRecordOnOff(), GetHumanFilterEnable(),
           GetAlarmOnOff());
}

// Any non-zero value means on. The file is written first: if that fails, the cached switch stays
// as it was, but feedback is still sent.
int handle_DP_ALARM_ZONE_ONOFF(const DpValue* value) {
  if (value == nullptr) {
    LOG_ERROR("Error!! type invalid");
    return -1;
  }
  int enable = value->value ? 1 : 0;
  // Stored before the detector takes it; the answer then shows the zone as stored.
  if (Orvi_WriteConfigNumber("alarm_zone_on_off", enable) != 0) {
    LOG_ERROR("alarm zone switch %d not stored, stays %d", enable, Orvi_GetAlarmZoneEnable());
    SendSetZoneEventFeedback();
    return -1;
  }
  {
    std::lock_guard<std::mutex> guard(zone_lock);
    zone_enable = enable;
  }
  ReportIfOnline(kDpAlarmZoneOnOff);
  SendSetZoneEventFeedback();
  return 0;
}

int handle_DP_ALARM_ZONE_DRAW(const DpValue* value) {
  if (value == nullptr || value->text == nullptr) {
    LOG_ERROR("Error!! type invalid");
    return -1;
  }
  AlarmZone parsed;
  // The length check keeps the stored text within zone_text.
  if (strlen(value->text) > kZoneTextMax || Orvi_ParseAlarmZone(value->text, &parsed) != 0) {
    LOG_ERROR("alarm zone not parsed: %s", MaskSecrets(value->text).c_str());
    return -1;
  }
  // Stored before the cached zone changes, so a failed write leaves the file and cache matching.
  if (Orvi_WriteConfigText("alarm_zone", value->text) != 0) {
    LOG_ERROR("alarm zone not stored, the detector keeps its zone");
    SendSetZoneEventFeedback();
    return -1;
  }
  {
    std::lock_guard<std::mutex> guard(zone_lock);
    zone = parsed;
    snprintf(zone_text, sizeof(zone_text), "%s", value->text);
  }
  ReportIfOnline(kDpAlarmZoneDraw);
  // Only after the new zone is cached and stored is the alarm told to restart.
  SetAlarmRestartFlag(1);
  SendSetZoneEventFeedback();
  return 0;
}
