// Floor events: one floor transaction in progress (a search, a handshake, a
// command waiting for its "CmdAck") with its retry state machine, stepped every
// 10 ms by FloorEventProcessThread. Private to the floor modules.
#pragma once

#include <cjson/cJSON.h>
#include <stddef.h>
#include <stdint.h>

#include <functional>

#include "FloorComtask.h"

enum FloorEventState : uint32_t {
  FLOOR_EVENT_IDLE = 0,
  FLOOR_EVENT_SEARCH_SENT = 1,
  FLOOR_EVENT_FOUND = 2,
  FLOOR_EVENT_SEARCH_FAILED = 3,
  FLOOR_EVENT_CMD_SENT = 4,
  FLOOR_EVENT_ACKED = 5,
  FLOOR_EVENT_ACK_TIMEOUT = 6,
  FLOOR_EVENT_HANDSHAKE_SENT = 7,
  FLOOR_EVENT_REPEAT_BROADCAST = 13,
};

constexpr uint16_t kFloorCountdownStopped = 65535;
constexpr uint16_t kFloorAnswerTicks = 20;  // 200 ms
constexpr uint8_t kFloorRetries = 5;
constexpr uint32_t kFloorSearchMonitor = 1;

enum FloorEventClassId { kFloorCommandClass = 0, kFloorMonitorClass = 1, kFloorEventClassCount = 2 };

struct FloorEvent {
  uint32_t search_type;
  char local_type[12];
  char remote_type[16];
  int event_class;
  char token[16];
  uint32_t state;
  uint32_t dst_room;
  uint32_t src_room;
  uint8_t src_extension;
  uint8_t dst_extension;
  char own_address[16];
  char peer_address[16];
  uint64_t last_send_ms;
  uint16_t countdown;  // 10 ms ticks
  uint8_t retries;
  uint8_t ring;
  // Queued commands only.
  int command;
  char body[kFloorFrameMax];
};

// A fresh event of the class's template for a ring, linked into the class's
// list (the caller holds the class lock); null when none could be made.
FloorEvent* NewFloorEvent(int event_class, int ring);
// Unlinks and frees an event of the class (the caller holds the class lock).
void FreeFloorEvent(FloorEvent* event);
// The lock of a class's event list. Take it before the floor device list's.
void LockFloorEventClass(int event_class);
void UnlockFloorEventClass(int event_class);
// Runs fn on the first event of either class whose token equals the (non-empty)
// token, with its class locked; 1 when one was found, else 0.
int WithFloorEventByToken(const char* token, const std::function<void(FloorEvent*)>& fn);
// The event's class's found handler (the caller holds the class lock).
void CallFloorFoundHandler(FloorEvent* event);
// Events in a class (tests).
int GetFloorEventCount(int event_class);
// Tests: every class empty, as at process start.
void FloorEventsResetForTest();

// New token, own address, cleared peer, no retries, idle, source room of the
// event's ring, countdown stopped. 0, or -1 for a null event.
int InitFloorEvent(FloorEvent* event);
// One 10 ms step of every event of both classes; the events left in them.
int FloorEventStepAll();
// Thread body started by FloorComtaskInit: steps the events every 10 ms while
// there are any, else waits for a new one. stop: a std::atomic<bool> that
// ends the thread once set (null: never); wake the thread after setting it.
void* FloorEventProcessThread(void* stop);
// Wakes the event thread (to see its stop flag).
void WakeFloorEventThread();

// Messages.
// Adds Token, RemoteDevType, LocalDevType "SubDoor", IP, SrcRoom, DstRoom and
// DstExtension of the event. 0 or -1.
int PrepareBaseFloorMsg(cJSON* root, const FloorEvent* event);
// Unformatted text into buffer (at most kFloorFrameMax bytes with its zero);
// the text length, or -1.
int JsonConvertString(const cJSON* root, char* buffer);
// Reads SrcRoom (required), DstRoom, IP, RemoteDevType, LocalDevType, Token and
// SrcExtension into the event. 0, or -1 without a valid SrcRoom.
int AnalysisBaseFloorMsg(const cJSON* root, FloorEvent* event);
// A JSON number that is a whole value in 0..max; 0 with it, else -1.
int FloorJsonUnsigned(const cJSON* item, uint32_t max, uint32_t* value);

// Searcher side (the caller holds the event's class lock).
int SendSearchByRoomNoCommand(FloorEvent* event, int repeat);
int SendHandShakeCommand(FloorEvent* event);

// Command queue (nothing in this build queues commands).
int QueueFloorUnicastCmd(int command, const char* token, const char* body, const char* address, int ring);
int QueueFloorBroadcastCmd(int command, const char* token, const char* body, uint8_t repeats, int ring);
// Step handler of the command queue class: 1 when the event is done (the
// caller unlinks and frees it), else 0.
int FloorCommonTimeoutHandle(FloorEvent* event);

// Received messages (receiver thread).
void HandleSearchByRoomNoEvent(const char* body, const char* sender);
void HandleHandshakeEvent(const char* body, const char* sender);
void HandleSearchByRoomNoFeedbackEvent(const char* body, const char* sender);
void HandleFloorCmdAck(const char* body, const char* sender);
void HandleFloorEnterDebugModeEvent(const char* body, const char* sender);
void HandleFloorExitDebugModeEvent(const char* body, const char* sender);

// Debug mirror of a non-quiet message sent or received.
void FloorDebugMirror(int command, const char* source, const char* destination, const char* body);
// Tests: the mirror off and its host forgotten.
void FloorDebugResetForTest();
// The floor sequence counter after adding one.
uint16_t NextFloorSequence();
// The interface's address text ("" when it has none).
void GetFloorOwnAddress(char* output, size_t size);
// A socket of the senders' kind bound to the mirror's port 21562, or -1.
int FloorOpenSocketForMirror();
