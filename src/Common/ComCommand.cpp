// Monitor-protocol command tables. Every command the listeners accept has its
// slot here; the unicast handlers live in the ComCommand*.cpp files by topic,
// and handlers with more logic in the bind, device-list, skill and
// device-event modules.
#include "ComCommand.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ComCommandHandlers.h"
#include "ComTask.h"
#include "DebugLog.h"
#include "DeviceBind.h"
#include "DeviceConfig.h"
#include "DeviceEvent.h"
#include "DeviceManage.h"
#include "JsonValue.h"
#include "MonitorList.h"
#include "NetWork.h"
#include "SecretText.h"
#include "Skill.h"
#include "Floor/FloorConfig.h"

namespace {
// Commands 2 through 117 inclusive give the table 116 slots; command 2 sits at index 0.
constexpr int kFirstUnicastCommand = 2;
constexpr int kLastUnicastCommand = 117;
// Only announcements whose first body byte is this type are taken into the device list.
constexpr uint8_t kRoomDeviceType = 3;

// --- unicast commands --------------------------------------------------------

// 9: bind request of a monitor.
void OnBindRequest(const ComRequest& request) { SendConnectDoorFeedback(ComBodyText(request, 0), &request.from); }

// 38: unbind, evidence from b0.
void OnUnbind(const ComRequest& request) {
  const char* evidence = ComBodyText(request, 0);
  // Unbinding happens only when the evidence verifies to an index of 0 or more; anything else is
  // ignored without a reply.
  if (VerifyBindEvidence(evidence) >= 0) UnBindDevice(evidence);
}

// 46: force unbind by MAC and evidence.
void OnForceUnbind(const ComRequest& request) { ForceUnbind(ComBodyText(request, 0)); }

// 56: the room's device list.
void OnRoomDeviceList(const ComRequest& request) { Device_HandleRoomListMsg(ComBodyText(request, 0)); }

// 60: read skills, answered with 61.
void OnReadSkills(const ComRequest& request) { SendGetDoorStationSkillFeedback(&request.from); }

using UnicastTable = std::array<ComHandler, kLastUnicastCommand - kFirstUnicastCommand + 1>;

// The table is built at compile time. Slots not assigned below stay null, so ComIsUnicastCommand
// reports 0 for them and ComDispatchUnicast drops them.
constexpr UnicastTable MakeUnicastTable() {
  UnicastTable table{};
  auto slot = [&table](int command) -> ComHandler& { return table[static_cast<size_t>(command - kFirstUnicastCommand)]; };
  slot(2) = ComCmdTakeUp;
  slot(3) = ComCmdPutDown;
  slot(9) = OnBindRequest;
  slot(14) = ComCmdUnlock;
  slot(15) = ComCmdRingTone;
  slot(19) = ComCmdOpenVideo;
  slot(20) = ComCmdCloseVideo;
  slot(24) = ComCmdResetView;
  slot(25) = ComCmdEnterMessage;
  slot(26) = ComCmdLeaveMessage;
  slot(27) = ComCmdSetMediaConfig;
  slot(28) = ComCmdGetMediaConfig;
  slot(36) = ComCmdGateUnlock;
  slot(37) = ComCmdVideoKeepAlive;
  slot(38) = OnUnbind;
  slot(41) = ComCmdAudioOn;
  slot(42) = ComCmdAudioOff;
  slot(43) = ComCmdTalkAudioMode;
  slot(45) = ComCmdLeaveCloudTalk;
  slot(46) = OnForceUnbind;
  slot(52) = ComCmdTimeSync;
  slot(53) = ComCmdRestore;
  slot(56) = OnRoomDeviceList;
  slot(60) = OnReadSkills;
  slot(62) = ComCmdGetHumanResult;
  slot(64) = ComCmdSetCustomerConfig;
  slot(65) = ComCmdSetAdvanceConfig;
  slot(70) = ComCmdGetNetInfo;
  slot(72) = ComCmdSetNetInfo;
  slot(74) = ComCmdSetPublicRtsp;
  slot(76) = ComCmdCheckRtspPassword;
  slot(81) = ComCmdStartFileDrop;
  // The feedback sender is used directly as the handler; it receives the whole request.
  slot(85) = SendSetWifiInfoFeedback;
  slot(88) = ComCmdSetLockTime;
  slot(89) = ComCmdSetGateTime;
  slot(90) = ComCmdGetPanelConfig;
  slot(92) = ComCmdSetPanelConfig;
  slot(96) = ComCmdSetZone;
  slot(98) = ComCmdReserved98;
  slot(107) = ComCmdDoorBellFeedback;
  slot(110) = ComCmdPassword;
  slot(117) = ComCmdQRCodeResult;
  return table;
}

constexpr UnicastTable kUnicastHandlers = MakeUnicastTable();

// --- broadcast commands ------------------------------------------------------

// 0: a room device announces itself: b0 type, b1-b4 room (little-endian), name from b5.
void OnRoomDeviceAnnounce(const ComRequest& request) {
  // Five bytes are the type plus the room. A body of exactly five bytes gives an empty name,
  // because ComBodyText returns "" at offset 5.
  if (request.length < 5) {
    LOG_WARN_THROTTLED("room device announcement of %u bytes dropped", request.length);
    return;
  }
  if (request.body[0] != kRoomDeviceType) return;
  // Example: room bytes 0x01 0x02 0x00 0x00 give room 0x0201, which is 513.
  uint32_t room = static_cast<uint32_t>(request.body[1]) | static_cast<uint32_t>(request.body[2]) << 8 |
                  static_cast<uint32_t>(request.body[3]) << 16 | static_cast<uint32_t>(request.body[4]) << 24;
  int ring = FindBindIndexByRoomNo(room);
  // Announcements from rooms not bound to any ring are ignored.
  if (ring < 0) return;
  DeviceNode node;
  memset(&node, 0, sizeof(node));
  node.address = request.from.sin_addr.s_addr;
  snprintf(node.name, sizeof(node.name), "%s", ComBodyText(request, 5));
  Device_Add(ring, &node);
}

// 7: search for door stations, answered with 8.
void SearchFeedBack(const ComRequest& request) {
  // In multi-floor mode only the door serving the requested room answers.
  int multi_floor = IsMultiFloorMode();
  int64_t room = 0;
  if (multi_floor) {
    cJSON* query = ComParseBody(request);
    if (query == nullptr) return;
    // A missing or non-numeric RoomNo is not refused: room stays 0, and IsMyFloorRoom(0) decides.
    // A fraction is cut first, so 12.7 is taken as 12.
    const cJSON* room_item = cJSON_GetObjectItemCaseSensitive(query, "RoomNo");
    // A room code is 32 bits; one beyond them names no room (never a
    // wrapped-around one, on either word size).
    bool bad_room =
        cJSON_IsNumber(room_item) && Json_WholeNumber(std::trunc(room_item->valuedouble), 0, UINT32_MAX, &room) != 0;
    cJSON_Delete(query);
    if (bad_room) {
      LOG_ERROR_THROTTLED("search for no room code from %s, not answered", request.from_text);
      return;
    }
    if (!IsMyFloorRoom(static_cast<uint32_t>(room))) return;
  }
  int buttons = GetStaticConfig()->ring_button_count;
  int status = 0;
  // Only the last `buttons` of the four indices count. With two buttons, indices 2 and 3 can set
  // bits 4 and 8, giving 12 when both are bound.
  for (int index = 0; index < 4; ++index) {
    if (index >= 4 - buttons && IsRingBound(GetButtonMapping(index))) status |= 1 << index;
  }
  char address[16] = "";
  char uid[32] = "";
  GetIPAddr(address, sizeof(address));
  GetDeviceUID(uid, sizeof(uid));
  cJSON* answer = cJSON_CreateObject();
  cJSON_AddStringToObject(answer, "DoorIP", address);
  cJSON_AddStringToObject(answer, "Mac", uid);
  cJSON_AddStringToObject(answer, "MonitorIP", request.from_text);
  cJSON_AddNumberToObject(answer, "RingButton", buttons);
  cJSON_AddNumberToObject(answer, "MaxRingButton", 4);
  cJSON_AddNumberToObject(answer, "RingButtonStatus", status);
  // DoorNo echoes the room that passed the floor check.
  if (multi_floor) cJSON_AddNumberToObject(answer, "DoorNo", static_cast<double>(room));
  char* text = cJSON_PrintUnformatted(answer);
  cJSON_Delete(answer);
  if (text == nullptr) return;
  LOG_INFO("search feedback:%s", text);
  // The answer goes back to the searching address as command 8, including the text's terminating
  // zero.
  ComReplyText(request, 8, text);
  cJSON_free(text);
}

// 12: search by UID, answered with 13 from the unicast listener's socket.
void OnSearchByUid(const ComRequest& request) {
  char uid[32] = "";
  // Only an exact match with this device's UID is answered; the time-sync request follows the
  // reply.
  if (GetDeviceUID(uid, sizeof(uid)) != 0 || strcmp(ComBodyText(request, 0), uid) != 0) return;
  LOG_INFO("It is my ID %s %s %d", uid, request.from_text, request.length);
  SearchByUidFeedBack(&request.from);
  SendTimeSyncRequest();
}

// 67: a monitor goes offline.
void OnMonitorOffline(const ComRequest& request) {
  uint32_t address = request.from.sin_addr.s_addr;
  ClearTalkingMonitorIf(address);
  // The monitor's address is removed from the first of the four rings that reports it as cleared.
  for (int ring = 0; ring < 4; ++ring) {
    if (ClearOnlineDevice(ring, address) == 1) break;
  }
}

// 114: another door station asks for binding; one with more buttons answers 115.
void OnDoorBindRequest(const ComRequest& request) {
  // In multi-floor mode these requests go unanswered.
  if (IsMultiFloorMode()) return;
  const char* body = ComBodyText(request, 0);
  cJSON* root = cJSON_Parse(body);
  const cJSON* mac = cJSON_GetObjectItemCaseSensitive(root, "Mac");
  if (!cJSON_IsString(mac)) {
    LOG_ERROR_THROTTLED("error:%s", MaskSecrets(body).c_str());
    cJSON_Delete(root);
    return;
  }
  char uid[32] = "";
  GetDeviceUID(uid, sizeof(uid));
  // A door does not answer its own request, compared over 32 characters. It also does not answer
  // unless it has two or more buttons.
  if (strncmp(mac->valuestring, uid, 32) != 0 && GetStaticConfig()->ring_button_count >= 2) {
    char address[16] = "";
    GetIPAddr(address, sizeof(address));
    cJSON* answer = cJSON_CreateObject();
    cJSON_AddStringToObject(answer, "UID", uid);
    cJSON_AddStringToObject(answer, "DoorIP", address);
    char* text = cJSON_PrintUnformatted(answer);
    // The answer is broadcast rather than sent to the requester, with its terminating zero.
    if (text != nullptr) UDPSendByBroadcast(115, text, strlen(text) + 1);
    cJSON_free(text);
    cJSON_Delete(answer);
  }
  cJSON_Delete(root);
}

// 115: a door station with more buttons is present: a one-button K model stops asking.
void OnDoorWithMoreButtons(const ComRequest& request) {
  (void)request;
  // Only a one-button K model reacts to this command; every other model ignores it.
  if (IsKModel() && GetStaticConfig()->ring_button_count == 1) SetBindRequestCounter(4);
}

// Any command not listed here has no broadcast handler and is dropped.
ComHandler BroadcastHandler(uint8_t command) {
  switch (command) {
    case 0: return OnRoomDeviceAnnounce;
    case 7: return SearchFeedBack;
    case 12: return OnSearchByUid;
    case 67: return OnMonitorOffline;
    case 114: return OnDoorBindRequest;
    case 115: return OnDoorWithMoreButtons;
    default: return nullptr;
  }
}
}  // namespace

