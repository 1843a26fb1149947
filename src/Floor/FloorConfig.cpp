// Room codes, the room-info files and the single- or multi-floor decision.
#include "FloorConfig.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "Common/DebugLog.h"
#include "Common/FileUtil.h"
#include "Common/JsonValue.h"
#include "FloorEvent.h"
#include "FloorRooms.h"
#include "platform/Paths.h"

namespace {
// Both room-info files are read up to this many bytes.
constexpr size_t kRoomFileMax = 1440;

std::mutex room_lock;
// This is the in-memory copy of the room file. FloorModeJudge replaces it whole under room_lock,
// and every getter reads it under the same lock.
FloorRoomRecord rooms;

// A JSON number's whole part, when a cast may take it (out of range: -1).
int JsonWhole(const cJSON* item, long long* value) {
  // std::trunc drops the fraction before the range check, so 12.9 gives 12 and -3.7 gives -3.
  // Anything that is not a number, or is outside ±kLimit, gives -1.
  constexpr int64_t kLimit = 999999999999999;  // below 1e15
  int64_t whole = 0;
  if (!cJSON_IsNumber(item) || Json_WholeNumber(std::trunc(item->valuedouble), -kLimit, kLimit, &whole) != 0) return -1;
  *value = whole;
  return 0;
}

// The old one-room file becomes the new file with the room on ring 3.
void ConvertOldRoomFile() {
  // Conversion runs only when the new file is missing and the old one exists. The old file is
  // removed before parsing, so an unreadable old file is dropped rather than tried again at the
  // next start.
  if (DeviceFileExists(kFloorRoomInfoFile) || !DeviceFileExists(kOldFloorRoomInfoFile)) return;
  std::string text;
  ReadFileLimited(kOldFloorRoomInfoFile, kRoomFileMax, &text);
  remove(Plat_Path(kOldFloorRoomInfoFile).c_str());
  cJSON* old = cJSON_Parse(text.c_str());
  const cJSON* area = cJSON_GetObjectItemCaseSensitive(old, "AreaNo");
  const cJSON* unit = cJSON_GetObjectItemCaseSensitive(old, "UnitNo");
  const cJSON* room = cJSON_GetObjectItemCaseSensitive(old, "RoomNo");
  long long area_no = 0;
  long long unit_no = 0;
  long long room_no = 0;
  if (JsonWhole(area, &area_no) == 0 && JsonWhole(unit, &unit_no) == 0 && JsonWhole(room, &room_no) == 0) {
    char converted[128];
    // The casts keep only the low bits. Area 300 is written as 44, and room 70000 as 4464.
    int length = snprintf(converted, sizeof(converted),
                          "{\"AreaNo\":%u,\"UnitNo\":%u,\"Info\":[{\"RingButton\":3,\"RoomNo\":%u}]}",
                          static_cast<uint8_t>(area_no), static_cast<uint8_t>(unit_no), static_cast<uint16_t>(room_no));
    // Like SaveFloorRoomFile, this writes the text with its terminating zero.
    if (WriteFileAtomic(kFloorRoomInfoFile, converted, static_cast<size_t>(length) + 1) != 0) {
      LOG_ERROR("old floor room file not converted");
    }
  } else {
    LOG_ERROR("old floor room file without AreaNo, UnitNo and RoomNo dropped");
  }
  cJSON_Delete(old);
}

}  // namespace

uint32_t ComposeFloorRoomCode(uint32_t area, uint32_t unit, uint32_t room) {
  // For example, area 1, unit 2 and room 303 give 1020303. A unit above 99 or a room above 9999
  // spills into the next field, and AnalysisRoomNo then cannot recover the parts.
  return area * 1000000u + unit * 10000u + room;
}

int AnalysisRoomNo(uint32_t code, FloorRoomAddress* output) {
  if (output == nullptr) {
    LOG_ERROR("pstRoomInfo NULL Pointer");
    return -1;
  }
  // This reverses ComposeFloorRoomCode: 1020303 gives area 1, unit 2 and room 303.
  output->area = code / 1000000u;
  output->unit = (code % 1000000u) / 10000u;
  output->room = code % 10000u;
  return 0;
}

