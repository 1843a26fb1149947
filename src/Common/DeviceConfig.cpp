// Static hardware description: defaults, JSON parse, summary, panel-configuration answer.
#include "DeviceConfig.h"

#include <cJSON.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ComTask.h"
#include "CustomerConfig.h"
#include "DebugLog.h"
#include "DeviceBind.h"
#include "FileUtil.h"
#include "JsonValue.h"
#include "SecretText.h"
#include "Peripheral/Peripheral.h"
#include "orvi/OrviCloud.h"
#include "orvi/OrviConfig.h"

namespace {
// The most bytes LoadStaticConfig asks ReadFileLimited to read from the description file.
constexpr size_t kMaxStaticConfig = 1024;
// The file's "Device" value only has to contain this text, so a substring match such as "K7731M-A"
// passes too; DefaultFileText writes it as it stands.
constexpr const char* kDeviceType = "K7731M";
// The command number of the answer that HandleGetPanelConfigEvent sends back.
constexpr int kPanelConfigAnswer = 91;

// The one record that every accessor reads. LoadStaticConfig fills it, and until then
// EnsureDefaults gives it the defaults on first use.
StaticConfig static_config;
bool defaults_set = false;

// This lets GetStaticConfig be called before LoadStaticConfig: the first call sets the defaults
// once, and later calls leave the record as it is.
void EnsureDefaults() {
  if (defaults_set) return;
  SetStaticConfigDefaults(&static_config);
  defaults_set = true;
}

// One value of the file as a 32-bit number (the record's fields are no
// wider). The file writes numbers as decimal texts, read up to the first
// character that is no digit; plain JSON numbers count by their whole part.
// A value beyond 32 bits is refused, the same on the board's 32-bit build
// as here: true with the value, false for a value that is no such number.
bool ReadWhole(const cJSON* item, long* out) {
  int64_t value = 0;
  if (cJSON_IsNumber(item)) {
    // Only the whole part is kept, so 2.9 reads as 2 and -2.9 as -2. Any nonzero result from
    // Json_WholeNumber, given the 32-bit bounds, refuses the value.
    if (Json_WholeNumber(std::trunc(item->valuedouble), INT32_MIN, INT32_MAX, &value) != 0) return false;
  } else if (cJSON_IsString(item)) {
    errno = 0;
    // Digits are read up to the first character that is no digit, so "12s" gives 12. ERANGE
    // catches texts beyond 64 bits, and the bounds test catches those beyond 32.
    long long parsed = strtoll(item->valuestring, nullptr, 10);
    if (errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX) return false;
    value = parsed;
  } else {
    return false;
  }
  *out = static_cast<long>(value);
  return true;
}

// A member read by ReadWhole; false when absent, and when out of range with a log line.
bool ReadInt(const cJSON* object, const char* key, long* out) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
  if (item == nullptr) return false;
  if (ReadWhole(item, out)) return true;
  // Only a number or a string that failed is logged. A member of any other JSON type is dropped
  // without a log line.
  if (cJSON_IsNumber(item) || cJSON_IsString(item)) LOG_ERROR("error:%s is no 32-bit number, ignored", key);
  return false;
}

// The text form of a value ("3", "0.5"), for the gate time's "." test.
bool ReadText(const cJSON* object, const char* key, std::string* out) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
  if (cJSON_IsString(item)) {
    *out = item->valuestring;
    return true;
  }
  // A numeric value is turned back into text so the gate-time '.' test sees what a string would
  // give: 3 gives "3", 0.5 gives "0.5". Whole values under 1e15 use %.0f so they print without an
  // exponent.
  if (cJSON_IsNumber(item) && std::isfinite(item->valuedouble)) {
    char text[48];
    if (item->valuedouble == std::floor(item->valuedouble) && std::fabs(item->valuedouble) < 1e15) {
      snprintf(text, sizeof(text), "%.0f", item->valuedouble);
    } else {
      snprintf(text, sizeof(text), "%g", item->valuedouble);
    }
    *out = text;
    return true;
  }
  return false;
}

