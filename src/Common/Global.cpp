// Device-wide state and shared helpers.
#include "Global.h"

#include <cjson/cJSON.h>
#include <dirent.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "CustomerConfig.h"
#include "ComTask.h"
#include "DebugLog.h"
#include "DeviceConfig.h"
#include "DeviceEvent.h"
#include "ProgressCom.h"
#include "SystemInit.h"
#include "TimeTask.h"
#include "Media/Audio.h"
#include "Media/OsdImage.h"
#include "Media/Video.h"
#include "Peripheral/AEC/AEC.h"
#include "Peripheral/LedControl.h"
#include "RTSPServer/RTSPServerInterface.h"
#include "mi/mi_isp.h"
#include "orvi/OrviCloud.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "SecretText.h"

namespace {
// Indexed by the status value; both readers check the range NORMAL to LvMsg first, so other values
// are named "UNKNOWN" or not logged.
const char kMediaStatusNames[7][32] = {"NORMAL",        "MONITOR",     "RING", "TALKING_MONITOR",
                                       "TALKING_CLOUD", "TALKING_SIP", "LvMsg"};

// Each value is atomic on its own; no lock joins several of them into one step.
std::atomic<int> media_status{NORMAL};
// Values below kToneMarkerNone make SetVolume take its level from the tone or talk row instead of
// the volume level.
std::atomic<uint8_t> tone_marker{kToneMarkerNone};
std::atomic<uint8_t> device_flags{0};
std::atomic<uint32_t> maintenance_word{0};
std::atomic<uint8_t> startup_cloud_event{0};
// Counts the call broadcasts of the current press, from 0 to 5; ring_send_button keeps the button
// for the re-send timer.
std::atomic<uint8_t> ring_resend_count{0};
std::atomic<int> ring_send_button{0};
RuntimeState runtime_state;

constexpr int kVolumeLevels = 10;
constexpr int kToneLevels = 6;
// Built-in rows indexed by volume level 0 to 9; LoadVolumeRows may replace the cloud and talk rows
// from Volumes.json, while the tone row is fixed.
const int8_t kCloudTalkRow[kVolumeLevels] = {-121, -27, -25, -23, -21, -19, -17, -15, -13, -11};
const int8_t kTalkRow[kVolumeLevels] = {-121, -16, -14, -12, -10, -8, -6, -4, -2, 0};
const int8_t kToneRow[kToneLevels] = {-60, -47, -43, -39, -35, -31};

// Indexed by a picture level 0 to 9 after ClampLevel.
const uint8_t kBrightnessTable[10] = {25, 30, 35, 40, 45, 50, 54, 58, 61, 65};
const uint8_t kContrastTable[10] = {40, 42, 44, 46, 48, 50, 54, 58, 62, 65};
const uint8_t kSaturationTable[10] = {26, 28, 30, 32, 34, 36, 38, 40, 42, 46};

// Relies on the talking states lying between TALKING_MONITOR and LvMsg in the enum.
bool IsTalking(int status) { return status >= TALKING_MONITOR && status <= LvMsg; }

// Fills a row from a JSON array of ten numbers; a missing element counts as 0.
void ReadVolumeRow(const cJSON* volumes, const char* name, int8_t row[kVolumeLevels]) {
  // A missing array leaves the row as it was, so the built-in values stay. Each number is clamped
  // to the int8_t range before the cast: -200 becomes -128, 300 becomes 127.
  const cJSON* array = cJSON_GetObjectItemCaseSensitive(volumes, name);
  if (!cJSON_IsArray(array)) {
    LOG_ERROR("Volume type %s not found", name);
    return;
  }
  for (int i = 0; i < kVolumeLevels; ++i) {
    const cJSON* item = cJSON_GetArrayItem(array, i);
    double value = cJSON_IsNumber(item) ? item->valuedouble : 0;
    if (value < -128) value = -128;
    if (value > 127) value = 127;
    row[i] = static_cast<int8_t>(value);
  }
}

// With the fm1288 AEC, and on a missing file, parse error or missing key, both rows keep their
// built-in values; the file is read anew on every SetVolume.
void LoadVolumeRows(int8_t cloud_row[kVolumeLevels], int8_t talk_row[kVolumeLevels]) {
  static const char kModel[] = "QM504";
  const char* aec_type = AEC_GetName();
  if (strcmp(aec_type, "fm1288") == 0) return;
  char* text = ReadWholeFile("/customer/conf/Volumes.json");
  if (text == nullptr) {
    LOG_ERROR("Could not open JSON file");
    return;
  }
  std::string error;
  cJSON* root = ParseJsonText(text, &error);
  if (root == nullptr) {
    LOG_ERROR("Error parsing JSON: %s", error.c_str());
    cJSON_free(text);
    return;
  }
  cJSON_free(text);
  const cJSON* model = cJSON_GetObjectItemCaseSensitive(root, kModel);
  const cJSON* aec = model ? cJSON_GetObjectItemCaseSensitive(model, aec_type) : nullptr;
  const cJSON* volumes = aec ? cJSON_GetObjectItemCaseSensitive(aec, "audioVolumes") : nullptr;
  if (model == nullptr) {
    LOG_ERROR("Model %s not found in JSON", kModel);
  } else if (aec == nullptr) {
    LOG_ERROR("AEC type %s not found for model %s", aec_type, kModel);
  } else if (volumes == nullptr) {
    LOG_ERROR("audioVolumes not found for model %s and AEC type %s", kModel, aec_type);
  } else {
    ReadVolumeRow(volumes, "Orvi", cloud_row);
    ReadVolumeRow(volumes, "Talk", talk_row);
  }
  cJSON_Delete(root);
}

// Levels above 9 are cut to 9 so they index the ten-entry tables; 12 selects the last entry.
uint8_t ClampLevel(uint8_t level) { return level > 9 ? 9 : level; }

// Reads an ISP value and writes it only when it differs; 1 when written.
template <typename Value>
int ApplyIspValue(MI_S32 (*get)(MI_U32, Value*), MI_S32 (*set)(MI_U32, const Value*), MI_U32 wanted, const char* name) {
  // Works on ISP channel 0 and reads first so an unchanged level causes no write. Returns 0 on a
  // failed get or set as well as when nothing changed.
  Value value;
  memset(&value, 0, sizeof(value));
  MI_S32 result = get(0, &value);
  if (result != MI_SUCCESS) {
    LOG_ERROR("MI_ISP_IQ_Get%s Fail %#x", name, static_cast<unsigned>(result));
    return 0;
  }
  if (value.u32Lev == wanted) return 0;
  value.u32Lev = wanted;
  result = set(0, &value);
  if (result != MI_SUCCESS) {
    LOG_ERROR("MI_ISP_IQ_Set%s Fail %#x", name, static_cast<unsigned>(result));
    return 0;
  }
  return 1;
}

// Takes ownership of object and deletes it even when printing fails, so callers never free it.
void SendToolJson(int code, cJSON* object) {
  char* text = cJSON_PrintUnformatted(object);
  if (text != nullptr) {
    ProgressSendOnvif(code, text);
    cJSON_free(text);
  }
  cJSON_Delete(object);
}
}  // namespace

