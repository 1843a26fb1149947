// Binding a ring: the monitor's bind request (command 9), its answer
// (command 10) and the bind itself.
#include <arpa/inet.h>
#include <cjson/cJSON.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ComTask.h"
#include "DebugLog.h"
#include "DeviceBind.h"
#include "DeviceBindTable.h"
#include "DeviceConfig.h"
#include "JsonValue.h"
#include "SystemInit.h"
#include "TimeTask.h"
#include "WebProc.h"
#include "Floor/FloorConfig.h"
#include "Peripheral/LedControl.h"
#include "RTSPServer/RTSPServerInterface.h"
#include "orvi/OrviCloud.h"
#include "platform/Random.h"
#include "SecretText.h"

namespace {
std::atomic<uint8_t> multi_floor_marks[kBindEntries];

// A version-4 UUID from the CSPRNG in lower-case text form; 0 or -1.
int NewEvidence(char* output, size_t size) {
  uint8_t b[16];
  if (Plat_RandomBytes(b, sizeof(b)) != 0) return -1;
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  unsigned long time_low = static_cast<unsigned long>(b[0]) << 24 | static_cast<unsigned long>(b[1]) << 16 |
                           static_cast<unsigned long>(b[2]) << 8 | b[3];
  snprintf(output, size, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", time_low, b[4] << 8 | b[5],
           b[6] << 8 | b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return 0;
}

// A JSON number (its whole part) or a text of decimal digits within [min,
// max], checked before conversion; 0 with the value, else -1.
int JsonInteger(const cJSON* item, int64_t min, int64_t max, int64_t* value) {
  if (cJSON_IsNumber(item)) return Json_WholeNumber(std::trunc(item->valuedouble), min, max, value);
  if (cJSON_IsString(item)) return Json_WholeText(item->valuestring, min, max, value);
  return -1;
}

bool HasControlCharacters(const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p < 0x20 || *p == 0x7F) return true;
  }
  return false;
}

// What a bind request changed in the table before the bind is stored, so
// that a bind the file cannot keep leaves the table as it was.
struct BindClaim {
  int ring = -1;
  int taken_over = -1;  // the bound ring that had the room, or -1
  char mac[sizeof(BindInfo::mac)] = "";
  uint32_t room = 0;
};

// Steps 2 and 3 of a bind request as one step under the lock: the bound
// ring that already has the room loses its bound bit, the ring asked for
// (wanted; in multi-floor mode the taken-over ring, else floor_ring) is
// refused when another monitor holds it, and takes the monitor's MAC and
// room. A refused request changes nothing. True when taken.
bool ClaimRing(uint32_t room, bool multi_floor, int wanted, int floor_ring, const char* mac, BindClaim* claim) {
  std::lock_guard<std::mutex> guard(BindTableLock());
  int taken_over = -1;
  for (int index = 3; index >= 0 && taken_over < 0; --index) {
    int ring = GetButtonMapping(index);
    if (ring < 0 || ring >= kBindEntries) continue;
    const BindInfo& entry = BindEntry(ring);
    if ((entry.flags & kBindFlagBound) && entry.room == room) taken_over = ring;
  }
  int ring = multi_floor ? (taken_over >= 0 ? taken_over : floor_ring) : wanted;
  if (ring < 0 || ring >= kBindEntries) return false;
  if ((BindEntry(ring).flags & kBindFlagBound) && ring != taken_over) return false;
  claim->ring = ring;
  claim->taken_over = taken_over;
  if (taken_over >= 0) BindEntry(taken_over).flags &= static_cast<uint8_t>(~kBindFlagBound);
  BindInfo& entry = BindEntry(ring);
  memcpy(claim->mac, entry.mac, sizeof(claim->mac));
  claim->room = entry.room;
  snprintf(entry.mac, sizeof(entry.mac), "%s", mac);
  entry.room = room;
  return true;
}

// Undoes a claim whose bind was not stored.
void UndoClaim(const BindClaim& claim) {
  std::lock_guard<std::mutex> guard(BindTableLock());
  BindInfo& entry = BindEntry(claim.ring);
  memcpy(entry.mac, claim.mac, sizeof(entry.mac));
  entry.room = claim.room;
  if (claim.taken_over >= 0) BindEntry(claim.taken_over).flags |= kBindFlagBound;
}

// Binds a ring with the MAC and room its entry has: the table as the bind
// makes it is stored first, so the monitor gets its evidence only once a
// restart would still know it. The caller holds the store lock. 0 (host:
// the ring became time-sync host, the first one bound), or -1 (nothing
// changed).
int BindStored(int ring, bool* host) {
  LOG_INFO("try to bind %d", ring);
  char evidence[48];
  if (NewEvidence(evidence, sizeof(evidence)) != 0) {
    LOG_ERROR("no random bind evidence for ring %d", ring);
    return -1;
  }
  BindInfo table[kBindEntries];
  SnapshotBindTable(table);
  bool first = true;
  for (const BindInfo& entry : table) first = first && !(entry.flags & kBindFlagBound);
  *host = first && GetStaticConfig()->ring_button_count > 0;
  memcpy(table[ring].evidence, evidence, sizeof(evidence));
  table[ring].flags |= kBindFlagBound;
  if (*host) MarkSyncTimeHost(table, ring);
  if (SaveBindTable(table) != 0) {
    LOG_ERROR("ring %d not bound: the bind table cannot be stored", ring);
    return -1;
  }
  std::lock_guard<std::mutex> guard(BindTableLock());
  memcpy(BindEntry(ring).evidence, evidence, sizeof(evidence));
  BindEntry(ring).flags |= kBindFlagBound;
  if (*host) MarkSyncTimeHost(&BindEntry(0), ring);
  return 0;
}

