// Searches and handshakes on the floor bus: answering those meant for this
// door station's rooms, and the searcher side of a floor event (search by
// broadcast, handshake to a known address, the answers and acknowledgements).
#include <arpa/inet.h>
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>

#include "Common/DebugLog.h"
#include "Common/TimeTask.h"
#include "FloorConfig.h"
#include "FloorEvent.h"

namespace {
bool IsIPv4(const char* text) {
  struct in_addr parsed;
  return text != nullptr && inet_pton(AF_INET, text, &parsed) == 1;
}

// An existing key is replaced rather than added a second time, because cJSON_AddItemToObject would
// append a duplicate member with the same name. Either way root takes ownership of value.
void SetMember(cJSON* root, const char* key, cJSON* value) {
  if (cJSON_GetObjectItemCaseSensitive(root, key) != nullptr) {
    cJSON_ReplaceItemInObjectCaseSensitive(root, key, value);
  } else {
    cJSON_AddItemToObject(root, key, value);
  }
}

// A room the searcher can address: unit and room both set.
bool ValidDestination(const FloorEvent* event) {
  FloorRoomAddress address;
  AnalysisRoomNo(event->dst_room, &address);
  if (address.unit == 0 || address.room == 0) {
    LOG_ERROR("Dst Room error %07u", event->dst_room);
    return false;
  }
  return true;
}

// The base message of the event as text; its length, or -1.
int BaseMessage(const FloorEvent* event, char* buffer) {
  cJSON* root = cJSON_CreateObject();
  // The text is built only when PrepareBaseFloorMsg succeeds. The object is deleted on both paths.
  // Callers pass a buffer of kFloorFrameMax bytes.
  int length = PrepareBaseFloorMsg(root, event) == 0 ? JsonConvertString(root, buffer) : -1;
  cJSON_Delete(root);
  return length;
}

// Answers a search (1 with 2) or a handshake (39 with 40) for one of our rooms.
void AnswerSearch(const char* body, int answer_command) {
  // A null body is parsed as the empty string, which gives a null root and a silent return.
  cJSON* root = cJSON_Parse(body != nullptr ? body : "");
  if (root == nullptr) return;
  FloorEvent request;
  memset(&request, 0, sizeof(request));
  // Only requests for one of this station's rooms that come from a "SubDoor" are answered.
  // Anything else is dropped without a log.
  if (AnalysisBaseFloorMsg(root, &request) != 0 || !IsMyFloorRoom(request.dst_room) ||
      strcmp(request.remote_type, "SubDoor") != 0) {
    cJSON_Delete(root);
    return;
  }
  // The answer is sent by unicast to the address carried in the body, so that address must parse
  // first.
  if (!IsIPv4(request.peer_address)) {
    LOG_ERROR_THROTTLED("floor search from room %07u without a valid IP", request.src_room);
    cJSON_Delete(root);
    return;
  }
  NextFloorSequence();
  char own[16];
  GetFloorOwnAddress(own, sizeof(own));
  // The request object is reused as the answer. Rooms and device types are swapped and other
  // members are echoed unchanged. For example, a request with SrcRoom 1010101 and DstRoom 1010102
  // is answered with SrcRoom 1010102 and DstRoom 1010101.
  SetMember(root, "IP", cJSON_CreateString(own));
  SetMember(root, "SrcRoom", cJSON_CreateNumber(request.dst_room));
  SetMember(root, "DstRoom", cJSON_CreateNumber(request.src_room));
  SetMember(root, "LocalDevType", cJSON_CreateString(request.remote_type));
  SetMember(root, "RemoteDevType", cJSON_CreateString(request.local_type));
  char text[kFloorFrameMax];
  int length = JsonConvertString(root, text);
  cJSON_Delete(root);
  // The length plus one sends the terminating zero. Nothing is sent when conversion fails.
  if (length >= 0) FloorSendByUnicast(answer_command, text, static_cast<size_t>(length) + 1, request.peer_address);
}
}  // namespace

