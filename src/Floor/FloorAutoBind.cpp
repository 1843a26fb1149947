// Auto-bind in multi-floor mode: every 10 s (timer 26) each unbound call
// button with a room searches its room's main monitor on the floor bus and,
// once found, asks it with "BindMonitor" to bind over the monitor protocol.
#include <cjson/cJSON.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "Common/ComTask.h"
#include "Common/DebugLog.h"
#include "Common/DeviceBind.h"
#include "Common/DeviceConfig.h"
#include "Common/TimeTask.h"
#include "FloorConfig.h"
#include "FloorEvent.h"

namespace {
// Each attempt adds 10 to a button's counter, and the button stops at 600. That gives 600 / 10 =
// 60 attempts, one per 10 s timer run, so about ten minutes.
constexpr uint32_t kTryStep = 10;
constexpr uint32_t kTryLimit = 600;    // 60 attempts
constexpr uint32_t kBindTicks = 1000;  // 10 s
constexpr uint8_t kMainMonitorExtension = 1;

// There is one counter per button index 0..3. They are atomic because they are read, bumped and
// reset without a lock.
std::atomic<uint32_t> tries[4];
}  // namespace

// The buttons in use are the last ring_button_count indexes. With 2 buttons, indexes 0 and 1 are
// skipped and 2 and 3 are tried. A try is counted even when its search does not start.
void FloorAutoBindTimerEvent() {
  int buttons = GetStaticConfig()->ring_button_count;
  for (int index = 0; index < 4; ++index) {
    if (index < 4 - buttons) continue;
    int ring = GetButtonMapping(index);
    if (IsRingBound(ring) || GetFloorRoomNo(index) == 0 || tries[index] >= kTryLimit || GetMultiFloorBindMark(ring)) {
      continue;
    }
    CreateFloorBindMonitorEvent(index);
    tries[index] += kTryStep;
  }
  // The timer rearms itself, so the scan repeats every 10 s for as long as this event runs.
  StartTimeTask(TIMER_BIND, kBindTicks);
}

void FloorAutoBindResetForTest() {
  for (auto& count : tries) count = 0;
}

// The argument is the button index; it picks both the room and the event. The class lock is held
// from creation through the search send, so the event is complete before another holder of the
// lock sees it.
int CreateFloorBindMonitorEvent(int ring) {
  uint32_t room = GetFloorRoomNo(ring);
  LockFloorEventClass(kFloorMonitorClass);
  FloorEvent* event = NewFloorEvent(kFloorMonitorClass, ring);
  int result = -1;
  if (event != nullptr) {
    event->dst_room = room;
    event->dst_extension = kMainMonitorExtension;
    result = SendSearchByRoomNoCommand(event, 0);
    // An event whose search never started would never be stepped away.
    if (result != 0) FreeFloorEvent(event);
  }
  UnlockFloorEventClass(kFloorMonitorClass);
  if (result == 0) LOG_INFO("Auto bind [%d] %07u", ring, room);
  return result;
}

int SendFloorBindMonitorCommand(FloorEvent* event) {
  if (event == nullptr) return -1;
  char uid[32] = "";
  GetDeviceUID(uid, sizeof(uid));
  cJSON* root = cJSON_CreateObject();
  PrepareBaseFloorMsg(root, event);
  cJSON_AddStringToObject(root, "Mac", uid);
  cJSON_AddStringToObject(root, "MonitorIP", event->peer_address);
  cJSON_AddNumberToObject(root, "RingButton", GetStaticConfig()->ring_button_count);
  // MaxRingButton is the index plus one, so button index 3 reports 4.
  cJSON_AddNumberToObject(root, "MaxRingButton", event->ring + 1);
  cJSON_AddNumberToObject(root, "RingButtonStatus", 0);
  char text[kFloorFrameMax];
  int length = JsonConvertString(root, text);
  cJSON_Delete(root);
  event->countdown = kFloorAnswerTicks;
  // The first send (retries 0) loads kFloorRetries, and each resend takes one off. When the
  // timeout handler finds 0, it gives up, so the command is sent at most 1 + kFloorRetries times.
  event->retries = event->retries == 0 ? kFloorRetries : static_cast<uint8_t>(event->retries - 1);
  event->state = FLOOR_EVENT_CMD_SENT;
  if (length < 0) return -1;
  // The length includes the terminating zero of the JSON text.
  FloorSendByUnicast(FLOOR_BIND_MONITOR, text, static_cast<size_t>(length) + 1, event->peer_address);
  event->last_send_ms = GetCurrentTimeMs();
  return 0;
}

// Returning 1 ends the event and 0 keeps it. An acknowledgement or a failed search ends it, while
// an ack timeout resends until the retries run out.
int FloorBindMonitorTimeoutHandle(FloorEvent* event) {
  switch (event->state) {
    case FLOOR_EVENT_ACKED:
    case FLOOR_EVENT_SEARCH_FAILED:
      return 1;
    case FLOOR_EVENT_ACK_TIMEOUT:
      if (event->retries == 0) {
        LOG_ERROR("Get Ack fail. Cmd send fail.");
        return 1;
      }
      SendFloorBindMonitorCommand(event);
      return 0;
    default:
      return 0;
  }
}
