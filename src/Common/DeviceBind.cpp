// The bind table and its queries: evidence checks, counts, the time-sync host.
#include "DeviceBind.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "DebugLog.h"
#include "DeviceBindTable.h"
#include "DeviceConfig.h"
#include "DeviceEvent.h"
#include "DeviceManage.h"
#include "Global.h"
#include "TimeTask.h"
#include "Floor/FloorConfig.h"

namespace {
// One entry per ring, indexed 0 to 3. Its bind fields are read and written under bind_lock, and
// its session and client-count fields only through std::atomic_ref.
BindInfo bind_table[kBindEntries];
std::mutex bind_lock;
// Held around each snapshot, file save and matching change of the live table, so two writers never
// interleave. When both locks are needed, store_lock comes before bind_lock. SnapshotBindTable
// takes bind_lock itself, so it must not be called with bind_lock held.
std::mutex store_lock;

bool ValidRing(int ring) { return ring >= 0 && ring < kBindEntries; }

bool IsTalkingStatus(int status) {
  return status == TALKING_MONITOR || status == TALKING_CLOUD || status == TALKING_SIP;
}

// The RTSP glue's fields change on the RTSP thread without the bind lock:
// they are read and written only as atomics, here too.
void CopyGlueFields(BindInfo& out, BindInfo& entry) {
  out.MainSessionId = std::atomic_ref<uint32_t>(entry.MainSessionId).load();
  out.SubSessionId = std::atomic_ref<uint32_t>(entry.SubSessionId).load();
  out.ThirdSessionId = std::atomic_ref<uint32_t>(entry.ThirdSessionId).load();
  out.RtspClientCount = std::atomic_ref<uint32_t>(entry.RtspClientCount).load();
}

// Copies only the four bind fields. This lets RestoreBindFields load a table from the file without
// touching the session fields the RTSP thread keeps.
void CopyBindFields(BindInfo& out, const BindInfo& entry) {
  memcpy(out.evidence, entry.evidence, sizeof(out.evidence));
  memcpy(out.mac, entry.mac, sizeof(out.mac));
  out.flags = entry.flags;
  out.room = entry.room;
}

// The new host is asked for the time soon.
void AskSyncTimeHost() {
  ClearTimeSyncedByMonitor();
  StartTimeTask(TIMER_TIME_SYNC, 100);
}
}  // namespace

// Leaves the time-host bit on the given ring only and clears it on every other entry, whatever
// their bound bit. A ring outside 0..3, such as 255, clears it everywhere. It takes no lock and
// works on a snapshot or on the live table; for the live table the caller holds bind_lock.
void MarkSyncTimeHost(BindInfo table[kBindEntries], int ring) {
  for (int index = 0; index < kBindEntries; ++index) {
    if (index == ring) {
      table[index].flags |= kBindFlagTimeHost;
    } else {
      table[index].flags &= static_cast<uint8_t>(~kBindFlagTimeHost);
    }
  }
}

std::mutex& BindTableLock() { return bind_lock; }
std::mutex& BindStoreLock() { return store_lock; }
// No range check and no lock: the shown callers hold BindTableLock and pass a ring already checked
// against 0..3.
BindInfo& BindEntry(int ring) { return bind_table[ring]; }

void SnapshotBindTable(BindInfo out[kBindEntries]) {
  std::lock_guard<std::mutex> guard(bind_lock);
  for (int ring = 0; ring < kBindEntries; ++ring) {
    memset(&out[ring], 0, sizeof(out[ring]));
    CopyBindFields(out[ring], bind_table[ring]);
    CopyGlueFields(out[ring], bind_table[ring]);
  }
}

int GetBindEntry(int ring, BindInfo* out) {
  if (!ValidRing(ring) || out == nullptr) return -1;
  std::lock_guard<std::mutex> guard(bind_lock);
  memset(out, 0, sizeof(*out));
  CopyBindFields(*out, bind_table[ring]);
  CopyGlueFields(*out, bind_table[ring]);
  return 0;
}

void ClearBindEntry(int ring) {
  if (!ValidRing(ring)) return;
  std::lock_guard<std::mutex> guard(bind_lock);
  BindInfo& entry = bind_table[ring];
  memset(entry.evidence, 0, sizeof(entry.evidence));
  memset(entry.mac, 0, sizeof(entry.mac));
  entry.flags = 0;
  entry.room = 0;
  // The session fields are cleared as atomics too, since the RTSP thread may read them at the same
  // moment.
  for (uint32_t* field : {&entry.MainSessionId, &entry.SubSessionId, &entry.ThirdSessionId, &entry.RtspClientCount}) {
    std::atomic_ref<uint32_t>(*field).store(0);
  }
}