// What follows a stored bind, outside the locks.
void AfterBind(int ring, bool host) {
  if (host) {
    SetSyncTimeHost(ring);
    RebuildWebConfig();
  }
  LED_SetLight(ring, 0);
  RTSPAddBindStreams(ring);
  Orvi_IsCloudBound();
  Orvi_SyncBindStatus();
}

int FloorRingForRoom(uint32_t room) {
  for (int index = 0; index < kBindEntries; ++index) {
    uint32_t floor_room = GetFloorRoomNo(index);
    if (floor_room != 0 && floor_room == room) return GetButtonMapping(index);
  }
  return -1;
}

void AnswerBind(int ring, const struct sockaddr_in* from) {
  char evidence[48];
  GetBindEvidence(ring, evidence, sizeof(evidence));
  cJSON* answer = cJSON_CreateObject();
  cJSON_AddStringToObject(answer, "BindEvidence", evidence);
  cJSON_AddStringToObject(answer, "FwVersion", GetFwVersion());
  cJSON_AddNumberToObject(answer, "ThirdStream", 0);
  cJSON_AddNumberToObject(answer, "RingButton", GetStaticConfig()->ring_button_count);
  cJSON_AddNumberToObject(answer, "MaxRingButton", 4);
  char* text = cJSON_PrintUnformatted(answer);
  if (text != nullptr) {
    UDPSendBySocket(from, 10, text, strlen(text) + 1);
    cJSON_free(text);
  }
  // The log shows the answer with the evidence masked.
  cJSON_ReplaceItemInObjectCaseSensitive(answer, "BindEvidence", cJSON_CreateString(LogMask(evidence)));
  char* shown = cJSON_PrintUnformatted(answer);
  char address[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &from->sin_addr, address, sizeof(address));
  LOG_INFO("->%s %s", address, shown ? shown : "");
  cJSON_free(shown);
  cJSON_Delete(answer);
}
}  // namespace

int GetMultiFloorBindMark(int ring) { return (ring >= 0 && ring < kBindEntries) ? multi_floor_marks[ring].load() : 0; }

int BindDevice(int ring) {
  if (ring < 0 || ring >= kBindEntries) return -1;
  bool host = false;
  {
    std::lock_guard<std::mutex> store(BindStoreLock());
    if (BindStored(ring, &host) != 0) return -1;
  }
  AfterBind(ring, host);
  return 0;
}

int SendConnectDoorFeedback(const char* json, const struct sockaddr_in* from) {
  if (json == nullptr || from == nullptr) return -1;
  // Any host sends bind requests at will: the lines of a refused one are
  // said once a period with a count (a body that is no bind request by its
  // error line alone, which shows it), those of a request taken as they are.
  std::string error;
  cJSON* root = ParseJsonText(json, &error);
  if (root == nullptr) {
    LOG_ERROR_THROTTLED("error:%s", error.c_str());
    return -1;
  }
  // A button number takes an int; a room code is 32 bits unsigned.
  int64_t button = 0;
  int64_t room = 0;
  const cJSON* mac = cJSON_GetObjectItemCaseSensitive(root, "Mac");
  if (JsonInteger(cJSON_GetObjectItemCaseSensitive(root, "BindButton"), INT32_MIN, INT32_MAX, &button) != 0 ||
      !cJSON_IsString(mac) ||
      JsonInteger(cJSON_GetObjectItemCaseSensitive(root, "RoomNo"), 0, UINT32_MAX, &room) != 0 ||
      HasControlCharacters(mac->valuestring)) {
    LOG_ERROR_THROTTLED("error:%s", MaskSecrets(root).c_str());
    cJSON_Delete(root);
    return -1;
  }
  uint32_t room_number = static_cast<uint32_t>(room);
  const bool multi_floor = IsMultiFloorMode();
  const int wanted =
      (!multi_floor && button >= 0 && button < kBindEntries) ? GetButtonMapping(static_cast<int>(button)) : -1;
  const int floor_ring = multi_floor ? FloorRingForRoom(room_number) : -1;
  BindClaim claim;
  bool host = false;
  bool taken = false;
  int stored = -1;
  {
    // The claim, the bind's store and its undo as one step: a change of
    // another thread comes wholly before or after.
    std::lock_guard<std::mutex> store(BindStoreLock());
    taken = ClaimRing(room_number, multi_floor, wanted, floor_ring, mac->valuestring, &claim);
    if (taken) {
      stored = BindStored(claim.ring, &host);
      // Nothing was stored: the ring that had the room keeps it.
      if (stored != 0) UndoClaim(claim);
    }
  }
  LOG_INFO_THROTTLED_IF(!taken, "receive bind door:%s", MaskSecrets(json).c_str());
  cJSON_Delete(root);
  if (!taken || stored != 0) return -1;
  if (claim.taken_over >= 0) LOG_INFO("same room number, overwrite!!");
  const int ring = claim.ring;
  AfterBind(ring, host);
  AnswerBind(ring, from);
  {
    std::lock_guard<std::mutex> guard(BindTableLock());
    BindEntry(ring).flags |= kBindFlagBound;
  }
  if (IsMultiFloorMode()) multi_floor_marks[ring] = 1;
  ResetHeartBeatTimer();
  return 0;
}