// Logs the failing key, or the parser's message, with a step number: 0 for a text that is no
// object, 1 for Device, 2 for Crop. Always returns -1; a null position prints as empty.
int Fail(const char* position, int step) {
  LOG_ERROR("error:%s %d", position ? position : "", step);
  return -1;
}

void PrintSummary(const StaticConfig* config) {
  LOG_INFO("========== Static Device Configuration ==========");
  LOG_INFO("Display Settings: X=%d, Y=%d, Width=%d, Height=%d", config->crop_x, config->crop_y, config->crop_width,
           config->crop_height);
  LOG_INFO("Peripheral Status: Lock=%d, Gate=%d, RingBell=%d, ExitButton=%d, DoorSensor=%d, RF433=%d",
           config->peripherals[0], config->peripherals[1], config->peripherals[2], config->peripherals[3],
           config->peripherals[4], config->peripherals[5]);
  LOG_INFO("Timing Settings: RingButton=%d, DefaultLockTime=%ds, DefaultGateTime=%ds", config->ring_button_count,
           config->default_lock_time, config->default_gate_time);
  LOG_INFO("Device Model: Type=%d, WideAngle=%d, HardwareVersion=%d", config->model, config->wide_angle,
           config->hardware_version);
  LOG_INFO("WebLog Level: %d", config->web_log_level);
  if (config->mapping_enabled) {
    LOG_INFO("Button Mapping Enabled:");
    // Only nonzero targets are listed, so a button mapped to 0 does not appear.
    for (int i = 0; i < 4; ++i) {
      if (config->mapping[i]) LOG_INFO("  Button %d -> %d", i, config->mapping[i]);
    }
  } else {
    LOG_INFO("Button Mapping: Disabled");
  }
  LOG_INFO("Customer ID: %d", config->customer_id);
  if (config->vpid[0]) {
    LOG_INFO("Push Video PID: %s", config->vpid);
  } else {
    LOG_INFO("Push Video PID: Not configured");
  }
  LOG_INFO("Serial Keyboard: Not supported");
  LOG_INFO("Cloud Connect: %s", Orvi_IsCloudSupported() ? "Supported" : "Not supported");
  LOG_INFO("SD/MMC Storage: Not supported");
  LOG_INFO("PCF8563 RTC: Not supported");
  LOG_INFO("Play Ring: Supported");
}

// Builds the text written when the file is missing. Every number goes out as a decimal string, the
// form ReadWhole reads. Mapping, Hardware, HighBriIR and VPID are left out.
std::string DefaultFileText(const StaticConfig* config) {
  auto number = [](long value) { return std::to_string(value); };
  cJSON* object = cJSON_CreateObject();
  cJSON_AddStringToObject(object, "Device", kDeviceType);
  cJSON* crop = cJSON_AddObjectToObject(object, "Crop");
  cJSON_AddStringToObject(crop, "x", number(config->crop_x).c_str());
  cJSON_AddStringToObject(crop, "y", number(config->crop_y).c_str());
  cJSON_AddStringToObject(crop, "width", number(config->crop_width).c_str());
  cJSON_AddStringToObject(crop, "height", number(config->crop_height).c_str());
  cJSON* list = cJSON_AddObjectToObject(object, "PeripheralList");
  const char* names[6] = {"Lock", "Gate", "RingBell", "ExitButton", "DoorSensor", "RF433"};
  for (int i = 0; i < 6; ++i) cJSON_AddStringToObject(list, names[i], number(config->peripherals[i]).c_str());
  cJSON_AddStringToObject(object, "RingButton", number(config->ring_button_count).c_str());
  cJSON_AddStringToObject(object, "DefaultLockTime", number(config->default_lock_time).c_str());
  char gate[16];
  // The gate time goes out as seconds with one decimal, so the default of 2 tenths becomes "0.2".
  // When read back, that text contains '.', so ParseConfigText falls to its own default of 2
  // again.
  snprintf(gate, sizeof(gate), "%.1f", config->default_gate_time / 10.0);
  cJSON_AddStringToObject(object, "DefaultGateTime", gate);
  cJSON_AddStringToObject(object, "CustomerID", number(config->customer_id).c_str());
  cJSON_AddStringToObject(object, "Model", number(config->model).c_str());
  cJSON_AddStringToObject(object, "WideAngle", number(config->wide_angle).c_str());
  cJSON_AddStringToObject(object, "WebLogLevel", number(config->web_log_level).c_str());
  char* printed = cJSON_Print(object);
  cJSON_Delete(object);
  // A failed print gives an empty string rather than a null text.
  std::string text = printed ? printed : "";
  cJSON_free(printed);
  return text;
}
}  // namespace