void SetMediaStatus(int status) {
  // The previous status is read once here and the new one stored only at the end, so everything
  // called in between still sees the old status through GetMediaStatus.
  int current = media_status.load();
  // 1. Back to idle or viewing: a ring or a talk ends.
  if (status == NORMAL || status == MONITOR) {
    // Tone and lights are stopped only when leaving a ring or talk state; the tone marker and
    // talking-monitor state are cleared on any move to NORMAL or MONITOR.
    if (current >= RING && current <= LvMsg) {
      StopTone();
      LED_SetAllLights(0);
    }
    tone_marker = kToneMarkerNone;
    ClearTalkingMonitor();
  }
  // 2. A talk starts: the push and ring timers end.
  if (IsTalking(status)) {
    StopTimeTask(TIMER_PUSH_WAIT);
    StopTimeTask(TIMER_TAKEOFF);
  }
  // 3.
  Orvi_NotifyMediaStatus(status);
  // 4. and 5. The talk icon belongs to the talk that is ending or starting.
  bool stop_icon = ((current == TALKING_MONITOR || current == LvMsg) && status != TALKING_MONITOR) ||
                   (current == TALKING_CLOUD && status != TALKING_CLOUD) ||
                   (current == TALKING_SIP && status != TALKING_SIP);
  // TALKING_CLOUD to NORMAL stops the icon; NORMAL to TALKING_SIP with two online users shows it;
  // LvMsg to TALKING_MONITOR does not stop it.
  if (stop_icon) {
    OSD_StopImage(kOsdImageTalk);
  } else if (IsTalking(status) && Orvi_GetOnlineUserNum() > 1) {
    OSD_ShowImage(kOsdImageTalk, 50, kOsdCountdownStopped);
  }
  // 6.
  LED_SetMediaLight(status);
  // 7. and 8.
  if (status != current && status >= NORMAL && status <= LvMsg) LOG_INFO("MEDIA_STATUS_%s", kMediaStatusNames[status]);
  media_status = status;
}

