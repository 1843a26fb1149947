// Customer configuration: defaults, JSON file load and save, apply, monitor command 64.
#include "CustomerConfig.h"

#include <cJSON.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "ComWithTools.h"
#include "DebugLog.h"
#include "DeviceBind.h"
#include "DeviceConfig.h"
#include "FileUtil.h"
#include "Global.h"
#include "SecretText.h"
#include "Startup.h"
#include "SystemInit.h"
#include "WebProc.h"
#include "Media/IRManage.h"
#include "Media/Video.h"
#include "Peripheral/Peripheral.h"
#include "RTSPServer/RTSPServerInterface.h"
#include "orvi/OrviCloud.h"
#include "platform/Paths.h"

namespace {
// Read only by GenerateDefaultPasswordByMac, which takes at most 23 bytes of it and expects six
// colon-separated hex bytes.
constexpr const char* kMacFile = "/DeviceInfo/CustomerMac.conf";
// Byte cap passed to ReadFileLimited for the customer file, both in LoadCustomerConfig and in
// SaveCodecToFile.
constexpr size_t kMaxConfigRead = 512;
// Cap for the files that SetJsonFileNumber and SetJsonFileString rewrite; a file ReadFileLimited
// refuses is handled like a file that is no JSON object.
constexpr size_t kMaxJsonFile = 64 * 1024;
// Number logged in the reboot line after a monitor's codec change on a cloud-capable device.
constexpr int kRebootByMonitorConfig = 510;

// The one record that every function here reads and changes; it holds meaningful values only once
// EnsureDefaults or InitCustomerConfig has filled it.
CustomerConfig customer_config;
// Lets EnsureDefaults fill the record once, so later calls keep values that were loaded or changed
// since.
bool defaults_set = false;
// Each write of the file holds it from the values it takes to the rename
// that stores them: a whole-record save writes the record as it is then,
// and the monitor's codec change reads the file, rewrites it and updates the
// record in one step. Without it a save that read the record first could
// store after a later one, or a codec change rewrite the file as it was
// before another save, and that save's values were lost at the next start.
std::mutex file_lock;

// Any value other than 0 maps to "H265", matching ParseCustomerConfig, which reads every codec but
// "H264" as 1.
const char* CodecName(int type) { return type == 0 ? "H264" : "H265"; }

// The inverse of the NightVision parse in ParseCustomerConfig: 2 "On", 1 "Off", every other mode
// "Auto".
const char* NightVisionName(int mode) {
  if (mode == 2) return "On";
  if (mode == 1) return "Off";
  return "Auto";
}

// Parses "<digits>[.<digits>]" exactly (no floating point, so every value we
// write reads back unchanged): the result is in 1/scale units, further
// fraction digits are cut. false for anything else or a value beyond 32 bits.
bool ParseScaled(const char* text, unsigned scale, uint32_t* out) {
  const char* p = text;
  while (*p == ' ') ++p;
  // Leading spaces are skipped, but a sign, a dot or an empty text fails here.
  if (*p < '0' || *p > '9') return false;
  unsigned long long whole = 0;
  while (*p >= '0' && *p <= '9') {
    whole = whole * 10 + static_cast<unsigned>(*p++ - '0');
    // Checked after each digit, so whole stays below 10 * 0xFFFFFFFF + 10 and cannot wrap in 64
    // bits.
    if (whole > 0xFFFFFFFFull) return false;
  }
  unsigned long long fraction = 0;
  // place starts at scale and drops by ten per digit, so scale 1000 takes three fraction digits,
  // scale 10 one and scale 1 none. For example "1.25" at scale 10 gives place 1, fraction 2 and
  // value 12.
  unsigned place = scale;
  if (*p == '.') {
    ++p;
    while (*p >= '0' && *p <= '9') {
      if (place > 1) {
        place /= 10;
        fraction += static_cast<unsigned>(*p - '0') * place;
      }
      ++p;
    }
  }
  while (*p == ' ') ++p;
  // Trailing spaces are allowed; any other trailing text, such as "5s", fails.
  if (*p != '\0') return false;
  // whole is at most 0xFFFFFFFF and scale at most 1000 here, so the product fits in 64 bits; the
  // check below then rejects "5000000" seconds at scale 1000.
  unsigned long long value = whole * scale + fraction;
  if (value > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

// Seconds text of a value in 1/scale units: whole seconds as "%u", else the
// fraction without trailing zeros, so 1500 ms is written "1.5".
std::string ScaledText(uint32_t value, unsigned scale) {
  char text[32];
  unsigned whole = value / scale, fraction = value % scale;
  if (fraction == 0) {
    snprintf(text, sizeof(text), "%u", whole);
    return text;
  }
  // Only scales 1000 and 10 are used: three zero-padded digits for ms, one for tenths. 1500 at
  // 1000 prints "1.500", trimmed to "1.5"; 5 at 10 prints "0.5".
  int digits = scale == 1000 ? 3 : 1;
  snprintf(text, sizeof(text), "%u.%0*u", whole, digits, fraction);
  std::string result = text;
  while (result.back() == '0') result.pop_back();
  return result;
}

// A value as the text the file holds (numbers are accepted too).
bool ValueText(const cJSON* item, std::string* text) {
  // A string is taken as it is; ParseScaled then decides whether it is a valid time or number.
  if (cJSON_IsString(item)) {
    *text = item->valuestring;
    return true;
  }
  // Numbers print with three decimals so that ParseScaled can read them: 2.5 becomes "2.500",
  // which gives 2500 ms or 25 tenths. Negatives, NaN, infinities, booleans and null are refused.
  if (cJSON_IsNumber(item) && std::isfinite(item->valuedouble) && item->valuedouble >= 0) {
    char number[48];
    snprintf(number, sizeof(number), "%.3f", item->valuedouble);
    *text = number;
    return true;
  }
  return false;
}

// A time in seconds into ms (scale 1000) or tenths (scale 10); false when absent or empty.
bool ReadTime(const cJSON* object, const char* key, unsigned scale, uint32_t* out) {
  std::string text;
  // An empty string counts as absent, so the caller's fallback applies without a warning.
  if (!ValueText(cJSON_GetObjectItemCaseSensitive(object, key), &text) || text.empty()) return false;
  if (!ParseScaled(text.c_str(), scale, out)) {
    LOG_WARN("%s \"%s\" is no time, ignored", key, MaskedValue(key, text.c_str()));
    return false;
  }
  return true;
}

template <typename T>
void ReadNumber(const cJSON* object, const char* key, T* field, uint32_t max) {
  std::string text;
  if (!ValueText(cJSON_GetObjectItemCaseSensitive(object, key), &text)) return;
  uint32_t value;
  if (!ParseScaled(text.c_str(), 1, &value) || value > max) {
    LOG_WARN("%s \"%s\" is no valid value, ignored", key, MaskedValue(key, text.c_str()));
    return;
  }
  *field = static_cast<T>(value);
}

// Text values of our JSON files carry no control characters.
std::string Printable(const char* text) {
  std::string clean;
  for (const char* p = text; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    // Drops bytes below 0x20 and 0x7f itself; bytes of 0x80 and above stay, so multi-byte UTF-8
    // text passes through.
    if (c >= 0x20 && c != 0x7f) clean += *p;
  }
  return clean;
}

// Takes ownership of object and frees it on every path; an empty result means printing failed,
// which WriteJsonFile then refuses.
std::string SerializeAndFree(cJSON* object) {
  char* printed = cJSON_PrintUnformatted(object);
  cJSON_Delete(object);
  if (printed == nullptr) return std::string();
  std::string text(printed);
  cJSON_free(printed);
  return text;
}

// The readers of our JSON files expect the terminating zero in the file.
int WriteJsonFile(const char* path, const std::string& text) {
  // An empty text, as from a failed print, writes nothing and returns -1.
  if (text.empty()) return -1;
  return WriteFileAtomic(path, text.c_str(), text.size() + 1);
}

// Unlike ConfigText this names the door sensor "DoorSnrType" and has no "AdminPswd", so loading it
// keeps the password already in the record.
std::string FactoryText() {
  const StaticConfig* board = GetStaticConfig();
  cJSON* object = cJSON_CreateObject();
  cJSON_AddStringToObject(object, "UnlockTime",
                          ScaledText(static_cast<uint32_t>(board->default_lock_time) * 1000, 1000).c_str());
  // default_gate_time is already in tenths: 25 is written "2.5".
  cJSON_AddStringToObject(object, "GateTime", ScaledText(static_cast<uint32_t>(board->default_gate_time), 10).c_str());
  cJSON_AddStringToObject(object, "ChimeTime", "2");
  cJSON_AddStringToObject(object, "Brightness", "5");
  cJSON_AddStringToObject(object, "Contrast", "5");
  cJSON_AddStringToObject(object, "Saturation", "5");
  cJSON_AddStringToObject(object, "VideoCodeType", "H265");
  cJSON_AddStringToObject(object, "NightVision", "Auto");
  cJSON_AddStringToObject(object, "Volume", "7");
  cJSON_AddStringToObject(object, "WiegandOutput", "0");
  cJSON_AddStringToObject(object, "LanguageIndex", "0");
  cJSON_AddStringToObject(object, "RelayType", std::to_string(Per_GetDefaultRelayType()).c_str());
  cJSON_AddStringToObject(object, "GateStatus", "0");
  // A board with a ring bell gets a 1 s ring-bell time, one without gets 0.
  cJSON_AddStringToObject(object, "DingDongTime", Per_IsRingBellPresent() ? "1" : "0");
  cJSON_AddStringToObject(object, "DoorSnrType", Per_IsDoorSensorEnabled() ? "1" : "0");
  cJSON_AddStringToObject(object, "DoorGateSel", "0");
  cJSON_AddStringToObject(object, "QRAvailable", "1");
  cJSON_AddStringToObject(object, "MultiUserEn", "0");
  return SerializeAndFree(object);
}

// Writes every record field but the sub_ ones, each as text; times go back to seconds, so
// ParseCustomerConfig reads the same value: unlock_time 1500 is "1.5".
std::string ConfigText(const CustomerConfig* config) {
  cJSON* object = cJSON_CreateObject();
  auto add_number = [object](const char* key, uint32_t value) {
    cJSON_AddStringToObject(object, key, std::to_string(value).c_str());
  };
  cJSON_AddStringToObject(object, "UnlockTime", ScaledText(config->unlock_time, 1000).c_str());
  cJSON_AddStringToObject(object, "GateTime", ScaledText(config->gate_time, 10).c_str());
  add_number("GateStatus", config->gate_status);
  add_number("ChimeTime", config->chime_time);
  add_number("Brightness", config->brightness);
  add_number("Contrast", config->contrast);
  add_number("Saturation", config->saturation);
  cJSON_AddStringToObject(object, "DingDongTime", ScaledText(config->ding_dong_time, 1000).c_str());
  cJSON_AddStringToObject(object, "VideoCodeType", CodecName(config->video_code_type));
  add_number("Volume", config->volume);
  add_number("DoorSensor", config->door_sensor);
  add_number("WiegandOutput", config->wiegand_output);
  add_number("LanguageIndex", config->language_index);
  add_number("RelayType", config->relay_type);
  cJSON_AddStringToObject(object, "NightVision", NightVisionName(config->night_vision));
  add_number("WiegandKeyEnable", config->wiegand_key_enable);
  add_number("WiegandKeyLength", config->wiegand_key_length);
  add_number("DoorGateSel", config->door_gate_sel);
  add_number("QRAvailable", config->qr_available);
  add_number("MultiUserEn", config->multi_user_en);
  cJSON_AddStringToObject(object, "AdminPswd", Printable(config->admin_pswd).c_str());
  return SerializeAndFree(object);
}

// Entry points that touch the record call this first, so a record used before InitCustomerConfig
// holds factory values rather than zeros.
void EnsureDefaults() {
  if (defaults_set) return;
  SetCustomerConfigDefaults(&customer_config);
  defaults_set = true;
}

// Sets the type, resets the encoder, then reloads the RTSP streams; used by the monitor command
// and by a reset whose codec differs from the running one.
void ApplyCodec(int type) {
  SetVideoEncodeType(type);
  ResetVideoEncoder();
  RTSPReloadStreams();
}

// Rewrites only "VideoCodeType" of the file. 0, or -1 when it cannot be written.
int SaveCodecToFile(int type) {
  // Called under file_lock by SetCustomerConfigByMonitor.
  std::string text;
  // A file that cannot be read or holds 10 characters or fewer is replaced by the factory text, so
  // the codec is written into a full set of keys.
  if (ReadFileLimited(kCustomerConfigFile, kMaxConfigRead, &text) != 0 || strlen(text.c_str()) <= 10)
    text = FactoryText();
  cJSON* object = cJSON_Parse(text.c_str());
  // A file that is no JSON object is rebuilt from the factory text too; its other values are then
  // lost.
  if (!cJSON_IsObject(object)) {
    cJSON_Delete(object);
    object = cJSON_Parse(FactoryText().c_str());
  }
  if (object == nullptr) return -1;
  // Deleted and added again, so that a member of another type, such as a number, does not remain.
  cJSON_DeleteItemFromObjectCaseSensitive(object, "VideoCodeType");
  cJSON_AddStringToObject(object, "VideoCodeType", CodecName(type));
  return WriteJsonFile(kCustomerConfigFile, SerializeAndFree(object));
}

cJSON* ReadJsonObjectFile(const char* path) {
  std::string text;
  cJSON* root = nullptr;
  // A file that ReadFileLimited refuses, or whose text is no JSON object, gives a new empty
  // object, so the setters below start from nothing.
  if (ReadFileLimited(path, kMaxJsonFile, &text) == 0) root = cJSON_Parse(text.c_str());
  if (!cJSON_IsObject(root)) {
    cJSON_Delete(root);
    root = cJSON_CreateObject();
  }
  return root;
}

int SetJsonFileItem(const char* path, const char* object_key, const char* key, cJSON* item) {
  // Takes ownership of item: it is freed here when any argument is null, otherwise moved into the
  // tree.
  if (path == nullptr || object_key == nullptr || key == nullptr || item == nullptr) {
    cJSON_Delete(item);
    return 0;
  }
  cJSON* root = ReadJsonObjectFile(path);
  cJSON* object = cJSON_GetObjectItemCaseSensitive(root, object_key);
  // A member of another type under object_key is replaced by an empty object, dropping what it
  // held.
  if (!cJSON_IsObject(object)) {
    cJSON_DeleteItemFromObjectCaseSensitive(root, object_key);
    object = cJSON_AddObjectToObject(root, object_key);
  }
  cJSON_DeleteItemFromObjectCaseSensitive(object, key);
  cJSON_AddItemToObject(object, key, item);
  // 1 for a written file, else 0, unlike the 0 or -1 results elsewhere in this file.
  return WriteJsonFile(path, SerializeAndFree(root)) == 0 ? 1 : 0;
}
}  // namespace

void SetCustomerConfigDefaults(CustomerConfig* config) {
  const StaticConfig* board = GetStaticConfig();
  // Zeroed first, so fields set nowhere below (night_vision, door_sensor, gate_status, the Wiegand
  // fields, door_gate_sel, language_index, multi_user_en) start at 0.
  memset(config, 0, sizeof(*config));
  config->unlock_time = static_cast<uint32_t>(board->default_lock_time) * 1000;
  config->chime_time = 2;
  config->ding_dong_time = 1000;
  config->brightness = config->contrast = config->saturation = 5;
  config->video_code_type = 1;
  config->gate_time = static_cast<uint32_t>(board->default_gate_time);
  config->relay_type = static_cast<uint32_t>(Per_GetDefaultRelayType());
  config->volume = 7;
  config->qr_available = 1;
  // admin_pswd has room for four characters and the terminating zero.
  strcpy(config->admin_pswd, "0000");
  config->sub_brightness = config->sub_contrast = config->sub_saturation = 5;
  config->sub_volume = 7;
  // Copies the unlock time set above, so it must follow that assignment.
  config->sub_unlock_time = config->unlock_time;
}

CustomerConfig* GetCustomerConfig() {
  EnsureDefaults();
  return &customer_config;
}

int ParseCustomerConfig(const char* text, CustomerConfig* record) {
  // Fills only over what record holds: absent or invalid keys keep the current value, except the
  // unlock and ring-bell times, which fall back to factory times.
  if (text == nullptr || record == nullptr) return -1;
  std::string error;
  cJSON* object = ParseJsonText(text, &error);
  if (!cJSON_IsObject(object)) {
    LOG_ERROR("JSON parse error:%s", object ? MaskSecrets(object).c_str() : error.c_str());
    cJSON_Delete(object);
    return -1;
  }
  const StaticConfig* board = GetStaticConfig();
  // "2.5" gives 2500 ms; an absent or bad value takes the board default rather than the record's
  // value.
  if (!ReadTime(object, "UnlockTime", 1000, &record->unlock_time)) {
    record->unlock_time = static_cast<uint32_t>(board->default_lock_time) * 1000;
  }
  if (!ReadTime(object, "DingDongTime", 1000, &record->ding_dong_time)) record->ding_dong_time = 1000;
  // GateTime keeps the record's value when absent or bad; "2.5" becomes 25 tenths.
  ReadTime(object, "GateTime", 10, &record->gate_time);
  // No upper bound: any 32-bit count is taken.
  ReadNumber(object, "ChimeTime", &record->chime_time, 0xFFFFFFFFu);
  // A level outside its table keeps the default: a stored volume of 10 or
  // more would mute the speaker at every start.
  ReadNumber(object, "Brightness", &record->brightness, kMaxMediaLevel);
  ReadNumber(object, "Contrast", &record->contrast, kMaxMediaLevel);
  ReadNumber(object, "Saturation", &record->saturation, kMaxMediaLevel);
  ReadNumber(object, "Volume", &record->volume, kMaxMediaLevel);
  // The 255 caps fit the uint8_t fields, so the cast in ReadNumber keeps the value whole.
  ReadNumber(object, "GateStatus", &record->gate_status, 255);
  ReadNumber(object, "WiegandOutput", &record->wiegand_output, 0xFFFFFFFFu);
  ReadNumber(object, "LanguageIndex", &record->language_index, 255);
  ReadNumber(object, "WiegandKeyEnable", &record->wiegand_key_enable, 255);
  ReadNumber(object, "WiegandKeyLength", &record->wiegand_key_length, 255);
  ReadNumber(object, "DoorGateSel", &record->door_gate_sel, 255);
  ReadNumber(object, "QRAvailable", &record->qr_available, 255);
  ReadNumber(object, "MultiUserEn", &record->multi_user_en, 255);
  // The factory file names the door sensor "DoorSnrType", the saved file "DoorSensor".
  if (cJSON_HasObjectItem(object, "DoorSensor")) {
    ReadNumber(object, "DoorSensor", &record->door_sensor, 255);
  } else {
    ReadNumber(object, "DoorSnrType", &record->door_sensor, 255);
  }
  const cJSON* codec = cJSON_GetObjectItemCaseSensitive(object, "VideoCodeType");
  // A present codec that is not exactly the string "H264", a number 0 included, means H265.
  if (codec) record->video_code_type = (cJSON_IsString(codec) && strcmp(codec->valuestring, "H264") == 0) ? 0 : 1;
  const cJSON* night = cJSON_GetObjectItemCaseSensitive(object, "NightVision");
  if (night) {
    const char* mode = cJSON_IsString(night) ? night->valuestring : "";
    // Any other text, or a value that is no string, means Auto.
    record->night_vision = strcmp(mode, "On") == 0 ? 2 : (strcmp(mode, "Off") == 0 ? 1 : 0);
  }
  if (cJSON_HasObjectItem(object, "RelayType")) {
    // This value marks "none valid": ReadNumber leaves it when the value is bad or above 3, and
    // the board's own relay type is used. A stored 2 on a board whose default is 1 becomes 1.
    uint32_t relay = 0xFFFFFFFFu;
    ReadNumber(object, "RelayType", &relay, 3);
    int board_type = Per_GetDefaultRelayType();
    // "No second relay" only holds on a board that has none.
    if (relay == 0xFFFFFFFFu || (relay == 2 && board_type != 2)) relay = static_cast<uint32_t>(board_type);
    record->relay_type = relay;
  }
  const cJSON* password = cJSON_GetObjectItemCaseSensitive(object, "AdminPswd");
  // snprintf cuts a longer password to four characters.
  if (cJSON_IsString(password)) snprintf(record->admin_pswd, sizeof(record->admin_pswd), "%s", password->valuestring);
  cJSON_Delete(object);
  return 0;
}

int WriteDefaultCustomerConfig() {
  // Held across the write and the removal so no other save lands between them.
  std::lock_guard<std::mutex> guard(file_lock);
  if (WriteJsonFile(kCustomerConfigFile, FactoryText()) == 0) return 0;
  // A restore must not keep the old settings for want of space to write the new ones.
  if (unlink(Plat_Path(kCustomerConfigFile).c_str()) == 0 || errno == ENOENT) {
    LOG_ERROR("%s removed: the factory values load from its absence", kCustomerConfigFile);
    return 0;
  }
  return -1;
}

int LoadCustomerConfig() {
  EnsureDefaults();
  // If even the removal fails, the read below fails and -1 is returned.
  if (!DeviceFileExists(kCustomerConfigFile)) WriteDefaultCustomerConfig();
  std::string text;
  if (ReadFileLimited(kCustomerConfigFile, kMaxConfigRead, &text) != 0) {
    LOG_ERROR("cannot read %s", kCustomerConfigFile);
    return -1;
  }
  // Parses into the live record, so keys absent from the file keep what the record holds.
  return ParseCustomerConfig(text.c_str(), &customer_config);
}

int SaveCustomerConfig() {
  EnsureDefaults();
  int result;
  {
    std::lock_guard<std::mutex> guard(file_lock);
    // The record is serialised inside the lock, so the file gets the values as they are at the
    // write.
    result = WriteJsonFile(kCustomerConfigFile, ConfigText(&customer_config));
  }
  // Runs outside the lock and even after a failed write, so the web document follows the record in
  // memory.
  RebuildWebConfig();
  return result;
}

int CommitCustomerConfig(const CustomerConfig& before) {
  EnsureDefaults();
  int result = 0;
  {
    std::lock_guard<std::mutex> guard(file_lock);
    if (WriteJsonFile(kCustomerConfigFile, ConfigText(&customer_config)) != 0) {
      LOG_ERROR("%s not saved: the change is undone", kCustomerConfigFile);
      // Put back under the lock, so no other save writes the rejected values in between.
      customer_config = before;
      result = -1;
    }
  }
  RebuildWebConfig();
  return result;
}

namespace {
void Apply(bool night_vision) {
  EnsureDefaults();
  // DoorRingEn follows whether a chime time is set; the user settings are saved before the media
  // settings are handed on.
  GetUserSetting()->DoorRingEn = customer_config.chime_time != 0 ? 1 : 0;
  SaveUserSetting();
  if (night_vision) SetNightVisionMode(customer_config.night_vision);
  MediaConfig media;
  // Media values pass through the same MediaConfig shape that SaveMediaConfig takes from monitors.
  GetCustomerMediaConfig(&media);
  UpdateMediaConfig(&media);
}
}  // namespace

void ApplyCustomerConfig() { Apply(true); }

void InitCustomerConfig() {
  // Defaults are set unconditionally here, replacing anything an earlier EnsureDefaults left.
  SetCustomerConfigDefaults(&customer_config);
  defaults_set = true;
  // The encoder gets the default codec before the load and is set again below only when the loaded
  // value differs.
  SetVideoEncodeType(customer_config.video_code_type);
  LoadCustomerConfig();
  // The same DoorRingEn step as in Apply, which ApplyCustomerConfig runs again right after.
  GetUserSetting()->DoorRingEn = customer_config.chime_time != 0 ? 1 : 0;
  SaveUserSetting();
  ApplyCustomerConfig();
  if (GetVideoEncodeType() != customer_config.video_code_type) SetVideoEncodeType(customer_config.video_code_type);
  // The tools mailbox starts last, once the record holds loaded values.
  StartToolsMailbox();
}

int ResetCustomerConfig(bool night_vision) {
  WriteDefaultCustomerConfig();
  LoadCustomerConfig();
  Apply(night_vision);
  // Returns 1 only when the codec differs and Orvi_CheckDeviceBin is true; the encoder is then
  // left as it is for the caller's restart.
  if (GetVideoEncodeType() != customer_config.video_code_type) {
    // With a cloud identity the caller restarts the device instead.
    if (Orvi_CheckDeviceBin()) return 1;
    ApplyCodec(customer_config.video_code_type);
  }
  // The board's settings hook is empty in this build.
  return 0;
}

int SaveMediaConfig(const MediaConfig* config) {
  if (config == nullptr) return -1;
  EnsureDefaults();
  // Kept so that CommitCustomerConfig can undo all the field changes below together when the file
  // cannot be written.
  const CustomerConfig before = customer_config;
  customer_config.brightness = config->brightness;
  customer_config.contrast = config->contrast;
  customer_config.saturation = config->saturation;
  customer_config.volume = config->volume;
  // ring_time is stored as ms in ding_dong_time, the field GetCustomerMediaConfig hands back.
  customer_config.ding_dong_time = config->ring_time;
  customer_config.door_sensor = config->door_sensor_type;
  // A Wiegand output change goes to the board's Wiegand hook (empty in this build).
  customer_config.wiegand_output = config->wiegand_output;
  return CommitCustomerConfig(before);
}

void GetCustomerMediaConfig(MediaConfig* config) {
  EnsureDefaults();
  // Zeroed first, so MediaConfig members this record has no value for read 0.
  memset(config, 0, sizeof(*config));
  config->brightness = customer_config.brightness;
  config->contrast = customer_config.contrast;
  config->saturation = customer_config.saturation;
  config->volume = customer_config.volume;
  config->ring_time = customer_config.ding_dong_time;
  config->door_sensor_type = customer_config.door_sensor;
  // wiegand_output is 32 bits in the record but 8 here: 300 reads back as 44.
  config->wiegand_output = static_cast<uint8_t>(customer_config.wiegand_output);
}

// door_gate_sel 2 gives lock 0 and gate 1; 3 selects both.
int IsLockSelected() { return Per_IsGatePresent() ? (GetCustomerConfig()->door_gate_sel & 0x01) : 0; }

int IsGateSelected() { return Per_IsGatePresent() ? ((GetCustomerConfig()->door_gate_sel >> 1) & 0x01) : 0; }

void SetCustomerConfigByMonitor(const char* json) {
  EnsureDefaults();
  cJSON* object = ParseJsonObjectLogged(json);
  if (object == nullptr) return;
  // The command is refused unless it carries bind evidence for a ring that isMonitorConfigurable
  // allows.
  int ring = FindJsonBindEvidenceRing(object);
  const bool refused = ring < 0 || !isMonitorConfigurable(ring, nullptr);
  // Said once the evidence is checked: any host sends this at will.
  LOG_INFO_THROTTLED_IF(refused, "monitor config:%s", MaskSecrets(object).c_str());
  if (refused) {
    cJSON_Delete(object);
    return;
  }
  const cJSON* codec = cJSON_GetObjectItemCaseSensitive(object, "VideoCodeType");
  // Stays -1 for any other codec text or number, and then nothing changes; keys other than
  // "VideoCodeType" are never acted on.
  int type = -1;
  if (cJSON_IsString(codec)) {
    if (strcmp(codec->valuestring, "H264") == 0) type = 0;
    if (strcmp(codec->valuestring, "H265") == 0) type = 1;
  } else if (cJSON_IsNumber(codec) && (codec->valueint == 0 || codec->valueint == 1)) {
    type = codec->valueint;
  }
  // The tree is freed before the file work; only type is used from here on.
  cJSON_Delete(object);
  if (type < 0) return;
  {
    std::lock_guard<std::mutex> guard(file_lock);
    // Compared under the lock, so two commands for the same codec do not both write the file and
    // reboot.
    if (type == customer_config.video_code_type) return;
    // Stored first: a codec the file cannot keep is not switched to either.
    if (SaveCodecToFile(type) != 0) {
      LOG_ERROR("codec %s not stored: the encoder keeps %s", CodecName(type),
                CodecName(customer_config.video_code_type));
      return;
    }
    // The record changes only after the file holds the new codec, inside the same lock.
    customer_config.video_code_type = static_cast<uint8_t>(type);
  }
  // The web rebuild, encoder switch and reboot all run after the lock is released.
  RebuildWebConfig();
  ApplyCodec(type);
  // On a cloud-capable device the switch is followed by a reboot; the codec is already in the
  // file, so the restart loads it.
  if (Orvi_IsCloudSupported()) {
    LOG_ERROR("-R-E-B-O-O-T-%d", kRebootByMonitorConfig);
    RebootSystem();
  }
}

int SetJsonFileNumber(const char* path, const char* object_key, const char* key, double number) {
  // The number replaces whatever member, of any type, was under key.
  return SetJsonFileItem(path, object_key, key, cJSON_CreateNumber(number));
}

int SetJsonFileString(const char* path, const char* object_key, const char* key, const char* text) {
  // A null text is stored as an empty string, with control characters dropped.
  return SetJsonFileItem(path, object_key, key, cJSON_CreateString(Printable(text ? text : "").c_str()));
}

int GenerateDefaultPasswordByMac(char* output, size_t size) {
  // size must hold four digits and the zero; output holds "0000" on every failure after this
  // check.
  if (output == nullptr || size < 5) return -1;
  snprintf(output, size, "0000");
  std::string text;
  // A colon-separated address takes 17 characters, within this 23-byte cap.
  if (ReadFileLimited(kMacFile, 23, &text) != 0) return -1;
  unsigned char mac[6];
  // %2hhx reads up to two hex digits per byte; any mismatch before the sixth byte returns -1,
  // while text after it is ignored.
  if (sscanf(text.c_str(), "%2hhx:%2hhx:%2hhx:%2hhx:%2hhx:%2hhx", &mac[0], &mac[1], &mac[2], &mac[3], &mac[4],
             &mac[5]) != 6) {
    return -1;
  }
  LOG_INFO("MAC parsed successfully: %02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  // FNV-1a over the six bytes: every bit of the address moves the password.
  uint32_t hash = 2166136261u;
  for (unsigned char byte : mac) hash = (hash ^ byte) * 16777619u;
  // The hash modulo 10000, zero-padded, gives four digits: a hash of 123450042 gives "0042".
  snprintf(output, size, "%04u", hash % 10000u);
  return 0;
}