// All fields are zeroed first, so peripherals, mapping, model and vpid start at 0. Only the four
// fields below differ from zero.
void SetStaticConfigDefaults(StaticConfig* config) {
  memset(config, 0, sizeof(*config));
  config->ring_button_count = 1;
  config->default_lock_time = 5;
  config->default_gate_time = 2;
  config->web_log_level = 2;
}

// Only Device and all four Crop members are required. Anything else missing either falls back to a
// default or, for peripherals, mapping and hardware version, keeps what the record held before.
int ParseConfigText(const char* text, StaticConfig* record) {
  if (text == nullptr || record == nullptr) return -1;
  std::string error;
  cJSON* root = ParseJsonText(text, &error);
  // ParseJsonText's message becomes the position in the failure log. A valid JSON text that is no
  // object also fails here, and root is deleted either way, since cJSON_Delete accepts null.
  if (!cJSON_IsObject(root)) {
    cJSON_Delete(root);
    return Fail(error.c_str(), 0);
  }
  // Parsed into a copy: a rejected file leaves the record as it was.
  StaticConfig parsed = *record;
  int result = -1;
  long value;
  std::string gate;
  const cJSON* device = cJSON_GetObjectItemCaseSensitive(root, "Device");
  const cJSON* crop = cJSON_GetObjectItemCaseSensitive(root, "Crop");
  const cJSON* list = cJSON_GetObjectItemCaseSensitive(root, "PeripheralList");
  const cJSON* hardware = cJSON_GetObjectItemCaseSensitive(root, "Hardware");
  long crop_values[4];
  const char* crop_keys[4] = {"x", "y", "width", "height"};
  if (!cJSON_IsString(device)) {
    Fail("Device", 1);
    goto done;
  }
  if (strstr(device->valuestring, kDeviceType) == nullptr) {
    LOG_ERROR("error:Device type error %s", device->valuestring);
    goto done;
  }
  if (!cJSON_IsObject(crop)) {
    Fail("Crop", 2);
    goto done;
  }
  // One missing or unreadable crop member rejects the whole file, so the four crop fields are only
  // ever written together.
  for (int i = 0; i < 4; ++i) {
    if (!ReadInt(crop, crop_keys[i], &crop_values[i])) {
      Fail(crop_keys[i], 2);
      goto done;
    }
  }
  parsed.crop_x = static_cast<int32_t>(crop_values[0]);
  parsed.crop_y = static_cast<int32_t>(crop_values[1]);
  parsed.crop_width = static_cast<int32_t>(crop_values[2]);
  parsed.crop_height = static_cast<int32_t>(crop_values[3]);

  if (cJSON_IsObject(list)) {
    const char* names[6] = {"Lock", "Gate", "RingBell", "ExitButton", "DoorSensor", "RF433"};
    for (int i = 0; i < 6; ++i) {
      if (ReadInt(list, names[i], &value)) parsed.peripherals[i] = static_cast<uint8_t>(value);
    }
  }
  // Unlike the peripherals, an absent RingButton resets to 1 rather than keeping the earlier
  // value.
  parsed.ring_button_count = ReadInt(root, "RingButton", &value) ? static_cast<int32_t>(value) : 1;

  if (cJSON_IsObject(hardware)) {
    const cJSON* mapping = cJSON_GetObjectItemCaseSensitive(hardware, "Mapping");
    // An empty or absent Mapping leaves mapping_enabled and the mapping as they were. Only the
    // first four entries are read, and with fewer entries the remaining slots keep their previous
    // values.
    if (cJSON_IsArray(mapping) && cJSON_GetArraySize(mapping) > 0) {
      parsed.mapping_enabled = 1;
      for (int i = 0; i < 4 && i < cJSON_GetArraySize(mapping); ++i) {
        const cJSON* item = cJSON_GetArrayItem(mapping, i);
        long number = 0;
        // An entry that is neither number nor string stays 0 without a log line. Each entry is
        // then reduced into 0..3: 5 gives 1, and -1 gives ((-1 % 4) + 4) % 4 = 3.
        if ((cJSON_IsNumber(item) || cJSON_IsString(item)) && !ReadWhole(item, &number)) {
          LOG_ERROR("error:Mapping %d is no 32-bit number, button 0", i);
        }
        // A negative entry still names one of the four buttons.
        parsed.mapping[i] = static_cast<uint8_t>(((number % 4) + 4) % 4);
      }
    }
    // Version is narrowed to a byte, so 300 is kept as 44.
    if (ReadInt(hardware, "Version", &value)) parsed.hardware_version = static_cast<uint8_t>(value);
  }

  // The value is reduced modulo 256 through unsigned arithmetic: 300 gives 44, -1 gives 255, and
  // 256 gives 0, which the next step turns into 5.
  if (ReadInt(root, "DefaultLockTime", &value)) {
    parsed.default_lock_time = static_cast<int32_t>(static_cast<uint32_t>(value) % 256);
  } else {
    LOG_ERROR("error:%s,no Lock Time", "DefaultLockTime");
    parsed.default_lock_time = 0;
  }
  if (parsed.default_lock_time == 0) parsed.default_lock_time = 5;

  // The text is a whole number of seconds, stored in tenths: "3" gives 30, and "30" gives 300 %
  // 256 = 44. A text with '.', such as "0.5", leaves tenths at 0, so the default of 2 is used; any
  // result of 0 does the same.
  if (ReadText(root, "DefaultGateTime", &gate)) {
    long tenths = 0;
    if (gate.find('.') == std::string::npos) {
      tenths = static_cast<long>((strtoull(gate.c_str(), nullptr, 10) * 10) % 256);
    }
    parsed.default_gate_time = tenths == 0 ? 2 : static_cast<int32_t>(tenths);
  } else {
    LOG_ERROR("error:%s,no Gate Time", "DefaultGateTime");
    parsed.default_gate_time = 2;
  }

  parsed.customer_id = ReadInt(root, "CustomerID", &value) ? static_cast<int32_t>(value) : 0;
  parsed.model = ReadInt(root, "Model", &value) ? static_cast<uint8_t>(value) : 0;
  parsed.wide_angle = ReadInt(root, "WideAngle", &value) ? static_cast<uint8_t>(value) : 0;
  parsed.high_bri_ir = ReadInt(root, "HighBriIR", &value) ? static_cast<uint8_t>(value) : 0;
  parsed.web_log_level = ReadInt(root, "WebLogLevel", &value) ? static_cast<int32_t>(value) : 2;
  {
    const cJSON* vpid = cJSON_GetObjectItemCaseSensitive(root, "VPID");
    // The value is truncated to fit vpid's 33 bytes; an absent or non-string VPID clears it.
    snprintf(parsed.vpid, sizeof(parsed.vpid), "%s", cJSON_IsString(vpid) ? vpid->valuestring : "");
  }
  *record = parsed;
  result = 0;
// The single exit that frees root. result stays -1 unless every step above succeeded.
done:
  cJSON_Delete(root);
  return result;
}

