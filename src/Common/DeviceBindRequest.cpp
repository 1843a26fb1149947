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

// Step 2 of a bind request: a bound ring that already has the room loses its
// bound bit (the caller logs it once the request is taken).
int TakeOverSameRoom(uint32_t room) {
  std::lock_guard<std::mutex> guard(BindTableLock());
  for (int index = 3; index >= 0; --index) {
    int ring = GetButtonMapping(index);
    if (ring < 0 || ring >= kBindEntries) continue;
    BindInfo& entry = BindEntry(ring);
    if ((entry.flags & kBindFlagBound) && entry.room == room) {
      entry.flags &= static_cast<uint8_t>(~kBindFlagBound);
      return ring;
    }
  }
  return -1;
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
  LOG_INFO("try to bind %d", ring);
  char evidence[48];
  if (NewEvidence(evidence, sizeof(evidence)) != 0) {
    LOG_ERROR("no random bind evidence for ring %d", ring);
    return -1;
  }
  // The table as the bind makes it is stored first: the monitor gets its
  // evidence only once a restart would still know it.
  BindInfo table[kBindEntries];
  SnapshotBindTable(table);
  bool first = GetBindDeviceCount() == 0;
  bool host = first && GetStaticConfig()->ring_button_count > 0;
  memcpy(table[ring].evidence, evidence, sizeof(evidence));
  table[ring].flags |= kBindFlagBound;
  for (int index = 0; host && index < kBindEntries; ++index) {
    if (index == ring) {
      table[index].flags |= kBindFlagTimeHost;
    } else {
      table[index].flags &= static_cast<uint8_t>(~kBindFlagTimeHost);
    }
  }
  if (SaveBindTable(table) != 0) {
    LOG_ERROR("ring %d not bound: the bind table cannot be stored", ring);
    return -1;
  }
  {
    std::lock_guard<std::mutex> guard(BindTableLock());
    memcpy(BindEntry(ring).evidence, evidence, sizeof(evidence));
    BindEntry(ring).flags |= kBindFlagBound;
  }
  if (host) {
    SetSyncTimeHost(ring);
    RebuildWebConfig();
  }
  LED_SetLight(ring, 0);
  RTSPAddBindStreams(ring);
  Orvi_IsCloudBound();
  Orvi_SyncBindStatus();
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
  BindInfo before[kBindEntries];
  SnapshotBindTable(before);
  const int taken_over = TakeOverSameRoom(room_number);
  int ring = taken_over;
  if (!IsMultiFloorMode()) {
    ring = (button >= 0 && button < kBindEntries) ? GetButtonMapping(static_cast<int>(button)) : -1;
  } else if (ring < 0) {
    ring = FloorRingForRoom(room_number);
  }
  const bool refused = ring < 0 || ring >= kBindEntries || IsRingBound(ring);
  LOG_INFO_THROTTLED_IF(refused, "receive bind door:%s", MaskSecrets(json).c_str());
  if (refused) {
    RestoreBindFields(before);
    cJSON_Delete(root);
    return -1;
  }
  if (taken_over >= 0) LOG_INFO("same room number, overwrite!!");
  {
    std::lock_guard<std::mutex> guard(BindTableLock());
    BindInfo& entry = BindEntry(ring);
    snprintf(entry.mac, sizeof(entry.mac), "%s", mac->valuestring);
    entry.room = room_number;
  }
  cJSON_Delete(root);
  if (BindDevice(ring) != 0) {
    // Nothing was stored: the ring that had the room keeps it.
    RestoreBindFields(before);
    return -1;
  }
  AnswerBind(ring, from);
  {
    std::lock_guard<std::mutex> guard(BindTableLock());
    BindEntry(ring).flags |= kBindFlagBound;
  }
  if (IsMultiFloorMode()) multi_floor_marks[ring] = 1;
  ResetHeartBeatTimer();
  return 0;
}