// The result points into the request's body, not a copy, so it is valid only while the body is. An
// offset at or past length gives "".
const char* ComBodyText(const ComRequest& request, size_t offset) {
  if (request.body == nullptr || offset >= request.length) return "";
  return reinterpret_cast<const char*>(request.body + offset);
}

// An in-range command with an empty slot still gives 0; for example, 4 has no handler.
int ComIsUnicastCommand(int command) {
  if (command < kFirstUnicastCommand || command > kLastUnicastCommand) return 0;
  return kUnicastHandlers[static_cast<size_t>(command - kFirstUnicastCommand)] != nullptr ? 1 : 0;
}

// Handlers call this before reading fixed offsets; a short body is logged and must be dropped by
// the caller.
bool ComBodyHas(const ComRequest& request, size_t wanted) {
  if (request.length >= wanted) return true;
  LOG_WARN_THROTTLED("command %d of %u bytes dropped: %zu wanted", request.command, request.length, wanted);
  return false;
}

// The caller owns the returned tree and must free it with cJSON_Delete; on a parse failure only
// the error is logged.
cJSON* ComParseBody(const ComRequest& request) {
  std::string error;
  cJSON* root = ParseJsonText(ComBodyText(request, 0), &error);
  if (root == nullptr) LOG_ERROR_THROTTLED("error:%s", error.c_str());
  return root;
}