int GetMediaStatus() { return media_status; }

const char* MediaStatusName(int status) {
  return (status >= NORMAL && status <= LvMsg) ? kMediaStatusNames[status] : "UNKNOWN";
}

uint8_t GetToneMarker() { return tone_marker; }
void SetToneMarker(uint8_t marker) { tone_marker = marker; }

uint8_t GetDeviceFlags() { return device_flags; }

// Bits outside 0 to 7 are ignored; bit 2 turned on ORs in 0x04.
void SetDeviceFlagBit(int bit, int on) {
  if (bit < 0 || bit > 7) return;
  uint8_t mask = static_cast<uint8_t>(1u << bit);
  if (on) {
    device_flags |= mask;
  } else {
    device_flags &= static_cast<uint8_t>(~mask);
  }
}

uint32_t GetMaintenanceWord() { return maintenance_word; }
void SetMaintenanceWord(uint32_t word) { maintenance_word = word; }

// Zeroes the maintenance word and clears flag bits 0 and 2 (mask 0x05), leaving the other bits.
void ClearMaintenanceFlags() {
  maintenance_word = 0;
  device_flags &= static_cast<uint8_t>(~0x05u);
}

RuntimeState* GetRuntimeState() { return &runtime_state; }
void ResetRuntimeState() {
  for (std::atomic<uint8_t>& viewing : runtime_state.ring_viewing) viewing = 0;
  runtime_state.current_ring = 0;
}

// Returns the status, markers, flags and counters to their start values.
void GlobalStateResetForTest() {
  media_status = NORMAL;
  tone_marker = kToneMarkerNone;
  device_flags = 0;
  maintenance_word = 0;
  startup_cloud_event = 0;
  ring_resend_count = 0;
  ring_send_button = 0;
  ResetRuntimeState();
}

void SetStartupCloudEventFlag(uint8_t flag) { startup_cloud_event = flag; }
uint8_t GetStartupCloudEventFlag() { return startup_cloud_event; }

uint8_t GetRingResendCount() { return ring_resend_count; }

// The rows are rebuilt from the built-ins and Volumes.json on every call.
int8_t SetVolume(int level) {
  int8_t cloud_row[kVolumeLevels];
  int8_t talk_row[kVolumeLevels];
  memcpy(cloud_row, kCloudTalkRow, sizeof(cloud_row));
  memcpy(talk_row, kTalkRow, sizeof(talk_row));
  LoadVolumeRows(cloud_row, talk_row);

  if (level < 0) level = 0;
  uint8_t marker = tone_marker;
  int index;
  int8_t value;
  // A tone marker overrides the level: 0 to 127 index the tone row, 128 and up the talk row
  // starting two entries in. Marker 8 gives tone entry 5, -31; marker 130 gives talk index 4.
  if (marker < kToneMarkerNone) {
    if (marker < 128) {
      // Tones past the row (6 and up) take its last entry.
      index = marker < kToneLevels ? marker : kToneLevels - 1;
      value = kToneRow[index];
    } else {
      index = (marker - 128) + 2;
      if (index > 9) index = 9;
      value = talk_row[index];
    }
  } else if (level > 9) {
    index = level;
    value = kMuteDb;
  } else {
    index = level;
    int status = media_status;
    value = (status == TALKING_CLOUD || status == TALKING_SIP) ? cloud_row[level] : talk_row[level];
  }
  LOG_INFO("set volume %d index %d", value, index);
  // kMuteDb mutes the output; other values below -60 are sent as -60, while SaveAoVolume stores
  // the unclamped value.
  if (value == kMuteDb) {
    SetAoVolume(0, 1);
  } else {
    SetAoVolume(value < -60 ? -60 : value, 0);
  }
  SaveAoVolume(value);
  return value;
}

