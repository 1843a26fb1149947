// Panel settings and notices from monitors: panel options, the detection
// zone, doorbell feedback, the password event and QR-code results.
#include <cjson/cJSON.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "CustomerConfig.h"
#include "DebugLog.h"
#include "DeviceBind.h"
#include "DeviceEvent.h"
#include "Global.h"
#include "Media/Audio.h"
#include "Peripheral/SerialKeyboard.h"
#include "SecretText.h"
#include "TimeTask.h"
#include "orvi/OrviConfig.h"

namespace {
constexpr int kDpTypeBool = 0;
constexpr int kDpTypeString = 2;
constexpr uint32_t kQrFeedbackTicks = 100;  // one beep per second at most

// A member holding a byte as decimal text; 1 with the value, 0 when absent,
// -1 (logged) when it is no such text.
int ByteText(const cJSON* root, const char* key, uint8_t* value) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
  if (item == nullptr) return 0;
  if (!cJSON_IsString(item) || item->valuestring[0] == '\0') {
    LOG_WARN("%s: not a decimal text", key);
    return -1;
  }
  char* end = nullptr;
  errno = 0;
  long number = strtol(item->valuestring, &end, 10);
  if (errno != 0 || *end != '\0' || number < 0 || number > 255) {
    LOG_WARN("%s: %s refused", key, item->valuestring);
    return -1;
  }
  *value = static_cast<uint8_t>(number);
  return 1;
}

int NumberOr0(const cJSON* root, const char* key) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
  return cJSON_IsNumber(item) ? item->valueint : 0;
}

// Parses a body; a text that is no JSON logs "error:%s". Any host sends
// these at will: the line is said once a period with a count.
cJSON* ParseLogged(const char* json) {
  std::string error;
  cJSON* root = ParseJsonText(json, &error);
  if (root == nullptr) LOG_ERROR_THROTTLED("error:%s", error.c_str());
  return root;
}
}  // namespace

void HandleSetPanelConfigEvent(const char* json, uint32_t address) {
  (void)address;
  // The messages' lines are said once body and evidence are checked: a
  // refused one, which any host sends at will, once a period with a count
  // (a body that is no JSON by its error line alone, which shows it).
  cJSON* root = ParseLogged(json);
  if (root == nullptr) return;
  const bool refused = VerifyJsonBindEvidence(root) < 0;
  LOG_INFO_THROTTLED_IF(refused, "set panel config:%s", MaskSecrets(json).c_str());
  if (refused) {
    cJSON_Delete(root);
    return;
  }
  CustomerConfig* config = GetCustomerConfig();
  const CustomerConfig before = *config;
  uint8_t value = 0;
  bool changed = false;
  if (ByteText(root, "DoorGateSel", &value) == 1 && value != config->door_gate_sel) {
    config->door_gate_sel = value;
    changed = true;
  }
  if (ByteText(root, "QRAvailable", &value) == 1 && value != config->qr_available) {
    config->qr_available = value;
    changed = true;
  }
  // A change the file cannot keep is undone.
  if (changed) CommitCustomerConfig(before);
  cJSON_Delete(root);
}

void HandleSetZoneEvent(const char* json) {
  cJSON* root = ParseLogged(json);
  if (root == nullptr) return;
  const bool refused = VerifyJsonBindEvidence(root) < 0;
  LOG_INFO_THROTTLED_IF(refused, "set zone:%s", MaskSecrets(json).c_str());
  if (refused) {
    cJSON_Delete(root);
    return;
  }
  int enable = NumberOr0(root, "ZoneEn");
  cJSON* zone = cJSON_CreateObject();
  cJSON_AddNumberToObject(zone, "num", 1);
  cJSON* region = cJSON_AddObjectToObject(zone, "region0");
  cJSON_AddNumberToObject(region, "x", NumberOr0(root, "x"));
  cJSON_AddNumberToObject(region, "y", NumberOr0(root, "y"));
  cJSON_AddNumberToObject(region, "xlen", NumberOr0(root, "width"));
  cJSON_AddNumberToObject(region, "ylen", NumberOr0(root, "height"));
  cJSON_Delete(root);
  char* text = cJSON_PrintUnformatted(zone);
  cJSON_Delete(zone);
  if (text != nullptr) {
    DpValue draw{kDpTypeString, 0, text};
    handle_DP_ALARM_ZONE_DRAW(&draw);
    cJSON_free(text);
  }
  if ((enable != 0) != (Orvi_GetAlarmZoneEnable() != 0)) {
    DpValue onoff{kDpTypeBool, enable != 0 ? 1 : 0, nullptr};
    handle_DP_ALARM_ZONE_ONOFF(&onoff);
  }
}

void HandleDoorBellFeedbackEvent(const char* json) {
  cJSON* root = ParseLogged(json);
  if (root == nullptr) return;
  // A monitor that names its binding must name it rightly.
  const bool refused =
      cJSON_GetObjectItemCaseSensitive(root, "BindEvidence") != nullptr && VerifyJsonBindEvidence(root) < 0;
  LOG_INFO_THROTTLED_IF(refused, "doorbell feedback:%s", MaskSecrets(json).c_str());
  if (refused) {
    cJSON_Delete(root);
    return;
  }
  int result = NumberOr0(root, "result");
  cJSON_Delete(root);
  if (result != 0 && !IsTonePlaying() && GetMediaStatus() == RING) PlayTone(TONE_BUSY);
}

int HandlePasswordEvent(const char* json) {
  cJSON* root = ParseLogged(json);
  if (root == nullptr) return 0;
  const bool refused =
      cJSON_GetObjectItemCaseSensitive(root, "BindEvidence") != nullptr && VerifyJsonBindEvidence(root) < 0;
  LOG_INFO_THROTTLED_IF(refused, "handle password:%s", MaskSecrets(json).c_str());
  cJSON_Delete(root);
  return refused ? 0 : 1;
}

void HandleCmd98Event(const char* json) { (void)json; }

void HandleQRCodeResultEvent(const char* json) {
  cJSON* root = ParseLogged(json);
  if (root == nullptr) return;
  if (cJSON_GetObjectItemCaseSensitive(root, "Result") == nullptr) {
    LOG_ERROR_THROTTLED("error:%s", MaskSecrets(root).c_str());
    cJSON_Delete(root);
    return;
  }
  int ring = VerifyJsonBindEvidence(root);
  cJSON_Delete(root);
  if (ring < 0 || !IsTimeTaskStopped(TIMER_QR_FEEDBACK)) return;
  BeepHandler(BEEP_MSG_ERROR);
  StartTimeTask(TIMER_QR_FEEDBACK, kQrFeedbackTicks);
}