int FloorModeJudge() {
  ConvertOldRoomFile();
  // The record starts zeroed, so a missing or unparsable file, or one without AreaNo and UnitNo,
  // leaves single-floor mode with no rooms. The function always returns 0.
  FloorRoomRecord record{};
  std::string text;
  cJSON* root = nullptr;
  if (ReadFileLimited(kFloorRoomInfoFile, kRoomFileMax, &text) == 0) root = cJSON_Parse(text.c_str());
  long long area = 0;
  long long unit = 0;
  if (root != nullptr && JsonWhole(cJSON_GetObjectItemCaseSensitive(root, "AreaNo"), &area) == 0 &&
      JsonWhole(cJSON_GetObjectItemCaseSensitive(root, "UnitNo"), &unit) == 0) {
    record.area = static_cast<uint8_t>(area);
    record.unit = static_cast<uint8_t>(unit);
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(root, "Info")) {
      long long ring = -1;
      long long room = 0;
      // An item with a ring outside 0..3, or without a usable number, is skipped. A later item for
      // the same ring overwrites an earlier one.
      if (JsonWhole(cJSON_GetObjectItemCaseSensitive(item, "RingButton"), &ring) != 0 || ring < 0 || ring > 3 ||
          JsonWhole(cJSON_GetObjectItemCaseSensitive(item, "RoomNo"), &room) != 0) {
        continue;
      }
      record.room[ring] = static_cast<uint16_t>(room);
      record.code[ring] = ComposeFloorRoomCode(record.area, record.unit, record.room[ring]);
      // Any accepted item switches on multi-floor mode, even one with room 0. GetFloorRoomNo still
      // reports no room for that ring.
      record.multi_floor = 1;
      LOG_INFO("FloorMode Btn%d [%07u] %d-%02d-%04d", static_cast<int>(ring), record.code[ring], record.area,
               record.unit, record.room[ring]);
    }
  }
  cJSON_Delete(root);
  std::lock_guard<std::mutex> guard(room_lock);
  rooms = record;
  return 0;
}

FloorRoomRecord GetFloorRoomRecord() {
  std::lock_guard<std::mutex> guard(room_lock);
  return rooms;
}

int SaveFloorRoomFile(const FloorRoomRecord& record) {
  cJSON* root = cJSON_CreateObject();
  cJSON_AddNumberToObject(root, "AreaNo", record.area);
  cJSON_AddNumberToObject(root, "UnitNo", record.unit);
  cJSON* info = cJSON_AddArrayToObject(root, "Info");
  for (int ring = 0; ring < 4 && info != nullptr; ++ring) {
    // Rings with room 0 are left out of the file, so reading it back leaves those rings empty.
    if (record.room[ring] == 0) continue;
    cJSON* item = cJSON_CreateObject();
    cJSON_AddNumberToObject(item, "RingButton", ring);
    cJSON_AddNumberToObject(item, "RoomNo", record.room[ring]);
    cJSON_AddItemToArray(info, item);
  }
  char* text = cJSON_PrintUnformatted(root);
  cJSON_Delete(root);
  if (text == nullptr) return -1;
  // The file holds the text with its terminating zero.
  int result = WriteFileAtomic(kFloorRoomInfoFile, text, strlen(text) + 1);
  cJSON_free(text);
  return result;
}

void FloorRoomsResetForTest() {
  std::lock_guard<std::mutex> guard(room_lock);
  rooms = FloorRoomRecord();
}

int IsMultiFloorMode() {
  std::lock_guard<std::mutex> guard(room_lock);
  return rooms.multi_floor;
}

uint32_t GetFloorRoomNo(int ring) {
  if (ring < 0 || ring > 3) return 0;
  std::lock_guard<std::mutex> guard(room_lock);
  // A ring without a room gives 0, which callers such as auto-bind take as "nothing to do".
  return rooms.room[ring] != 0 ? rooms.code[ring] : 0;
}

uint32_t GetFloorAreaNo() {
  std::lock_guard<std::mutex> guard(room_lock);
  return rooms.area;
}

uint32_t GetFloorUnitNo() {
  std::lock_guard<std::mutex> guard(room_lock);
  return rooms.unit;
}

int IsMyFloorRoom(uint32_t room) {
  // Code 0 never matches, even though empty rings hold code 0.
  if (room == 0) return 0;
  std::lock_guard<std::mutex> guard(room_lock);
  for (int ring = 0; ring < 4; ++ring) {
    if (rooms.room[ring] != 0 && rooms.code[ring] == room) return 1;
  }
  return 0;
}

void FloorDevAgeingTimerEvent() { FloorDeivceNetInfoAgingTimerEvent(); }