// The record is reset to the defaults on each call, so fields the file leaves out never keep
// values from an earlier load.
int LoadStaticConfig() {
  // The board's defaults are in place before the description is read.
  Per_SetBoardDefaults();
  SetStaticConfigDefaults(&static_config);
  defaults_set = true;
  std::string text;
  // On a read failure the defaults are written out as a new file for the next start, and this
  // start reports -1 without printing the summary.
  if (ReadFileLimited(kStaticConfigFile, kMaxStaticConfig, &text) != 0) {
    LOG_ERROR("%s missing, writing the defaults", kStaticConfigFile);
    WriteFileAtomic(kStaticConfigFile, DefaultFileText(&static_config));
    return -1;
  }
  // A file that does not parse keeps the defaults set above, and the summary is skipped.
  if (ParseConfigText(text.c_str(), &static_config) != 0) return -1;
  PrintSummary(&static_config);
  return 0;
}

const StaticConfig* GetStaticConfig() {
  EnsureDefaults();
  return &static_config;
}

int IsKModel() { return GetStaticConfig()->model == 1 || GetStaticConfig()->model == 2; }
int IsModelType2() { return GetStaticConfig()->model == 2; }
int GetWebLogLevel() { return GetStaticConfig()->web_log_level; }
const char* GetVPID() { return GetStaticConfig()->vpid; }

