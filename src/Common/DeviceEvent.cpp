// The call state shared by the device events, and the two notices the door
// station sends on its own (detection zone, QR code).
#include "DeviceEvent.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "ComTask.h"
#include "DebugLog.h"
#include "DeviceBind.h"
#include "Global.h"
#include "ThreadUtil.h"
#include "orvi/OrviConfig.h"

namespace {
std::atomic<uint32_t> talking_monitor{0};
std::atomic<int> call_ring{0};
}  // namespace

void SetTalkingMonitor(uint32_t address) { talking_monitor = address; }
uint32_t GetTalkingMonitor() { return talking_monitor; }
void ClearTalkingMonitor() { talking_monitor = 0; }
// One step: a monitor that starts talking meanwhile on another listener
// keeps its talk.
int ClearTalkingMonitorIf(uint32_t address) {
  uint32_t expected = address;
  return talking_monitor.compare_exchange_strong(expected, 0) ? 1 : 0;
}

void SetCallRing(int ring) { call_ring = ring; }
int GetCallRing() { return call_ring; }

// Kept in the device core's runtime record (an atomic: the media threads
// read it while the monitor listeners set it), which the evidence check
// under talking reads too.
void SetCurrentRing(int ring) {
  GetRuntimeState()->current_ring = (ring >= 0 && ring < kBindEntries) ? static_cast<uint8_t>(ring) : kNoRing;
}
int GetCurrentRing() { return GetRuntimeState()->current_ring; }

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
      cJSON_free(text);
    }
    // Logged with the evidence masked.
    cJSON_ReplaceItemInObjectCaseSensitive(body, "BindEvidence", cJSON_CreateString(LogMask(evidence)));
    char* shown = cJSON_PrintUnformatted(body);
    LOG_INFO("set zone:%s", shown ? shown : "");
    cJSON_free(shown);
    cJSON_Delete(body);
  }
}

void SendQRCodeToMonitor(int ring, const char* text) {
  SendBindMonitorMsg(ring, 116, "QRCode", text);
  SleepMs(100);
}
