// Online monitors per ring: 32 address slots and a count each, behind one lock.
#include "MonitorList.h"

#include <arpa/inet.h>

#include <cstdio>
#include <mutex>

#include "ComTask.h"
#include "DebugLog.h"
#include "DeviceBind.h"
#include "DeviceEvent.h"
#include "Global.h"
#include "Media/sip/SIPCall.h"
#include "Peripheral/LedControl.h"
#include "RTSPServer/RTSPServerInterface.h"
#include "orvi/OrviCloud.h"
#include "platform/Clock.h"
#include "platform/Paths.h"

namespace {
constexpr int kRings = 4;

// count is kept apart from the slots: ClearOnlineDevice can zero it while addresses stay in the
// slots, so the number of filled slots can differ from it.
struct RingMonitors {
  uint8_t count;
  uint32_t addresses[kMonitorSlots];
};

std::mutex monitor_lock;
// Zero-initialised static storage, where a slot of 0 means free, which is why address 0 is never
// stored.
RingMonitors monitor_list[kRings];

bool ValidRing(int ring) { return ring >= 0 && ring < kRings; }
}  // namespace

void SetOnlineDevice(int ring, uint32_t address) {
  if (!ValidRing(ring) || address == 0) return;
  uint8_t count;
  {
    std::lock_guard<std::mutex> guard(monitor_lock);
    RingMonitors& entry = monitor_list[ring];
    bool listed = false;
    int free_slot = -1;
    // One pass finds both whether the address is listed and the lowest free slot. A listed address
    // is never added twice, and with all 32 slots taken the address is dropped without a message.
    for (int slot = 0; slot < kMonitorSlots; ++slot) {
      if (entry.addresses[slot] == address) listed = true;
      if (entry.addresses[slot] == 0 && free_slot < 0) free_slot = slot;
    }
    if (listed) {
      LOG_INFO("online:%#x", address);
    } else if (free_slot >= 0) {
      entry.addresses[free_slot] = address;
      ++entry.count;
    }
    count = entry.count;
  }
  // The media status and LED calls run after monitor_lock is released. In TALKING_SIP the LED is
  // lit even when the ring has no monitor.
  int status = GetMediaStatus();
  if ((count != 0 && (status == TALKING_CLOUD || status == TALKING_MONITOR || status == RING)) ||
      status == TALKING_SIP) {
    LED_SetLight(ring, 1);
  }
}

int ClearOnlineDevice(int ring, uint32_t address) {
  if (!ValidRing(ring)) return 0;
  int removed = 0;
  uint8_t count;
  {
    std::lock_guard<std::mutex> guard(monitor_lock);
    RingMonitors& entry = monitor_list[ring];
    // An address of 0 skips the search but still reaches the RTSP client check below.
    for (int slot = 0; slot < kMonitorSlots && address != 0; ++slot) {
      if (entry.addresses[slot] == address) {
        entry.addresses[slot] = 0;
        if (entry.count > 0) --entry.count;
        removed = 1;
        break;
      }
    }
    // Without an RTSP client of the ring nobody can still be watching it.
    if (RTSPGetBindSlotClientCount(ring) == 0) entry.count = 0;
    count = entry.count;
  }
  // The LED goes off only when no monitor, talking monitor, SIP call or cloud user is left. The
  // media status falls back only for the ring of the current call, and not during a cloud or SIP
  // talk.
  if (count == 0 && GetTalkingMonitor() == 0 && SIP_GetCallCount() == 0) {
    if (Orvi_GetOnlineUserNum() <= 0) LED_SetLight(ring, 0);
    int status = GetMediaStatus();
    if (ring == GetCallRing() && status != TALKING_CLOUD && status != TALKING_SIP) {
      SetMediaStatus(RTSPGetBindClientCount() > 0 ? MONITOR : NORMAL);
    }
  }
  return removed;
}

void SetMonitorOffline(uint32_t address) {
  // The offline broadcast goes out before the lists change, whether or not the address was listed.
  UDPSendByBroadcast(67, nullptr, 0);
  ClearTalkingMonitorIf(address);
  for (int ring = 0; ring < kRings; ++ring) {
    // The loop stops at the first ring that listed the address, so rings after it keep their entry
    // and skip their RTSP client check.
    if (ClearOnlineDevice(ring, address) == 1) break;
  }
}

int GetOnlineMonitorCount() {
  std::lock_guard<std::mutex> guard(monitor_lock);
  int total = 0;
  // Sums the counts, not the filled slots, so a count zeroed by the RTSP client check hides
  // addresses that are still in their slots.
  for (const RingMonitors& entry : monitor_list) total += entry.count;
  return total;
}

int GetRingMonitorCount(int ring) {
  if (!ValidRing(ring)) return 0;
  std::lock_guard<std::mutex> guard(monitor_lock);
  return monitor_list[ring].count;
}

int IsMonitorIPInList(int ring, const char* address) {
  struct in_addr parsed;
  if (!ValidRing(ring) || address == nullptr || inet_pton(AF_INET, address, &parsed) != 1 || parsed.s_addr == 0) {
    return 0;
  }
  std::lock_guard<std::mutex> guard(monitor_lock);
  for (uint32_t listed : monitor_list[ring].addresses) {
    if (listed == parsed.s_addr) return 1;
  }
  return 0;
}

int DumpMonitorListToFile(const char* path) {
  std::string mapped = Plat_Path(path ? path : "");
  FILE* file = path ? fopen(mapped.c_str(), "w") : nullptr;
  if (file == nullptr) {
    LOG_ERROR("Failed to open file: %s", path ? path : "");
    return -1;
  }
  // The lists are copied under the lock so the slow file writes below do not hold monitor_lock.
  RingMonitors copy[kRings];
  {
    std::lock_guard<std::mutex> guard(monitor_lock);
    for (int ring = 0; ring < kRings; ++ring) copy[ring] = monitor_list[ring];
  }
  fprintf(file, "=== Online Monitor List Dump ===\n");
  // 64 bits on every build: a 32-bit long ends in 2038.
  fprintf(file, "Timestamp: %lld\n", static_cast<long long>(Plat_Time()));
  fprintf(file, "================================\n");
  for (int ring = 0; ring < kRings; ++ring) {
    int valid = 0;
    // Counts filled slots, which can differ from the ring's count.
    for (uint32_t address : copy[ring].addresses) valid += address != 0;
    fprintf(file, "[Ring%d] Valid Monitors: %d\n", ring, valid);
    for (int slot = 0; slot < kMonitorSlots; ++slot) {
      if (copy[ring].addresses[slot] != 0) fprintf(file, "  [%d] 0x%08X\n", slot, copy[ring].addresses[slot]);
    }
    if (valid == 0) fprintf(file, "  (Empty)\n");
    fprintf(file, "\n");
  }
  fprintf(file, "=== End of Dump ===\n");
  fclose(file);
  LOG_INFO("Monitor list dumped to: %s", path);
  return 0;
}

void ResetMonitorList() {
  std::lock_guard<std::mutex> guard(monitor_lock);
  // RingMonitors{} value-initialises the entry, so both the count and every slot become 0.
  for (RingMonitors& entry : monitor_list) entry = RingMonitors{};
}
