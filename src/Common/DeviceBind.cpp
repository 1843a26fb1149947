// The bind table and its queries: evidence checks, counts, the time-sync host.
#include "DeviceBind.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>

#include "DebugLog.h"
#include "DeviceBindTable.h"
#include "DeviceConfig.h"
#include "DeviceManage.h"
#include "Global.h"
#include "TimeTask.h"
#include "Floor/FloorConfig.h"

namespace {
BindInfo bind_table[kBindEntries];
std::mutex bind_lock;

bool ValidRing(int ring) { return ring >= 0 && ring < kBindEntries; }

bool IsTalkingStatus(int status) {
  return status == TALKING_MONITOR || status == TALKING_CLOUD || status == TALKING_SIP;
}
}  // namespace

std::mutex& BindTableLock() { return bind_lock; }
BindInfo& BindEntry(int ring) { return bind_table[ring]; }

void SnapshotBindTable(BindInfo out[kBindEntries]) {
  std::lock_guard<std::mutex> guard(bind_lock);
  memcpy(out, bind_table, sizeof(bind_table));
}

void ClearBindEntry(int ring) {
  if (!ValidRing(ring)) return;
  std::lock_guard<std::mutex> guard(bind_lock);
  memset(&bind_table[ring], 0, sizeof(bind_table[ring]));
}

void RestoreBindFields(const BindInfo table[kBindEntries]) {
  std::lock_guard<std::mutex> guard(bind_lock);
  for (int ring = 0; ring < kBindEntries; ++ring) {
    BindInfo& entry = bind_table[ring];
    memcpy(entry.evidence, table[ring].evidence, sizeof(entry.evidence));
    memcpy(entry.mac, table[ring].mac, sizeof(entry.mac));
    entry.flags = table[ring].flags;
    entry.room = table[ring].room;
  }
}

BindInfo* GetBindInfo(int ring) { return ValidRing(ring) ? &bind_table[ring] : nullptr; }

int GetBindEvidence(int ring, char* output, size_t size) {
  if (!ValidRing(ring) || output == nullptr || size == 0) return -1;
  std::lock_guard<std::mutex> guard(bind_lock);
  snprintf(output, size, "%.*s", static_cast<int>(sizeof(bind_table[ring].evidence)), bind_table[ring].evidence);
  return 0;
}

int FindRingByBindEvidence(const char* evidence) {
  if (evidence == nullptr || evidence[0] == '\0') return -1;
  std::lock_guard<std::mutex> guard(bind_lock);
  for (int ring = 0; ring < kBindEntries; ++ring) {
    const BindInfo& entry = bind_table[ring];
    if ((entry.flags & kBindFlagBound) && entry.evidence[0] != '\0' &&
        strncmp(entry.evidence, evidence, sizeof(entry.evidence)) == 0) {
      return ring;
    }
  }
  return -1;
}

int VerifyBindEvidence(const char* evidence) {
  int ring = FindRingByBindEvidence(evidence);
  // Any host can send a wrong evidence at will: said once a period with a count.
  if (ring < 0) LOG_ERROR_THROTTLED("Verify Fail %s", LogMask(evidence));
  return ring;
}

int VerifyJsonBindEvidence(const cJSON* object) {
  const cJSON* evidence = cJSON_GetObjectItemCaseSensitive(object, "BindEvidence");
  return cJSON_IsString(evidence) ? VerifyBindEvidence(evidence->valuestring) : -1;
}

int FindJsonBindEvidenceRing(const cJSON* object) {
  const cJSON* evidence = cJSON_GetObjectItemCaseSensitive(object, "BindEvidence");
  return cJSON_IsString(evidence) ? FindRingByBindEvidence(evidence->valuestring) : -1;
}

int CheckEvidenceUnderTalking(const char* evidence) {
  int ring = FindRingByBindEvidence(evidence);
  if (ring < 0) {
    LOG_ERROR_THROTTLED("error:%s,%d", LogMask(evidence), -1);
    return 0;
  }
  uint8_t current = GetRuntimeState()->current_ring;
  if (IsTalkingStatus(GetMediaStatus()) && current != 255 && current != ring) return 1;
  return 2;
}

int IsAnyRingBound() { return GetBindDeviceCount() > 0 ? 1 : 0; }

int GetBindDeviceCount() {
  std::lock_guard<std::mutex> guard(bind_lock);
  int count = 0;
  for (const BindInfo& entry : bind_table) {
    if (entry.flags & kBindFlagBound) ++count;
  }
  return count;
}

int IsRingBound(int ring) {
  if (!ValidRing(ring)) return 0;
  std::lock_guard<std::mutex> guard(bind_lock);
  return (bind_table[ring].flags & kBindFlagBound) ? 1 : 0;
}

int FindBindIndexByRoomNo(uint32_t room) {
  std::lock_guard<std::mutex> guard(bind_lock);
  for (int ring = 0; ring < kBindEntries; ++ring) {
    if ((bind_table[ring].flags & kBindFlagBound) && bind_table[ring].room == room) return ring;
  }
  return -1;
}

const char* GetBindPassword(int ring) {
  (void)ring;
  return nullptr;
}

int GetSyncTimeHostRoomNo(uint32_t* room) {
  std::lock_guard<std::mutex> guard(bind_lock);
  for (const BindInfo& entry : bind_table) {
    if (entry.flags & kBindFlagTimeHost) {
      if (room) *room = entry.room;
      return 0;
    }
  }
  return -1;
}

int GetSyncTimeHostRing() {
  std::lock_guard<std::mutex> guard(bind_lock);
  for (int ring = 0; ring < kBindEntries; ++ring) {
    uint8_t wanted = kBindFlagBound | kBindFlagTimeHost;
    if ((bind_table[ring].flags & wanted) == wanted) return ring;
  }
  return -1;
}

void SetSyncTimeHost(int ring) {
  {
    std::lock_guard<std::mutex> guard(bind_lock);
    for (int index = 0; index < kBindEntries; ++index) {
      if (index == ring) {
        bind_table[index].flags |= kBindFlagTimeHost;
      } else {
        bind_table[index].flags &= static_cast<uint8_t>(~kBindFlagTimeHost);
      }
    }
  }
  // The new host is asked for the time soon.
  ClearTimeSyncedByMonitor();
  StartTimeTask(TIMER_TIME_SYNC, 100);
}

int SaveSyncTimeHost(int ring) {
  if (!IsRingBound(ring)) return -1;
  BindInfo table[kBindEntries];
  SnapshotBindTable(table);
  for (int index = 0; index < kBindEntries; ++index) {
    if (index == ring) {
      table[index].flags |= kBindFlagTimeHost;
    } else {
      table[index].flags &= static_cast<uint8_t>(~kBindFlagTimeHost);
    }
  }
  if (SaveBindTable(table) != 0) return -1;
  SetSyncTimeHost(ring);
  return 0;
}

int isMonitorConfigurable(int ring, const char* address) {
  if (GetStaticConfig()->ring_button_count == 1 || IsMultiFloorMode()) return 1;
  if (address != nullptr && address[0] != '\0') {
    ring = Device_FindRingByIP(address);
    if (ring < 0) {
      LOG_ERROR_THROTTLED("IP not exist: %s", address);
      return 0;
    }
  }
  if (!ValidRing(ring)) return 0;
  std::lock_guard<std::mutex> guard(bind_lock);
  return ((bind_table[ring].flags & kBindFlagBound) && bind_table[ring].room == 0) ? 1 : 0;
}
