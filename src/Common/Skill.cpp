// Skill record and its answer.
#include "Skill.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>

#include "ComTask.h"
#include "DebugLog.h"
#include "DeviceConfig.h"
#include "Peripheral/Peripheral.h"

namespace {
// Skills of this build, all present.
struct SkillRecord {
  bool human_filter = true;
  bool ir_control = true;
  bool dvr = true;
  bool ip_config = true;
};
const SkillRecord kSkills;
}  // namespace

char* BuildSkillJson() {
  cJSON* root = cJSON_CreateObject();
  cJSON_AddBoolToObject(root, "HumanFliter", kSkills.human_filter);
  cJSON_AddBoolToObject(root, "IRControl", kSkills.ir_control);
  cJSON_AddBoolToObject(root, "DVR", kSkills.dvr);
  cJSON_AddBoolToObject(root, "IPConfig", kSkills.ip_config);
  // Usable, not merely fitted: a single second relay is the gate or the ring
  // bell as the installer set the relay type, and monitors show the buttons
  // this record announces.
  cJSON_AddBoolToObject(root, "RingbellEn", Per_IsRingBellEnabled() != 0);
  cJSON_AddBoolToObject(root, "DoorSnrEn", Per_IsDoorSensorEnabled() != 0);
  bool gate = Per_IsGateEnabled() != 0;
  cJSON_AddBoolToObject(root, "Gate", gate);
  cJSON_AddNumberToObject(root, "ExtSkillGroup", 1);
  if (gate) {
    uint8_t model = GetStaticConfig()->model;
    cJSON_AddBoolToObject(root, "RFID", model == 2 || model == 3);
    cJSON_AddBoolToObject(root, "Exit", Per_IsExitButtonEnabled() != 0);
  }
  cJSON_AddBoolToObject(root, "QRCode", true);
  char* text = cJSON_PrintUnformatted(root);
  cJSON_Delete(root);
  return text;
}

int SendGetDoorStationSkillFeedback(const struct sockaddr_in* sender) {
  char* text = BuildSkillJson();
  if (text == nullptr) return -1;
  LOG_INFO("%s", text);
  int result = UDPSendBySocket(sender, 61, text, strlen(text) + 1);
  cJSON_free(text);
  return result;
}
