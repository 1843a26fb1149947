// Device events from monitors (the command handlers are not built yet: the
// talk state and the two notices the door station sends on its own).
#include "DeviceEvent.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "ComTask.h"
#include "DebugLog.h"
#include "DeviceBind.h"
#include "ThreadUtil.h"
#include "orvi/OrviConfig.h"

namespace {
std::atomic<uint32_t> talking_monitor{0};
std::atomic<int> call_ring{0};
std::atomic<int> current_ring{-1};
}  // namespace

void SetTalkingMonitor(uint32_t address) { talking_monitor = address; }
uint32_t GetTalkingMonitor() { return talking_monitor; }
void ClearTalkingMonitor() { talking_monitor = 0; }

void SetCallRing(int ring) { call_ring = ring; }
int GetCallRing() { return call_ring; }
void SetCurrentRing(int ring) { current_ring = ring; }
int GetCurrentRing() { return current_ring; }

void SendSetZoneEventFeedback() {
  char uid[32] = "";
  GetDeviceUID(uid, sizeof(uid));
  AlarmZone zone = Orvi_GetAlarmZone();
  int enable = Orvi_GetAlarmZoneEnable();
  for (int ring = 0; ring < kBindEntries; ++ring) {
    char evidence[48] = "";
    GetBindEvidence(ring, evidence, sizeof(evidence));
    cJSON* body = cJSON_CreateObject();
    cJSON_AddStringToObject(body, "UID", uid);
    cJSON_AddStringToObject(body, "BindEvidence", evidence);
    cJSON_AddNumberToObject(body, "ZoneEn", enable);
    cJSON_AddNumberToObject(body, "x", zone.x);
    cJSON_AddNumberToObject(body, "y", zone.y);
    cJSON_AddNumberToObject(body, "width", zone.width);
    cJSON_AddNumberToObject(body, "height", zone.height);
    char* text = cJSON_PrintUnformatted(body);
    if (text != nullptr) {
      UDPSendByBroadcast(97, text, strlen(text) + 1);
      free(text);
    }
    // Logged with the evidence masked.
    cJSON_ReplaceItemInObjectCaseSensitive(body, "BindEvidence", cJSON_CreateString(LogMask(evidence)));
    char* shown = cJSON_PrintUnformatted(body);
    LOG_INFO("set zone:%s", shown ? shown : "");
    free(shown);
    cJSON_Delete(body);
  }
}

void SendQRCodeToMonitor(int ring, const char* text) {
  SendBindMonitorMsg(ring, 116, "QRCode", text);
  SleepMs(100);
}
