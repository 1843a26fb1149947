// The floor device list: the floor devices that answered a search or a
// handshake, by room, extension and type, so that the next search of the same
// device starts with a handshake to its known address. Memory only; a device
// not heard from for four hours is aged out by timer 25.
#include <arpa/inet.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "Common/DebugLog.h"
#include "Common/TimeTask.h"
#include "FloorConfig.h"

namespace {
constexpr uint32_t kAgeingLimitSec = 14400;
constexpr uint32_t kAgeingTicks = 30000;  // 300 s

struct FloorDeviceRecord {
  uint32_t address;    // IPv4, network order
  uint32_t last_seen;  // monotonic seconds
  uint32_t room;
  uint8_t extension;  // monitors only, else 0
  uint8_t type;       // 0 Monitor, 1 DoorStation, 2 SubDoor
};

std::mutex list_lock;
std::vector<FloorDeviceRecord> devices;

const char* const kTypeNames[] = {"Monitor", "DoorStation", "SubDoor"};

int TypeFromText(const char* text) {
  if (text == nullptr) return -1;
  for (int type = 0; type < 3; ++type) {
    if (strcmp(text, kTypeNames[type]) == 0) return type;
  }
  return -1;
}

uint8_t KeptExtension(int type, uint8_t extension) { return type == 0 ? extension : 0; }

bool Matches(const FloorDeviceRecord& record, uint32_t room, uint8_t extension, int type) {
  return record.room == room && record.type == type && record.extension == extension;
}

uint32_t Now() { return static_cast<uint32_t>(GetMonotonicSec()); }
}  // namespace

int UpdateFloorDeviceNetInfo(const char* address, uint32_t room, uint8_t extension, const char* type) {
  int kind = TypeFromText(type);
  if (kind < 0) return -1;
  struct in_addr parsed;
  if (address == nullptr || inet_pton(AF_INET, address, &parsed) != 1) {
    LOG_ERROR("floor device of room %07u without a valid address", room);
    return -1;
  }
  uint8_t kept = KeptExtension(kind, extension);
  std::lock_guard<std::mutex> guard(list_lock);
  bool found = false;
  for (FloorDeviceRecord& record : devices) {
    if (!Matches(record, room, kept, kind)) continue;
    record.address = parsed.s_addr;
    record.last_seen = Now();
    found = true;
    break;
  }
  if (!found) devices.push_back({parsed.s_addr, Now(), room, kept, static_cast<uint8_t>(kind)});
  LOG_INFO("IP: %s  RoomNo: %u-%d  DeviceType: %s", address, room, kept, type);
  LOG_INFO("FloorDevice: %zu", devices.size());
  return 0;
}

int FindFloorDeviceNetInfo(uint32_t room, uint8_t extension, const char* type, char* address, size_t size) {
  int kind = TypeFromText(type);
  if (kind < 0 || address == nullptr || size == 0) return 0;
  uint8_t kept = KeptExtension(kind, extension);
  std::lock_guard<std::mutex> guard(list_lock);
  for (const FloorDeviceRecord& record : devices) {
    if (!Matches(record, room, kept, kind)) continue;
    struct in_addr found;
    found.s_addr = record.address;
    return inet_ntop(AF_INET, &found, address, static_cast<socklen_t>(size)) != nullptr ? 1 : 0;
  }
  return 0;
}

int ClearFloorDeviceNetInfo(uint32_t room, uint8_t extension, const char* type) {
  int kind = TypeFromText(type);
  if (kind < 0) return 0;
  uint8_t kept = KeptExtension(kind, extension);
  std::lock_guard<std::mutex> guard(list_lock);
  int removed = 0;
  for (auto it = devices.begin(); it != devices.end();) {
    if (Matches(*it, room, kept, kind)) {
      LOG_INFO("Offline, RoomNo: %u-%d  DeviceType: %d", it->room, it->extension, it->type);
      it = devices.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

void FloorDeviceListResetForTest() {
  std::lock_guard<std::mutex> guard(list_lock);
  devices.clear();
}

int GetFloorDeviceCount() {
  std::lock_guard<std::mutex> guard(list_lock);
  return static_cast<int>(devices.size());
}

void FloorDeivceNetInfoAgingTimerEvent() {
  {
    std::lock_guard<std::mutex> guard(list_lock);
    uint32_t now = Now();
    for (auto it = devices.begin(); it != devices.end();) {
      // The difference is taken as signed: a record from the future is stale too.
      int64_t age = static_cast<int64_t>(now) - static_cast<int64_t>(it->last_seen);
      if (age >= 0 && age <= kAgeingLimitSec) {
        ++it;
        continue;
      }
      LOG_INFO("Aging, RoomNo: %u  DeviceType: %d", it->room, it->type);
      it = devices.erase(it);
    }
  }
  StartTimeTask(TIMER_FLOOR_DEV, kAgeingTicks);
}