// Each level is clamped and mapped through its table; saturation also adds the sensor's offset, so
// level 2 with an offset of 4 asks for 34. Returns 1 when any ISP value was written.
int SetImageLevel(const uint8_t levels[3]) {
  int base = GetSensorSaturationOffset();
  int changed = 0;
  changed |= ApplyIspValue(MI_ISP_IQ_GetBrightness, MI_ISP_IQ_SetBrightness, kBrightnessTable[ClampLevel(levels[0])],
                           "Brightness");
  changed |= ApplyIspValue(MI_ISP_IQ_GetContrast, MI_ISP_IQ_SetContrast, kContrastTable[ClampLevel(levels[1])],
                           "Contrast");
  changed |= ApplyIspValue(MI_ISP_IQ_GetSaturation, MI_ISP_IQ_SetSaturation,
                           static_cast<MI_U32>(kSaturationTable[ClampLevel(levels[2])] + base), "Saturation");
  return changed;
}

namespace {
// The first picture or volume level above its table, or null.
const char* LevelOutOfRange(const MediaConfig* config) {
  // Checks in a fixed order and names the first level above kMaxMediaLevel.
  if (config->brightness > kMaxMediaLevel) return "brightness";
  if (config->contrast > kMaxMediaLevel) return "contrast";
  if (config->saturation > kMaxMediaLevel) return "saturation";
  if (config->volume > kMaxMediaLevel) return "volume";
  return nullptr;
}
}  // namespace

// Returns 1 when all levels, the ring-bell time and a door-sensor type of 0 to 2 are in range;
// null or any value outside gives 0, with one log line.
int MediaConfigInRange(const MediaConfig* config) {
  if (config == nullptr) return 0;
  if (const char* name = LevelOutOfRange(config)) {
    LOG_ERROR("media settings refused: %s level outside 0-%u (%u %u %u %u)", name, kMaxMediaLevel, config->brightness,
              config->contrast, config->saturation, config->volume);
    return 0;
  }
  if (config->ring_time > kMaxRingBellTimeMs) {
    LOG_ERROR("media settings refused: ring-bell time %u ms above %u", config->ring_time, kMaxRingBellTimeMs);
    return 0;
  }
  if (config->door_sensor_type > 2) {
    LOG_ERROR("media settings refused: door-sensor type %u outside 0-2", config->door_sensor_type);
    return 0;
  }
  return 1;
}

// Only the four levels are checked here. Volume and picture are applied on every call; the
// customer configuration is saved only when a level or the ring time differs, and the door-sensor
// type is not stored here.
void UpdateMediaConfig(const MediaConfig* config) {
  if (config == nullptr) return;
  if (const char* name = LevelOutOfRange(config)) {
    LOG_ERROR("media settings refused: %s level outside 0-%u", name, kMaxMediaLevel);
    return;
  }
  SetVolume(config->volume);
  const uint8_t levels[3] = {config->brightness, config->contrast, config->saturation};
  SetImageLevel(levels);
  CustomerConfig* customer = GetCustomerConfig();
  bool changed = customer->brightness != config->brightness || customer->contrast != config->contrast ||
                 customer->saturation != config->saturation || customer->volume != config->volume ||
                 customer->ding_dong_time != config->ring_time;
  if (!changed) return;
  customer->brightness = config->brightness;
  customer->contrast = config->contrast;
  customer->saturation = config->saturation;
  customer->volume = config->volume;
  customer->ding_dong_time = config->ring_time;
  SaveCustomerConfig();
}

// Nothing is sent while IsOnvifAlive is false; the codec is added only with public RTSP enabled.
void SendToolRtspInfo() {
  if (!IsOnvifAlive()) return;
  const UserSetting* setting = GetUserSetting();
  const char* main_suffix = RTSPGetStreamSuffix(1);
  const char* sub_suffix = RTSPGetStreamSuffix(0);
  cJSON* object = cJSON_CreateObject();
  cJSON_AddNumberToObject(object, "RTSPEn", setting->PublicRTSPEn);
  cJSON_AddStringToObject(object, "MainSuffix", main_suffix);
  cJSON_AddStringToObject(object, "SubSuffix", sub_suffix);
  if (setting->PublicRTSPEn) cJSON_AddNumberToObject(object, "Codec", GetVideoEncodeType());
  SendToolJson(10, object);
}

