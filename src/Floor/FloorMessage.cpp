// The floor message: command numbers and names, the acknowledged and quiet
// sets, and the JSON members every floor message carries.
#include <arpa/inet.h>
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>

#include "Common/DebugLog.h"
#include "Common/JsonValue.h"
#include "FloorConfig.h"
#include "FloorEvent.h"

namespace {
// 45 names plus the empty entry 0, so the valid command numbers are 1..45.
constexpr int kFloorCommandCount = 46;

// Indexed by command number; entry 0 is empty.
// clang-format off
const char kCommandNames[kFloorCommandCount][32] = {
    "",
    "SearchByRoom",     "SearchByRoomFeed", "Ring",           "RingFeed",         "Takeup",
    "TakeupFeed",       "Takeoff",          "TakeoffFeed",    "Monitor",          "MonitorFeed",
    "Unlock",           "UnlockFeed",       "PauseVideo",     "ResumeVideo",      "CallRoomReq",
    "CallRoomReqFeed",  "CallTakeup",       "CallTakeupFeed", "CallTakeoff",      "CallTakeoffFeed",
    "TamperAlarm",      "LvMsg",            "LvMsgFeed",      "EnterDebug",       "ExitDebug",
    "SyncConfig",       "SyncConfigFeed",   "SearchDevice",   "SearchDeviceFeed", "BrocastInfo",
    "SyncCard",         "SyncCardFeedback", "SyncContact",    "SyncContactFeedback", "Human",
    "HumanFeed",        "DoorNoChange",     "DoorSnrAlarm",   "HandShake",        "HandShakeFeed",
    "RingBeTake",       "CmdAck",           "TransferCall",   "BatchPanel",       "BindMonitor",
};
// clang-format on

const int kAckedCommands[] = {15, 16, 17, 19, 5, 6, 7, 3, 4, 9, 10, 41, 11, 12, 38, 43, 26, 27, 45};
// Commands in this set are not mirrored in debug mode.
const int kQuietCommands[] = {1, 2, 30, 35, 36, 39, 40, 42};

template <size_t N>
bool InSet(const int (&set)[N], int command) {
  // A linear scan, since the sets are small.
  for (int member : set) {
    if (member == command) return true;
  }
  return false;
}

// Copies a JSON text member into a field; a text too long for the field is
// not cut (a cut address could name another host) but leaves it empty.
void ReadText(const cJSON* root, const char* key, char* field, size_t size) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
  // A missing or non-string member leaves the field as it was, such as the remote type copied from
  // a class template.
  if (!cJSON_IsString(item)) return;
  if (strlen(item->valuestring) >= size) {
    LOG_ERROR_THROTTLED("floor message member %s too long", key);
    field[0] = '\0';
    return;
  }
  snprintf(field, size, "%s", item->valuestring);
}
}  // namespace

const char* FloorCommandName(int command) {
  // Numbers 0 and below, and 46 and above, give "".
  return (command > 0 && command < kFloorCommandCount) ? kCommandNames[command] : "";
}

int IsFloorQuietCommand(int command) { return InSet(kQuietCommands, command) ? 1 : 0; }
int IsFloorAckedCommand(int command) { return InSet(kAckedCommands, command) ? 1 : 0; }

int FloorJsonUnsigned(const cJSON* item, uint32_t max, uint32_t* value) {
  int64_t whole = 0;
  // On any failure *value is left unchanged, so a caller's default stays in place.
  if (!cJSON_IsNumber(item) || value == nullptr || Json_WholeNumber(item->valuedouble, 0, max, &whole) != 0) return -1;
  *value = static_cast<uint32_t>(whole);
  return 0;
}

// SrcRoom is taken from the ring's current room code, not from event->src_room. IP is the
// interface's address at send time, or "" when it has none.
int PrepareBaseFloorMsg(cJSON* root, const FloorEvent* event) {
  if (root == nullptr || event == nullptr) {
    LOG_ERROR("RootJson || pstEvent NULL Pointer");
    return -1;
  }
  char own[16];
  GetFloorOwnAddress(own, sizeof(own));
  cJSON_AddStringToObject(root, "Token", event->token);
  cJSON_AddStringToObject(root, "RemoteDevType", event->remote_type);
  cJSON_AddStringToObject(root, "LocalDevType", "SubDoor");
  cJSON_AddStringToObject(root, "IP", own);
  // cJSON numbers are doubles, which hold any uint32_t room code exactly.
  cJSON_AddNumberToObject(root, "SrcRoom", GetFloorRoomNo(event->ring));
  cJSON_AddNumberToObject(root, "DstRoom", event->dst_room);
  cJSON_AddNumberToObject(root, "DstExtension", event->dst_extension);
  return 0;
}

int JsonConvertString(const cJSON* root, char* buffer) {
  if (root == nullptr || buffer == nullptr) {
    LOG_ERROR("RootJson || DataBuf pstEvent NULL Pointer");
    return -1;
  }
  char* text = cJSON_PrintUnformatted(root);
  if (text == nullptr) return -1;
  size_t length = strlen(text);
  int result = -1;
  // The limit includes the zero, so buffer must hold kFloorFrameMax bytes and the text is at most
  // kFloorFrameMax - 1 characters.
  if (length < kFloorFrameMax) {
    memcpy(buffer, text, length + 1);
    result = static_cast<int>(length);
  } else {
    LOG_ERROR("floor message of %zu bytes too long", length);
  }
  cJSON_free(text);
  return result;
}

// Only SrcRoom is required. Missing optional members leave their fields as they were, so the event
// should start from known values.
int AnalysisBaseFloorMsg(const cJSON* root, FloorEvent* event) {
  if (root == nullptr || event == nullptr) return -1;
  uint32_t value = 0;
  // SrcRoom 0 passes this check, because the accepted range starts at 0.
  if (FloorJsonUnsigned(cJSON_GetObjectItemCaseSensitive(root, "SrcRoom"), UINT32_MAX, &value) != 0) {
    LOG_ERROR_THROTTLED("floor message without SrcRoom");
    return -1;
  }
  event->src_room = value;
  if (FloorJsonUnsigned(cJSON_GetObjectItemCaseSensitive(root, "DstRoom"), UINT32_MAX, &value) == 0) {
    event->dst_room = value;
  }
  ReadText(root, "IP", event->peer_address, sizeof(event->peer_address));
  ReadText(root, "RemoteDevType", event->remote_type, sizeof(event->remote_type));
  ReadText(root, "LocalDevType", event->local_type, sizeof(event->local_type));
  ReadText(root, "Token", event->token, sizeof(event->token));
  // The 255 bound keeps the value within uint8_t. A value of 256 fails and leaves src_extension
  // unchanged.
  if (FloorJsonUnsigned(cJSON_GetObjectItemCaseSensitive(root, "SrcExtension"), 255, &value) == 0) {
    event->src_extension = static_cast<uint8_t>(value);
  }
  return 0;
}