bool ComOptionalEvidenceValid(const cJSON* root) {
  // A missing BindEvidence passes. One that is present must verify, or the request fails.
  if (cJSON_GetObjectItemCaseSensitive(root, "BindEvidence") == nullptr) return true;
  return VerifyJsonBindEvidence(root) >= 0;
}

bool ComJsonText(const cJSON* root, const char* key, size_t limit, std::string* value) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
  // The value is cleared first, so a false return leaves it empty. A longer string is cut to limit
  // bytes.
  value->clear();
  if (!cJSON_IsString(item)) return false;
  value->assign(item->valuestring, strnlen(item->valuestring, limit));
  return true;
}

// The reply goes to the address the request came from.
int ComReply(const ComRequest& request, int command, const void* body, size_t length) {
  return UDPSendBySocket(&request.from, command, body, length);
}

int ComReplyText(const ComRequest& request, int command, const char* text) {
  if (text == nullptr) return -1;
  // The sent length counts the terminating zero, so "{}" goes out as 3 bytes.
  return ComReply(request, command, text, strlen(text) + 1);
}

void ComDispatchUnicast(const ComRequest& request) {
  // Out-of-range commands are refused before the table is indexed.
  if (request.command < kFirstUnicastCommand || request.command > kLastUnicastCommand) return;
  ComHandler handler = kUnicastHandlers[static_cast<size_t>(request.command - kFirstUnicastCommand)];
  if (handler != nullptr) handler(request);
}

void ComDispatchBroadcast(const ComRequest& request) {
  ComHandler handler = BroadcastHandler(request.command);
  if (handler != nullptr) handler(request);
}