void SendToolAccountInfo() {
  if (!IsOnvifAlive()) return;
  const UserSetting* setting = GetUserSetting();
  cJSON* object = cJSON_CreateObject();
  cJSON_AddStringToObject(object, "Username", setting->PublicRTSPUsername);
  cJSON_AddStringToObject(object, "Password", setting->PublicRTSPPassword);
  cJSON_AddStringToObject(object, "FwVersion", GetFwVersion());
  SendToolJson(12, object);
}

void SendToolAlarm(int alarm) {
  if (!IsOnvifAlive()) return;
  cJSON* object = cJSON_CreateObject();
  cJSON_AddNumberToObject(object, "Alarm", alarm);
  SendToolJson(27, object);
}

// -1 when the file cannot be opened or fewer bytes than the text plus its terminator were written.
int WriteDeviceInfoJson() {
  char text[64];
  int length = snprintf(text, sizeof(text), "{\"RingButton\":%d,\"MaxRingButton\":4}",
                        GetStaticConfig()->ring_button_count);
  std::string path = Plat_Path("/tmp/DeviceInfo.json");
  Plat_MakeParentDirs(path);
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) {
    perror("fopen /tmp/DeviceInfo.json");
    return -1;
  }
  // The reader expects the terminating zero in the file.
  size_t written = fwrite(text, 1, static_cast<size_t>(length) + 1, file);
  fclose(file);
  return written == static_cast<size_t>(length) + 1 ? 0 : -1;
}

// Hashes the file in 4 KiB chunks and compares the lowercase hex digest case-insensitively, so an
// uppercase expected value also matches. Null arguments or an unopenable file give -1.
int CheckFileMd5(const char* path, const char* expected) {
  if (path == nullptr || expected == nullptr) return -1;
  FILE* file = fopen(Plat_Path(path).c_str(), "rb");
  if (file == nullptr) return -1;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_md5(), nullptr);
  unsigned char chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof(chunk), file)) > 0) EVP_DigestUpdate(context, chunk, got);
  fclose(file);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  EVP_DigestFinal_ex(context, digest, &digest_length);
  EVP_MD_CTX_free(context);
  char hex[2 * EVP_MAX_MD_SIZE + 1];
  for (unsigned int i = 0; i < digest_length; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  // Only the first word of the expected text counts, as md5sum's output would.
  std::string wanted(expected);
  // "<digest>  image.bin" is cut at the first blank to the digest alone.
  size_t blank = wanted.find_first_of(" \t\r\n");
  if (blank != std::string::npos) wanted.resize(blank);
  return strcasecmp(wanted.c_str(), hex) == 0 ? 0 : -1;
}

// Output starts empty and stays empty when path has no slash or neither file exists. With customer
// id 7 and "/a/logo.bmp", "/customer/customize/007/logo.bmp" is chosen when present, else the path
// itself.
void GetCustomizePath(const char* path, char* output, size_t size) {
  if (output == nullptr || size == 0) return;
  output[0] = '\0';
  if (path == nullptr) return;
  const char* name = strrchr(path, '/');
  if (name == nullptr) {
    printf("Invalid path\n");
    return;
  }
  char customized[256];
  snprintf(customized, sizeof(customized), "/customer/customize/%03d/%s", GetStaticConfig()->customer_id, name + 1);
  if (access(Plat_Path(customized).c_str(), F_OK) == 0) {
    snprintf(output, size, "%s", customized);
  } else if (access(Plat_Path(path).c_str(), F_OK) == 0) {
    snprintf(output, size, "%s", path);
  }
}

// The minimum is written before the maximum; a file that cannot be opened is reported and skipped,
// so the other may still be written.
void SetCpuFreq(unsigned minimum, unsigned maximum) {
  const char* files[2] = {"/sys/devices/system/cpu/cpufreq/policy0/scaling_min_freq",
                          "/sys/devices/system/cpu/cpufreq/policy0/scaling_max_freq"};
  unsigned values[2] = {minimum, maximum};
  for (int i = 0; i < 2; ++i) {
    FILE* file = fopen(Plat_Path(files[i]).c_str(), "w");
    if (file == nullptr) {
      perror(files[i]);
      continue;
    }
    fprintf(file, "%u", values[i]);
    fclose(file);
  }
}