// With mapping {2, 0, 3, 1} enabled, button 0 gives 2 and button 3 gives 1. A button outside 0..3,
// or any button while mapping is disabled, comes back unchanged, so 7 gives 7.
int GetButtonMapping(int button) {
  const StaticConfig* config = GetStaticConfig();
  if (config->mapping_enabled && button >= 0 && button < 4) return config->mapping[button];
  return button;
}

// Fixed answers for this build: no video status manager, no sub-devices, and the keyboard thread
// on.
int IsVideoStatusManagerEnabled() { return 0; }
int GetSubDeviceCount() { return 0; }
int IsKeyBoardThreadEnabled() { return 1; }

void HandleGetPanelConfigEvent(const char* json, const char* ip) {
  cJSON* request = ParseJsonObjectLogged(json);
  if (request == nullptr) return;
  // Only a request whose bind evidence names a ring gets an answer; an unparsable body or unknown
  // evidence gets no reply at all. The ring is not used past this test.
  int ring = FindJsonBindEvidenceRing(request);
  cJSON_Delete(request);
  if (ring < 0) return;

  const CustomerConfig* config = GetCustomerConfig();
  cJSON* answer = cJSON_CreateObject();
  cJSON_AddNumberToObject(answer, "Volume", config->volume);
  cJSON_AddNumberToObject(answer, "Brightness", config->brightness);
  cJSON_AddNumberToObject(answer, "Contrast", config->contrast);
  cJSON_AddNumberToObject(answer, "Saturation", config->saturation);
  cJSON_AddNumberToObject(answer, "UnlockTime", config->unlock_time);
  // gate_time is sent multiplied by 100, so a stored 2 goes out as 200.
  cJSON_AddNumberToObject(answer, "GateTime", static_cast<double>(config->gate_time) * 100);
  cJSON_AddNumberToObject(answer, "NightVision", config->night_vision);
  cJSON_AddNumberToObject(answer, "DingDongTime", config->ding_dong_time);
  cJSON_AddNumberToObject(answer, "DoorSnrType", config->door_sensor);
  cJSON_AddNumberToObject(answer, "DoorGateSel", config->door_gate_sel);
  // Every ring's monitors read QR codes in this build; no ring has a bind password.
  cJSON_AddNumberToObject(answer, "QRAvailable", config->qr_available);
  // WiegandOutput is included only when it equals 3; any other value leaves the key out.
  if (config->wiegand_output == 3) cJSON_AddNumberToObject(answer, "WiegandOutput", config->wiegand_output);
  AlarmZone zone = Orvi_GetAlarmZone();
  char zone_text[32];
  // The zone goes out as one text: the enable flag, then x, y, width and height, separated by '|',
  // for example "1|10|20|160|120".
  snprintf(zone_text, sizeof(zone_text), "%d|%d|%d|%d|%d", Orvi_GetAlarmZoneEnable(), zone.x, zone.y, zone.width,
           zone.height);
  cJSON_AddStringToObject(answer, "DetZone", zone_text);
  char* text = cJSON_PrintUnformatted(answer);
  cJSON_Delete(answer);
  if (text == nullptr) return;
  // The unformatted text goes back to the requesting address as command 91 and is then freed here.
  SendMonitorCommand(ip, kPanelConfigAnswer, text);
  cJSON_free(text);
}
