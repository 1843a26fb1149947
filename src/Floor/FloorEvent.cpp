// Floor events and their two classes (the command queue and the "Monitor"
// searches of auto-bind), the 10 ms state machine and FloorEventProcessThread.
#include "FloorEvent.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>

#include "Common/DebugLog.h"
#include "Common/SecretText.h"
#include "Common/ThreadUtil.h"
#include "Common/TimeTask.h"
#include "FloorConfig.h"
#include "platform/Random.h"

namespace {
// Countdowns are counted in steps of this length, so kFloorAnswerTicks of 20 gives about 200 ms,
// plus whatever time each step's own work takes.
constexpr long kStepMs = 10;
// Only countdowns from 1 to 32767 go down by one per step. kFloorCountdownStopped (65535) is above
// this range, so a stopped event never times out. A countdown already at 0 stays at 0, so its
// event takes the timeout path again on every step.
constexpr uint16_t kCountdownMax = 32767;

// Events of one class share a list, a lock and handlers. When an event's countdown reaches 0, step
// runs, and a return of 1 makes FloorEventStepAll erase and free the event. templ is copied into
// each new event.
struct FloorEventClass {
  std::mutex lock;
  std::list<std::unique_ptr<FloorEvent>> events;
  int (*step)(FloorEvent* event);   // 1: the event is done
  int (*found)(FloorEvent* event);  // a search or handshake was answered
  void (*init)();                   // none in this build
  FloorEvent templ;
};

// A zeroed event carrying only the search type and the remote type text (cut to the field by
// snprintf). Its countdown is stopped, so it does nothing until a send starts one.
FloorEvent Template(uint32_t search_type, const char* remote_type) {
  FloorEvent event;
  memset(&event, 0, sizeof(event));
  event.search_type = search_type;
  snprintf(event.remote_type, sizeof(event.remote_type), "%s", remote_type);
  event.countdown = kFloorCountdownStopped;
  return event;
}

// Indexed by FloorEventClassId. The command queue class has no found handler. The Monitor class
// answers a found monitor by sending the bind command.
FloorEventClass classes[kFloorEventClassCount] = {
    {{}, {}, FloorCommonTimeoutHandle, nullptr, nullptr, Template(0, "")},
    {{},
     {},
     FloorBindMonitorTimeoutHandle,
     SendFloorBindMonitorCommand,
     nullptr,
     Template(kFloorSearchMonitor, "Monitor")},
};

// The event thread steps the events every 10 ms while there are any, and
// sleeps while both lists are empty (single-floor mode never makes one):
// a new event, or the thread's end, wakes it.
struct EventThreadWake {
  std::mutex lock;
  std::condition_variable wake;
  bool new_event = false;  // under lock
};
EventThreadWake& event_wake = *new EventThreadWake();  // never destroyed: the thread may outlive main
// Bounds a sleep in case the end was asked without a wake (a caller's own stop flag).
constexpr auto kLongestIdleWait = std::chrono::seconds(10);

// Out-of-range class numbers give null. Every public entry point checks for it, so a bad number
// does nothing instead of indexing past the array.
FloorEventClass* ClassOf(int event_class) {
  return (event_class >= 0 && event_class < kFloorEventClassCount) ? &classes[event_class] : nullptr;
}

// The last group of a version-4 UUID: 12 hexadecimal characters.
void NewToken(char* token, size_t size) {
  uint8_t bytes[6];
  // If the random source fails, the bytes are zeroed rather than left unset, so the text is still
  // well formed.
  if (Plat_RandomBytes(bytes, sizeof(bytes)) != 0) memset(bytes, 0, sizeof(bytes));
  // Six bytes at two hex digits each make 12 characters plus the zero, which fits the 16-byte
  // token field.
  snprintf(token, size, "%02x%02x%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5]);
}

// Once the token is cleared, WithFloorEventByToken can no longer match a late answer to this
// event. The class step handler then sees SEARCH_FAILED, and the command class returns 1 for it.
void FailSearch(FloorEvent* event) {
  event->token[0] = '\0';
  event->countdown = kFloorCountdownStopped;
  event->state = FLOOR_EVENT_SEARCH_FAILED;
}

// The timed part of a step; then the class's step handler when the countdown ran out.
int StepEvent(FloorEventClass& owner, FloorEvent* event) {
  // Idle events are neither counted down nor passed to a handler, so they stay listed but
  // inactive.
  if (event->state == FLOOR_EVENT_IDLE) return 0;
  if (event->countdown >= 1 && event->countdown <= kCountdownMax) --event->countdown;
  // Until the countdown reaches 0, neither the switch nor the class step handler runs.
  if (event->countdown != 0) return 0;
  switch (event->state) {
    case FLOOR_EVENT_SEARCH_SENT:
      // A search whose retries are used up, or whose repeated send fails, ends as failed.
      if (event->retries == 0 || SendSearchByRoomNoCommand(event, 1) != 0) FailSearch(event);
      break;
    case FLOOR_EVENT_CMD_SENT:
      // If no CmdAck came within the countdown, the state becomes ACK_TIMEOUT. The class step
      // handler, called just below, then decides whether to resend.
      event->countdown = kFloorCountdownStopped;
      event->state = FLOOR_EVENT_ACK_TIMEOUT;
      break;
    case FLOOR_EVENT_ACKED:
      // Stopping the countdown keeps the ack from being handled again if the step handler keeps
      // the event.
      event->countdown = kFloorCountdownStopped;
      break;
    case FLOOR_EVENT_HANDSHAKE_SENT:
      // The known address went silent: forget it and search again.
      ClearFloorDeviceNetInfo(event->dst_room, event->dst_extension, event->remote_type);
      // The repeat argument here is 0, unlike the repeated search above.
      if (SendSearchByRoomNoCommand(event, 0) != 0) FailSearch(event);
      break;
    default:
      break;
  }
  // A class without a step handler would keep its events forever.
  return owner.step != nullptr ? owner.step(event) : 0;
}
}  // namespace

// Search type and remote type come from the class template; token, own address and source room
// come from InitFloorEvent. Ring must be 0..3. This function takes no lock. The returned pointer
// stays valid until the event is erased, because std::list elements never move.
FloorEvent* NewFloorEvent(int event_class, int ring) {
  FloorEventClass* owner = ClassOf(event_class);
  if (owner == nullptr || ring < 0 || ring > 3) return nullptr;
  auto event = std::make_unique<FloorEvent>(owner->templ);
  event->event_class = event_class;
  event->ring = static_cast<uint8_t>(ring);
  InitFloorEvent(event.get());
  owner->events.push_back(std::move(event));
  // A waiting event thread starts stepping now instead of at the end of its idle bound.
  WakeFloorEventThread();
  return owner->events.back().get();
}

void FreeFloorEvent(FloorEvent* event) {
  FloorEventClass* owner = event != nullptr ? ClassOf(event->event_class) : nullptr;
  if (owner == nullptr) return;
  // Events are matched by pointer identity. The unique_ptr frees the event, so the caller's
  // pointer dangles afterwards. A pointer that is not in the list is ignored.
  owner->events.remove_if([event](const std::unique_ptr<FloorEvent>& held) { return held.get() == event; });
}

// The lock is a plain std::mutex. While holding it, calling WithFloorEventByToken,
// GetFloorEventCount or FloorEventStepAll, which lock the same class, deadlocks.
void LockFloorEventClass(int event_class) {
  if (FloorEventClass* owner = ClassOf(event_class)) owner->lock.lock();
}

void UnlockFloorEventClass(int event_class) {
  if (FloorEventClass* owner = ClassOf(event_class)) owner->lock.unlock();
}

// The command class is searched first. The loop returns right after fn, so fn may free the matched
// event without upsetting the iteration.
int WithFloorEventByToken(const char* token, const std::function<void(FloorEvent*)>& fn) {
  // A cleared token (a failed search) never matches.
  if (token == nullptr || token[0] == '\0') return 0;
  for (FloorEventClass& owner : classes) {
    std::lock_guard<std::mutex> guard(owner.lock);
    for (auto& event : owner.events) {
      if (strncmp(event->token, token, sizeof(event->token)) != 0) continue;
      fn(event.get());
      return 1;
    }
  }
  return 0;
}

// The command class has no found handler, so nothing happens for its events.
void CallFloorFoundHandler(FloorEvent* event) {
  FloorEventClass* owner = event != nullptr ? ClassOf(event->event_class) : nullptr;
  if (owner != nullptr && owner->found != nullptr) owner->found(event);
}

void FloorEventsResetForTest() {
  for (FloorEventClass& owner : classes) {
    std::lock_guard<std::mutex> guard(owner.lock);
    owner.events.clear();
  }
}

int GetFloorEventCount(int event_class) {
  FloorEventClass* owner = ClassOf(event_class);
  if (owner == nullptr) return 0;
  std::lock_guard<std::mutex> guard(owner->lock);
  return static_cast<int>(owner->events.size());
}

int InitFloorEvent(FloorEvent* event) {
  if (event == nullptr) {
    LOG_ERROR("pstEvent NULL Pointer");
    return -1;
  }
  // A fresh token per init, so an answer carrying the event's earlier token no longer matches.
  NewToken(event->token, sizeof(event->token));
  GetFloorOwnAddress(event->own_address, sizeof(event->own_address));
  memset(event->peer_address, 0, sizeof(event->peer_address));
  event->retries = 0;
  event->state = FLOOR_EVENT_IDLE;
  // This is 0 when the ring has no room.
  event->src_room = GetFloorRoomNo(event->ring);
  event->countdown = kFloorCountdownStopped;
  return 0;
}

// The classes are locked one at a time, never both together.
int FloorEventStepAll() {
  int left = 0;
  for (FloorEventClass& owner : classes) {
    std::lock_guard<std::mutex> guard(owner.lock);
    for (auto it = owner.events.begin(); it != owner.events.end();) {
      if (StepEvent(owner, it->get()) != 0) {
        it = owner.events.erase(it);
      } else {
        ++it;
      }
    }
    // Events erased during this step are not counted, so finished events do not keep the thread
    // polling.
    left += static_cast<int>(owner.events.size());
  }
  return left;
}

void* FloorEventProcessThread(void* stop) {
  SetThreadName("FloorEventProcessThread");
  // With a null stop flag the loop never ends.
  const auto* stopping = static_cast<const std::atomic<bool>*>(stop);
  for (FloorEventClass& owner : classes) {
    if (owner.init != nullptr) owner.init();
  }
  while (stopping == nullptr || !stopping->load()) {
    {
      // Cleared before the step: an event made during it wakes the wait below.
      std::lock_guard<std::mutex> guard(event_wake.lock);
      event_wake.new_event = false;
    }
    // While any event remains, the thread polls every 10 ms, which is the tick the countdowns
    // assume.
    if (FloorEventStepAll() > 0) {
      SleepMs(kStepMs);
      continue;
    }
    std::unique_lock<std::mutex> guard(event_wake.lock);
    // The predicate guards against spurious wakes. It also covers a wake that came between the
    // step and this wait, because new_event is still true.
    event_wake.wake.wait_for(guard, kLongestIdleWait, [stopping] {
      return event_wake.new_event || (stopping != nullptr && stopping->load());
    });
  }
  return nullptr;
}

void WakeFloorEventThread() {
  {
    std::lock_guard<std::mutex> guard(event_wake.lock);
    event_wake.new_event = true;
  }
  event_wake.wake.notify_all();
}

// The body must be shorter than kFloorFrameMax so that it fits with its zero. The class lock is
// taken before NewFloorEvent. Without any CmdAck the command is sent 6 times: once here, then 5
// resends about 200 ms apart.
int QueueFloorUnicastCmd(int command, const char* token, const char* body, const char* address, int ring) {
  if (body == nullptr || address == nullptr || strlen(body) >= kFloorFrameMax) return -1;
  std::lock_guard<std::mutex> guard(classes[kFloorCommandClass].lock);
  FloorEvent* event = NewFloorEvent(kFloorCommandClass, ring);
  if (event == nullptr) return -1;
  // A caller's token replaces the generated one, cut to 15 characters, so an answer carrying it is
  // found by WithFloorEventByToken.
  if (token != nullptr && token[0] != '\0') snprintf(event->token, sizeof(event->token), "%s", token);
  snprintf(event->peer_address, sizeof(event->peer_address), "%s", address);
  event->command = command;
  snprintf(event->body, sizeof(event->body), "%s", body);
  // The length counts the trailing zero, so it goes out with the text.
  FloorSendByUnicast(command, event->body, strlen(event->body) + 1, event->peer_address);
  event->last_send_ms = GetCurrentTimeMs();
  event->countdown = kFloorAnswerTicks;
  event->retries = kFloorRetries;
  event->state = FLOOR_EVENT_CMD_SENT;
  return 0;
}

// No ack is awaited. With repeats 3 the body goes out 4 times, at about 0, 200, 400 and 600 ms,
// and then the event ends.
int QueueFloorBroadcastCmd(int command, const char* token, const char* body, uint8_t repeats, int ring) {
  if (body == nullptr || strlen(body) >= kFloorFrameMax) return -1;
  std::lock_guard<std::mutex> guard(classes[kFloorCommandClass].lock);
  FloorEvent* event = NewFloorEvent(kFloorCommandClass, ring);
  if (event == nullptr) return -1;
  if (token != nullptr && token[0] != '\0') snprintf(event->token, sizeof(event->token), "%s", token);
  event->command = command;
  snprintf(event->body, sizeof(event->body), "%s", body);
  FloorSendByBroadcast(command, event->body, strlen(event->body) + 1);
  event->last_send_ms = GetCurrentTimeMs();
  event->countdown = kFloorAnswerTicks;
  event->retries = repeats;
  event->state = FLOOR_EVENT_REPEAT_BROADCAST;
  return 0;
}

// The step handler only runs on a step where the countdown reached 0. A return of 1 makes
// FloorEventStepAll erase and free the event.
int FloorCommonTimeoutHandle(FloorEvent* event) {
  switch (event->state) {
    case FLOOR_EVENT_ACKED:
      LOG_INFO("Get Ack. Cmd send success.");
      return 1;
    case FLOOR_EVENT_SEARCH_FAILED:
      return 1;
    case FLOOR_EVENT_ACK_TIMEOUT:
      if (event->retries == 0) {
        LOG_ERROR("Get Ack fail. Cmd send fail.  %s %s", FloorCommandName(event->command),
                  MaskSecrets(event->body).c_str());
        return 1;
      }
      FloorSendByUnicast(event->command, event->body, strlen(event->body) + 1, event->peer_address);
      event->last_send_ms = GetCurrentTimeMs();
      event->countdown = kFloorAnswerTicks;
      --event->retries;
      event->state = FLOOR_EVENT_CMD_SENT;
      return 0;
    case FLOOR_EVENT_REPEAT_BROADCAST:
      if (event->retries == 0) return 1;
      FloorSendByBroadcast(event->command, event->body, strlen(event->body) + 1);
      event->last_send_ms = GetCurrentTimeMs();
      event->countdown = kFloorAnswerTicks;
      --event->retries;
      return 0;
    // Other states keep the event until its state changes.
    default:
      return 0;
  }
}