void RestoreBindFields(const BindInfo table[kBindEntries]) {
  std::lock_guard<std::mutex> guard(bind_lock);
  for (int ring = 0; ring < kBindEntries; ++ring) CopyBindFields(bind_table[ring], table[ring]);
}

BindInfo* GetBindInfo(int ring) { return ValidRing(ring) ? &bind_table[ring] : nullptr; }

int GetBindEvidence(int ring, char* output, size_t size) {
  if (!ValidRing(ring) || output == nullptr || size == 0) return -1;
  std::lock_guard<std::mutex> guard(bind_lock);
  // %.*s reads at most the field's 48 bytes even when the stored text fills it without a
  // terminator, and snprintf cuts the copy to size - 1 characters.
  snprintf(output, size, "%.*s", static_cast<int>(sizeof(bind_table[ring].evidence)), bind_table[ring].evidence);
  return 0;
}

int FindRingByBindEvidence(const char* evidence) {
  if (evidence == nullptr || evidence[0] == '\0') return -1;
  std::lock_guard<std::mutex> guard(bind_lock);
  for (int ring = 0; ring < kBindEntries; ++ring) {
    const BindInfo& entry = bind_table[ring];
    // Only a bound entry with non-empty evidence can match, and the comparison stops after 48
    // characters. When two entries hold the same text, the lowest ring wins.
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
  int current = GetCurrentRing();
  // Example: the evidence is ring 1's, the media status is TALKING_SIP and the current ring is 0,
  // so 1 is returned. With current ring 1 or 255, or with no talk running, 2 is returned.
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
  // The first entry with the time-host bit answers even when its bound bit is clear. On -1, *room
  // is left as it was, and room may be null.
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
    // Only the live table changes; bind.conf is not written.
    MarkSyncTimeHost(bind_table, ring);
  }
  AskSyncTimeHost();
}

int SaveSyncTimeHost(int ring) {
  {
    // The ring is checked, stored and marked as one step: an unbind on
    // another thread comes wholly before or after.
    std::lock_guard<std::mutex> store(store_lock);
    BindInfo table[kBindEntries];
    SnapshotBindTable(table);
    if (!ValidRing(ring) || !(table[ring].flags & kBindFlagBound)) return -1;
    MarkSyncTimeHost(table, ring);
    // The file is written before the live table changes, so a failed save returns -1 and leaves
    // the host in memory as it was.
    if (SaveBindTable(table) != 0) return -1;
    std::lock_guard<std::mutex> guard(bind_lock);
    MarkSyncTimeHost(bind_table, ring);
  }
  AskSyncTimeHost();
  return 0;
}

int ChooseSyncTimeHost() {
  int chosen = -1;
  {
    std::lock_guard<std::mutex> store(store_lock);
    BindInfo table[kBindEntries];
    SnapshotBindTable(table);
    const uint8_t wanted = kBindFlagBound | kBindFlagTimeHost;
    for (const BindInfo& entry : table) {
      // Returns with both tables untouched when a bound ring already holds the host bit. A host
      // bit on an unbound entry does not count and is replaced.
      if ((entry.flags & wanted) == wanted) return -1;  // a host is bound
    }
    // Picks the highest bound ring, the same rule LoadBindInfomation applies when the file names
    // no host. Example: with rings 0 and 2 bound and no host bit, ring 2 is chosen.
    for (int ring = kBindEntries - 1; ring >= 0 && chosen < 0; --ring) {
      if (table[ring].flags & kBindFlagBound) chosen = ring;
    }
    if (chosen < 0) return -1;
    MarkSyncTimeHost(table, chosen);
    {
      std::lock_guard<std::mutex> guard(bind_lock);
      MarkSyncTimeHost(bind_table, chosen);
    }
    // The host in memory even when the file keeps the old one, as before.
    SaveBindTable(table);
  }
  AskSyncTimeHost();
  return chosen;
}

int isMonitorConfigurable(int ring, const char* address) {
  if (GetStaticConfig()->ring_button_count == 1 || IsMultiFloorMode()) return 1;
  if (address != nullptr && address[0] != '\0') {
    // A non-empty address replaces the ring passed in with the ring whose monitor has that IP
    // address.
    ring = Device_FindRingByIP(address);
    if (ring < 0) {
      LOG_ERROR_THROTTLED("IP not exist: %s", address);
      return 0;
    }
  }
  if (!ValidRing(ring)) return 0;
  std::lock_guard<std::mutex> guard(bind_lock);
  // Only a bound ring whose monitor has no room number may configure: ring 2 bound with room 0
  // gives 1, and with room 301 gives 0.
  return ((bind_table[ring].flags & kBindFlagBound) && bind_table[ring].room == 0) ? 1 : 0;
}
