// The change of rooms ordered by the maintenance side: new area, unit and
// per-button room numbers, saved, then the rings whose room changed are
// unbound and the board restarts into the new mode.
#include <cjson/cJSON.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Common/ComTask.h"
#include "Common/DebugLog.h"
#include "Common/DeviceBind.h"
#include "Common/DeviceConfig.h"
#include "Common/FileUtil.h"
#include "Common/SecretText.h"
#include "Common/Startup.h"
#include "Common/WebUtil.h"
#include "Common/ThreadUtil.h"
#include "FloorConfig.h"
#include "FloorEvent.h"
#include "FloorRooms.h"
#include "platform/Paths.h"

namespace {
constexpr size_t kInfoFileMax = 1024;
constexpr const char* kRoomFileFolder = "/DeviceInfo/";
constexpr int kRebootRoomChange = 355;

// Room files come only from the folder the room-info files live in: a plain
// file name there, a regular file (no link, which could point anywhere) of at
// most kInfoFileMax bytes. Anything else is refused before it is read or removed.
bool InfoFileAllowed(const std::string& path) {
  const size_t folder = strlen(kRoomFileFolder);
  if (path.compare(0, folder, kRoomFileFolder) != 0 || !IsPlainFileName(path.substr(folder))) return false;
  struct stat info;
  if (lstat(Plat_Path(path).c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && info.st_size <= static_cast<off_t>(kInfoFileMax);
}

// The content of the file the body names, which is removed once it held JSON;
// null when there is none.
cJSON* ReadInfoFile(const char* json) {
  cJSON* body = cJSON_Parse(json != nullptr ? json : "");
  const cJSON* file = cJSON_GetObjectItemCaseSensitive(body, "InfoFile");
  if (!cJSON_IsString(file) || file->valuestring[0] != '/') {
    LOG_ERROR("floor room change without an InfoFile path: %s", MaskSecrets(json).c_str());
    cJSON_Delete(body);
    return nullptr;
  }
  std::string path = file->valuestring;
  cJSON_Delete(body);
  if (!InfoFileAllowed(path)) {
    LOG_ERROR("InfoFile %s refused: not a plain room file in %s", path.c_str(), kRoomFileFolder);
    return nullptr;
  }
  std::string text;
  if (ReadFileLimited(path.c_str(), kInfoFileMax, &text) != 0) {
    LOG_ERROR("cannot read %s", path.c_str());
    return nullptr;
  }
  cJSON* content = cJSON_Parse(text.c_str());
  if (!cJSON_IsObject(content)) {
    // Not a room file: it stays where it is.
    LOG_ERROR("%s holds no JSON object", path.c_str());
    cJSON_Delete(content);
    return nullptr;
  }
  remove(Plat_Path(path).c_str());
  return content;
}

int FirstIndex() {
  int buttons = GetStaticConfig()->ring_button_count;
  if (buttons < 0) buttons = 0;
  if (buttons > 4) buttons = 4;
  return 4 - buttons;
}

// Another ring (with a room) already holding the code.
bool HeldByOtherRing(const FloorRoomRecord& record, int index, uint32_t code) {
  for (int ring = 0; ring < 4; ++ring) {
    if (ring != index && record.room[ring] != 0 && record.code[ring] == code) return true;
  }
  return false;
}

void UnbindIndex(int index) {
  int ring = GetButtonMapping(index);
  if (!IsRingBound(ring)) return;
  char evidence[48];
  if (GetBindEvidence(ring, evidence, sizeof(evidence)) != 0) return;
  SendUnbindToMonitor(ring);
  UnBindDevice(evidence);
}
}  // namespace

int SetFloorRoomNo(const char* json) {
  cJSON* content = ReadInfoFile(json);
  if (content == nullptr) return -1;
  FloorRoomRecord record = GetFloorRoomRecord();
  bool changed = false;
  bool index_changed[4] = {false, false, false, false};
  uint32_t value = 0;
  // Area and unit are bytes in the record, as in the room-info file.
  for (const char* key : {"AreaNo", "UnitNo"}) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(content, key);
    if (item == nullptr) continue;
    if (FloorJsonUnsigned(item, 255, &value) != 0) {
      LOG_ERROR("%s of the floor room change refused", key);
      continue;
    }
    uint8_t& stored = key[0] == 'A' ? record.area : record.unit;
    if (value != stored) {
      stored = static_cast<uint8_t>(value);
      changed = true;
    }
  }
  for (int ring = 0; ring < 4; ++ring)
    record.code[ring] = ComposeFloorRoomCode(record.area, record.unit, record.room[ring]);

  int first = FirstIndex();
  const cJSON* numbers = cJSON_GetObjectItemCaseSensitive(content, "RoomNo");
  bool empty_list = cJSON_IsArray(numbers) && cJSON_GetArraySize(numbers) == 0;
  int k = 0;
  const cJSON* item = nullptr;
  const cJSON* list = cJSON_IsArray(numbers) ? numbers : nullptr;
  cJSON_ArrayForEach(item, list) {
    int index = first + k++;
    if (index > 3) break;
    if (FloorJsonUnsigned(item, 65535, &value) != 0) {
      LOG_ERROR("room number %d of the floor room change refused", k - 1);
      continue;
    }
    if (value == record.room[index]) continue;
    uint32_t code = ComposeFloorRoomCode(record.area, record.unit, value);
    if (value != 0 && HeldByOtherRing(record, index, code)) {
      LOG_ERROR("room %07u already belongs to another button; button %d gets none", code, index);
      value = 0;
    }
    record.room[index] = static_cast<uint16_t>(value);
    record.code[index] = ComposeFloorRoomCode(record.area, record.unit, value);
    index_changed[index] = true;
    changed = true;
  }
  cJSON_Delete(content);

  bool all_zero = true;
  for (int index = first; index < 4; ++index) {
    if (record.room[index] != 0) all_zero = false;
  }
  bool remove_file = empty_list || (!changed && all_zero);
  // Rooms the flash cannot keep change nothing: the stored rooms stay, and
  // no ring is unbound nor the door restarted for them.
  if (changed && !remove_file && SaveFloorRoomFile(record) != 0) {
    LOG_ERROR("%s not written: the rooms stay as stored", kFloorRoomInfoFile);
    return -1;
  }
  if (remove_file) remove(Plat_Path(kFloorRoomInfoFile).c_str());
  FloorModeJudge();

  record = GetFloorRoomRecord();
  all_zero = true;
  for (int index = first; index < 4; ++index) {
    if (record.room[index] != 0) all_zero = false;
  }
  for (int index = first; index < 4; ++index) {
    if (index_changed[index] || all_zero) UnbindIndex(index);
  }
  if (changed || all_zero) {
    SleepMs(500);
    LOG_ERROR("-R-E-B-O-O-T-%d", kRebootRoomChange);
    RebootSystem();
  }
  return 0;
}
