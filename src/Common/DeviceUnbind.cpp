// Unbinding: by a monitor's evidence, forced by MAC and evidence, by room, and
// the reset of the whole table. Unbinding the last ring restores the factory
// settings.
#include <cjson/cJSON.h>

#include <cstring>

#include "AdvanceSetting.h"
#include "ComTask.h"
#include "CustomerConfig.h"
#include "DebugLog.h"
#include "DeviceBind.h"
#include "DeviceBindTable.h"
#include "DeviceManage.h"
#include "NetWork.h"
#include "SecretText.h"
#include "Startup.h"
#include "ThreadUtil.h"
#include "TimeTask.h"
#include "Media/IRManage.h"
#include "Peripheral/LedControl.h"
#include "RTSPServer/RTSPServerInterface.h"
#include "orvi/OrviCloud.h"
#include "orvi/OrviConfig.h"
#include "orvi/OrviIpcCloud.h"

namespace {
constexpr int kRebootUnbindCodec = 191;

void BlinkRingLed(int ring) {
  for (int i = 0; i < 5; ++i) {
    LED_Control(ring, kLedToggle);
    SleepMs(300);
  }
  LED_SetLight(ring, 0);
}

void CloudBindHooks() {
  Orvi_IsCloudBound();
  Orvi_SyncBindStatus();
}

bool EvidenceMatches(int ring, const char* evidence) {
  std::lock_guard<std::mutex> guard(BindTableLock());
  const BindInfo& entry = BindEntry(ring);
  return (entry.flags & kBindFlagBound) && entry.evidence[0] != '\0' &&
         strncmp(entry.evidence, evidence, sizeof(entry.evidence)) == 0;
}

// Whether the ring's entry has the MAC and the evidence, read at once.
bool MacAndEvidenceMatch(int ring, const char* mac, const char* evidence) {
  std::lock_guard<std::mutex> guard(BindTableLock());
  const BindInfo& entry = BindEntry(ring);
  return strncmp(entry.mac, mac, sizeof(entry.mac)) == 0 && (entry.flags & kBindFlagBound) &&
         entry.evidence[0] != '\0' && strncmp(entry.evidence, evidence, sizeof(entry.evidence)) == 0;
}

// Stores the table without the ring. A ring the file still holds stays bound
// (the door and its monitor keep agreeing): 0, or -1 (logged). The caller
// holds the store lock until the ring is released.
int StoreWithoutRing(int ring) {
  BindInfo table[kBindEntries];
  SnapshotBindTable(table);
  memset(&table[ring], 0, sizeof(table[ring]));
  if (SaveBindTable(table) == 0) return 0;
  LOG_ERROR("ring %d stays bound: the bind table cannot be stored", ring);
  return -1;
}

// Lets go of a ring whose removal is stored: its streams, then its entry.
void ReleaseRing(int ring) {
  RTSPRemoveBindStreams(ring);
  ClearBindEntry(ring);
}

// The whole picture as detection zone, and the zone off.
void ResetDetectionZone() {
  DpValue draw{2, 0, "{\"num\":1,\"region0\":{\"x\":0,\"y\":0,\"xlen\":100,\"ylen\":100}}"};
  handle_DP_ALARM_ZONE_DRAW(&draw);
  if (Orvi_GetAlarmZoneEnable()) {
    DpValue off{0, 0, nullptr};
    handle_DP_ALARM_ZONE_ONOFF(&off);
  }
}

// Returns 1 when the restored configuration needs a restart.
int RestoreFactoryState() {
  int restart = ResetCustomerConfig(false) == 1 ? 1 : 0;
  // A cloud door that the cloud has not activated yet keeps the night-vision
  // mode it runs with; the others take the factory mode.
  if (!Orvi_IsCloudSupported() || orvi_ipc_get_activation_status() != 0) {
    SetNightVisionMode(GetCustomerConfig()->night_vision);
  }
  RestoreDefaultSetting();
  RestoreNetworkDefault();
  ResetHeartBeatTimer();
  LED_SetAllLights(0);
  SetSyncTimeHost(kAllRings);
  ResetDetectionZone();
  return restart;
}
}  // namespace

int UnBindDevice(const char* evidence) {
  if (evidence == nullptr) return -1;
  for (int ring = 0; ring < kBindEntries; ++ring) {
    {
      // The check, the store and the release as one step.
      std::lock_guard<std::mutex> store(BindStoreLock());
      if (!EvidenceMatches(ring, evidence) || StoreWithoutRing(ring) != 0) continue;
      ReleaseRing(ring);
    }
    BlinkRingLed(ring);
    Device_ClearList(ring);
  }
  int bound = GetBindDeviceCount();
  LOG_INFO("bind count:%d orvi register:%d", bound, orvi_ipc_get_activation_status());
  int restart = 0;
  if (bound > 0) {
    ChooseSyncTimeHost();
  } else {
    restart = RestoreFactoryState();
  }
  CloudBindHooks();
  ClearNightModeConfig();
  if (restart) {
    LOG_ERROR("-R-E-B-O-O-T-%d", kRebootUnbindCodec);
    RebootSystem();
  }
  return 0;
}

int ForceUnbind(const char* json) {
  cJSON* root = cJSON_Parse(json ? json : "");
  const cJSON* evidence = cJSON_GetObjectItemCaseSensitive(root, "BindEvidence");
  const cJSON* mac = cJSON_GetObjectItemCaseSensitive(root, "MonitorMac");
  if (!cJSON_IsString(evidence) || !cJSON_IsString(mac)) {
    LOG_ERROR_THROTTLED("error:%s", MaskSecrets(json).c_str());
    cJSON_Delete(root);
    return -1;
  }
  int done = 0;
  for (int ring = 0; ring < kBindEntries; ++ring) {
    if (MacAndEvidenceMatch(ring, mac->valuestring, evidence->valuestring)) {
      UnBindDevice(evidence->valuestring);
      ++done;
    }
  }
  cJSON_Delete(root);
  return done > 0 ? 0 : -1;
}

int UnbindRoom(uint32_t room) {
  int ring = -1;
  {
    // The room's ring is found, stored without and released as one step.
    std::lock_guard<std::mutex> store(BindStoreLock());
    ring = FindBindIndexByRoomNo(room);
    if (ring < 0) {
      LOG_ERROR("no such room exist");
      return -1;
    }
    if (StoreWithoutRing(ring) != 0) return -1;
    SendUnbindToMonitor(ring);
    ReleaseRing(ring);
  }
  BlinkRingLed(ring);
  Device_ClearList(ring);
  return 0;
}

void ResetBindDevice() {
  LOG_INFO("Clear bind info!!");
  for (int ring = 0; ring < kBindEntries; ++ring) {
    if (!IsRingBound(ring)) continue;
    SendUnbindToMonitor(ring);
    SleepMs(20);
  }
  SleepMs(20);
  {
    // No bind of another thread comes between the release and the store.
    std::lock_guard<std::mutex> store(BindStoreLock());
    for (int ring = 0; ring < kBindEntries; ++ring) {
      RTSPRemoveBindStreams(ring);
      ClearBindEntry(ring);
    }
    BindInfo table[kBindEntries];
    SnapshotBindTable(table);
    SaveBindTable(table);
  }
  LED_SetAllLights(0);
  for (int i = 0; i < 5; ++i) {
    for (int led = 0; led < 4; ++led) LED_Control(led, kLedToggle);
    SleepMs(300);
  }
  CloudBindHooks();
  LED_SetAllLights(0);
}