// In the idle state, a cached address for the room skips the broadcast and handshakes directly.
// Otherwise the search is broadcast and the answer countdown is reset. A first send sets the
// retries to kFloorRetries, and each repeat takes one until zero, never below.
int SendSearchByRoomNoCommand(FloorEvent* event, int repeat) {
  if (event == nullptr || !ValidDestination(event)) return -1;
  if (event->state == FLOOR_EVENT_IDLE) {
    char known[16];
    if (FindFloorDeviceNetInfo(event->dst_room, event->dst_extension, event->remote_type, known, sizeof(known))) {
      memcpy(event->peer_address, known, sizeof(event->peer_address));
      return SendHandShakeCommand(event);
    }
  }
  // Only the first send is logged, so timer-driven repeats stay quiet.
  if (!repeat) LOG_INFO("SearchType(%u)", event->search_type);
  char text[kFloorFrameMax];
  int length = BaseMessage(event, text);
  if (length < 0) return -1;
  FloorSendByBroadcast(FLOOR_SEARCH_BY_ROOM, text, static_cast<size_t>(length) + 1);
  event->last_send_ms = GetCurrentTimeMs();
  event->countdown = kFloorAnswerTicks;
  if (!repeat) {
    event->retries = kFloorRetries;
  } else if (event->retries > 0) {
    --event->retries;
  }
  event->state = FLOOR_EVENT_SEARCH_SENT;
  return 0;
}

// The handshake is sent by unicast to the event's peer address. It re-arms the countdown but
// leaves the retries as they were.
int SendHandShakeCommand(FloorEvent* event) {
  if (event == nullptr || !ValidDestination(event)) return -1;
  char text[kFloorFrameMax];
  int length = BaseMessage(event, text);
  if (length < 0) return -1;
  FloorSendByUnicast(FLOOR_HANDSHAKE, text, static_cast<size_t>(length) + 1, event->peer_address);
  event->last_send_ms = GetCurrentTimeMs();
  event->countdown = kFloorAnswerTicks;
  event->state = FLOOR_EVENT_HANDSHAKE_SENT;
  return 0;
}

// The sender is not needed, because AnswerSearch replies to the IP carried in the body.
void HandleSearchByRoomNoEvent(const char* body, const char* sender) {
  (void)sender;
  AnswerSearch(body, FLOOR_SEARCH_BY_ROOM_FEED);
}

void HandleHandshakeEvent(const char* body, const char* sender) {
  (void)sender;
  AnswerSearch(body, FLOOR_HANDSHAKE_FEED);
}

// An answer is parsed into a local event, and only one with a valid IPv4 address is applied to the
// event that carries its token.
void HandleSearchByRoomNoFeedbackEvent(const char* body, const char* sender) {
  cJSON* root = cJSON_Parse(body != nullptr ? body : "");
  FloorEvent answer;
  memset(&answer, 0, sizeof(answer));
  int parsed = AnalysisBaseFloorMsg(root, &answer);
  cJSON_Delete(root);
  if (parsed != 0) return;
  if (!IsIPv4(answer.peer_address)) {
    LOG_ERROR_THROTTLED("floor answer from %s without a valid IP", sender != nullptr ? sender : "");
    return;
  }
  // Retries are cleared and the countdown is stopped, so the timer sends no more searches. The
  // found handler runs inside the lookup. The device list is updated only when a matching event
  // existed.
  int found = WithFloorEventByToken(answer.token, [&answer](FloorEvent* event) {
    event->retries = 0;
    event->countdown = kFloorCountdownStopped;
    event->state = FLOOR_EVENT_FOUND;
    memcpy(event->peer_address, answer.peer_address, sizeof(event->peer_address));
    CallFloorFoundHandler(event);
  });
  // The device list is taken after the event class's lock is released.
  if (found) UpdateFloorDeviceNetInfo(answer.peer_address, answer.src_room, answer.src_extension, answer.local_type);
}

// An acknowledgement with a string Token marks its event acked and clears its retries. A body
// without a token is ignored.
void HandleFloorCmdAck(const char* body, const char* sender) {
  (void)sender;
  cJSON* root = cJSON_Parse(body != nullptr ? body : "");
  const cJSON* token = cJSON_GetObjectItemCaseSensitive(root, "Token");
  if (cJSON_IsString(token)) {
    WithFloorEventByToken(token->valuestring, [](FloorEvent* event) {
      event->retries = 0;
      event->state = FLOOR_EVENT_ACKED;
    });
  }
  cJSON_Delete(root);
}