// Date format 0 writes day-month-year, 1 month-day-year, 2 year-month-day; any other value leaves
// the output empty.
void FormatDateTime(const struct tm* time, char* output, size_t size) {
  if (output == nullptr || size == 0) return;
  output[0] = '\0';
  if (time == nullptr) return;
  int day = time->tm_mday, month = time->tm_mon + 1, year = time->tm_year + 1900;
  switch (GetDateFormat()) {
    case 0:
      snprintf(output, size, "%02d-%02d-%04d %02d:%02d:%02d", day, month, year, time->tm_hour, time->tm_min,
               time->tm_sec);
      break;
    case 1:
      snprintf(output, size, "%02d-%02d-%04d %02d:%02d:%02d", month, day, year, time->tm_hour, time->tm_min,
               time->tm_sec);
      break;
    case 2:
      snprintf(output, size, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, time->tm_hour, time->tm_min,
               time->tm_sec);
      break;
    default:
      break;
  }
}

// Only types 0 and 1: type 0 gives "/mnt/sdcard/DVR/YYYYMMDD" and "HHMMSS.mp4", type 1 the DCIM
// folder and "HHMMSS.BMP". The folder is only named, not created.
int GetMediaFileName(int type, MediaFileName* record) {
  if (record == nullptr || type < 0 || type > 1) return -1;
  time_t now = Plat_Time();
  struct tm calendar;
  gmtime_r(&now, &calendar);  // the clock holds local time
  snprintf(record->dir, sizeof(record->dir), "%s/%04d%02d%02d", type == 0 ? "/mnt/sdcard/DVR" : "/mnt/sdcard/DCIM",
           calendar.tm_year + 1900, calendar.tm_mon + 1, calendar.tm_mday);
  snprintf(record->name, sizeof(record->name), "%02d%02d%02d.%s", calendar.tm_hour, calendar.tm_min, calendar.tm_sec,
           type == 0 ? "mp4" : "BMP");
  return 0;
}

// A missing or empty file gives null. The copy is malloc'd with a terminating zero added, and the
// caller owns it.
char* ReadWholeFile(const char* path) {
  if (path == nullptr) return nullptr;
  FILE* file = fopen(Plat_Path(path).c_str(), "rb");
  if (file == nullptr) return nullptr;
  std::string content;
  char chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof(chunk), file)) > 0) content.append(chunk, got);
  fclose(file);
  if (content.empty()) return nullptr;
  char* copy = static_cast<char*>(malloc(content.size() + 1));
  if (copy == nullptr) return nullptr;
  memcpy(copy, content.data(), content.size());
  copy[content.size()] = '\0';
  return copy;
}

// Removes only regular files directly inside; stat follows links, so a link to a regular file is
// removed as well. Subfolders stay, and 0 is returned even when a removal fails; only an
// unopenable folder gives -1.
int RemoveDir(const char* path) {
  if (path == nullptr) return -1;
  std::string dir = Plat_Path(path);
  DIR* folder = opendir(dir.c_str());
  if (folder == nullptr) {
    LOG_ERROR("fail to open dir %s", path);
    return -1;
  }
  while (struct dirent* entry = readdir(folder)) {
    std::string file = dir + "/" + entry->d_name;
    struct stat info;
    if (stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    std::string shown = std::string(path) + "/" + entry->d_name;
    if (remove(file.c_str()) == 0) {
      LOG_DEBUG("%s OK", shown.c_str());
    } else {
      LOG_ERROR("%s fail", shown.c_str());
    }
  }
  closedir(folder);
  return 0;
}

// The first call, at count 0, sends to the device list, broadcasts and starts the timer; timer
// events at counts 1 to 4 broadcast again; at count 5 the timer stops and the count returns to 0.
// A press during the cycle only broadcasts, for the new button.
void SendRingToMonitors(int button) {
  // A press and the re-send timer count the sends together: one step each.
  TimeTaskStep step(TIMER_RING_SEND);
  ring_send_button = button;
  if (ring_resend_count == 0) SendCallToDeviceList(button);
  if (ring_resend_count < 5) {
    BroadcastCallCommand(button);
    StartTimeTask(TIMER_RING_SEND, 6);
    ++ring_resend_count;
  } else {
    StopTimeTask(TIMER_RING_SEND);
    ring_resend_count = 0;
  }
}

// Re-sends for the button of the last press.
void RingSendTimerEvent() { SendRingToMonitors(ring_send_button); }
