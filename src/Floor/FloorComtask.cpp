// Floor-bus receiver: FloorComtaskThread listens on the broadcast (21558) and
// unicast (21560) ports and hands each frame to its dispatcher; acknowledged
// commands are answered and repeats dropped before any handling.
#include "FloorComtask.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "Common/ComPacket.h"
#include "Common/DebugLog.h"
#include "Common/NetWork.h"
#include "Common/SecretJson.h"
#include "Common/SecretText.h"
#include "Common/SocketUtil.h"
#include "Common/ThreadUtil.h"
#include "Common/TimeTask.h"
#include "FloorConfig.h"
#include "FloorEvent.h"

namespace {
constexpr long kNetworkPollMs = 300;
constexpr int kWaitMs = 200;
constexpr uint32_t kFirstBindTicks = 500;  // 5 s
constexpr size_t kTokenKept = 15;
constexpr int kRepeatSlots = 255;

// Longest handling time per socket, and its command.
struct HandlingStatistics {
  uint64_t longest_ms;
  int command;
};
HandlingStatistics statistics[2];

// The last token and sender per command number (receiver thread only).
struct RepeatSlot {
  char token[kTokenKept + 1];
  char sender[18];
};
RepeatSlot repeats[kRepeatSlots];

// The token of a body that carries "Token":"...", cut to 15 characters; false without one.
bool BodyToken(const char* body, char* token) {
  static const char kKey[] = "\"Token\":\"";
  const char* start = strstr(body, kKey);
  if (start == nullptr) return false;
  start += sizeof(kKey) - 1;
  size_t length = strcspn(start, "\"");
  if (length > kTokenKept) length = kTokenKept;
  memcpy(token, start, length);
  token[length] = '\0';
  return true;
}

// The throttle of the repeat line of one command.
LogThrottleSite& RepeatLine(int command) {
  static LogThrottleSite lines[kRepeatSlots];
  return lines[command];
}

// True when the message repeats the last one of its command from this sender.
bool IsRepeat(int command, const char* body, const char* sender) {
  char token[kTokenKept + 1];
  if (command >= kRepeatSlots || !BodyToken(body, token)) return false;
  RepeatSlot& slot = repeats[command];
  if (strcmp(slot.token, token) == 0 && strcmp(slot.sender, sender) == 0) {
    // Any host repeats a message at will: said once a period with a count,
    // for each command on its own, since monitors repeat what goes
    // unacknowledged.
    LOG_THROTTLE_SAY_BY(RepeatLine(command), LOG_INFO, "Repeat cmd %s", FloorCommandName(command));
    return true;
  }
  snprintf(slot.token, sizeof(slot.token), "%s", token);
  snprintf(slot.sender, sizeof(slot.sender), "%s", sender);
  return false;
}

// A message the door station could take: a floor command with a floor
// message, a JSON object with its "SrcRoom".
bool IsFloorMessage(int command, const char* body, size_t length) {
  if (FloorCommandName(command)[0] == '\0') return false;
  std::string error;
  cJSON* root = ParseReceivedJson(body, strnlen(body, length), &error);
  uint32_t source = 0;
  bool taken = cJSON_IsObject(root) &&
               FloorJsonUnsigned(cJSON_GetObjectItemCaseSensitive(root, "SrcRoom"), UINT32_MAX, &source) == 0;
  cJSON_Delete(root);
  return taken;
}

// Every message but the frequent quiet ones goes to the log and the debug
// mirror; one refused (no floor message, or a repeat), which any host sends
// at will, to the log once a period with a count.
void TraceMessage(int command, const char* body, size_t length, const char* sender, bool repeat) {
  // The frequent quiet commands are neither traced nor parsed for it.
  if (IsFloorQuietCommand(command)) return;
  const bool refused = repeat || !IsFloorMessage(command, body, length);
  if (refused) {
    LOG_DEBUG_THROTTLED("(%s-%#x:%s)\n%s", sender, command, FloorCommandName(command), MaskSecrets(body).c_str());
  } else {
    LOG_DEBUG("(%s-%#x:%s)\n%s", sender, command, FloorCommandName(command), MaskSecrets(body).c_str());
  }
  char own[16];
  GetFloorOwnAddress(own, sizeof(own));
  FloorDebugMirror(command, sender, own, body);
}

void FloorComBroadcastMsgHandle(int command, const char* body, size_t length, const char* sender) {
  TraceMessage(command, body, length, sender, false);
  switch (command) {
    case FLOOR_SEARCH_BY_ROOM:
      HandleSearchByRoomNoEvent(body, sender);
      break;
    case FLOOR_ENTER_DEBUG:
      HandleFloorEnterDebugModeEvent(body, sender);
      break;
    case FLOOR_EXIT_DEBUG:
      HandleFloorExitDebugModeEvent(body, sender);
      break;
    default:
      break;
  }
}

void FloorComUnicastMsgHandle(int command, const char* body, size_t length, const char* sender) {
  // The acknowledgement is no log line: a repeat is known before the trace.
  if (IsFloorAckedCommand(command)) SendFloorCmdAck(body, sender);
  const bool repeat = IsRepeat(command, body, sender);
  TraceMessage(command, body, length, sender, repeat);
  if (repeat) return;
  switch (command) {
    case FLOOR_SEARCH_BY_ROOM_FEED:
    case FLOOR_HANDSHAKE_FEED:
      HandleSearchByRoomNoFeedbackEvent(body, sender);
      break;
    case FLOOR_HANDSHAKE:
      HandleHandshakeEvent(body, sender);
      break;
    case FLOOR_CMD_ACK:
      HandleFloorCmdAck(body, sender);
      break;
    default:
      break;
  }
}

// Opens and checks a received datagram; 0 with the frame and the sender's
// address text, -1 for a broken frame or one of our own.
int OpenFloorDatagram(uint8_t* data, size_t length, const struct sockaddr_in* from, ComFrame* frame, char* sender) {
  if (length <= 9) return -1;
  if (ComPacketOpen(data, length, frame) != 0) {
    // Anyone on the floor bus sends these at will: said once a period with a count.
    LOG_ERROR_THROTTLED("Check XOR ERROR");
    return -1;
  }
  inet_ntop(AF_INET, &from->sin_addr, sender, 18);
  char own[16];
  GetFloorOwnAddress(own, sizeof(own));
  if (strcmp(own, sender) == 0) return -1;
  return 0;
}

void Dispatch(FloorListener listener, const ComFrame& frame, const char* sender) {
  uint64_t started = GetCurrentTimeMs();
  const char* body = reinterpret_cast<const char*>(frame.body);
  if (listener == kFloorBroadcastListener) {
    FloorComBroadcastMsgHandle(frame.command, body, frame.length, sender);
  } else {
    FloorComUnicastMsgHandle(frame.command, body, frame.length, sender);
  }
  uint64_t spent = GetCurrentTimeMs() - started;
  HandlingStatistics& kept = statistics[listener == kFloorBroadcastListener ? 0 : 1];
  if (spent > kept.longest_ms) {
    kept.longest_ms = spent;
    kept.command = frame.command;
  }
}

// Receives one datagram; its length with the frame opened, or -1.
int FloorComRevicePacket(int sock, uint8_t* buffer, ComFrame* frame, char* sender) {
  struct sockaddr_in from;
  socklen_t from_size = sizeof(from);
  ssize_t received = recvfrom(sock, buffer, kFloorFrameMax, 0, reinterpret_cast<struct sockaddr*>(&from), &from_size);
  if (received < 0) {
    perror("recvfrom()");
    return -1;
  }
  if (OpenFloorDatagram(buffer, static_cast<size_t>(received), &from, frame, sender) != 0) return -1;
  return static_cast<int>(received);
}

int OpenListener(uint16_t port, bool broadcast) {
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    perror("FloorBroadcast ");
    return -1;
  }
  int on = 1;
  if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0 ||
      (broadcast && setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) < 0)) {
    perror("FloorBroadcast ");
    close(sock);
    return -1;
  }
  if (BindToNetInterface(sock, kFloorInterface) != 0) perror("FloorBroadcast SO_BINDTODEVICE failed");
  if (BindAnyAddress(sock, port) != 0) {
    perror("FloorBroadcast ");
    close(sock);
    return -1;
  }
  return sock;
}

// The two threads, for FloorComtaskStop.
std::mutex thread_lock;
pthread_t threads[2];
bool threads_running = false;  // under thread_lock
std::atomic<bool> stopping{false};

void* FloorComtaskThread(void*) {
  SetThreadName("FloorComtaskThread");
  while (!IsNetworkReady()) {
    if (stopping) return nullptr;
    SleepMs(kNetworkPollMs);
  }
  int sockets[2] = {OpenListener(kFloorBroadcastPort, true), OpenListener(kFloorUnicastPort, false)};
  if (sockets[0] < 0 || sockets[1] < 0) {
    for (int sock : sockets) {
      if (sock >= 0) close(sock);
    }
    return nullptr;
  }
  LOG_INFO("NetWork Ready, Init FloorComtaskThread");
  if (IsMultiFloorMode()) StartTimeTask(TIMER_BIND, kFirstBindTicks);
  uint8_t buffer[kFloorFrameMax];
  while (!stopping) {
    struct pollfd ready[2] = {{sockets[0], POLLIN, 0}, {sockets[1], POLLIN, 0}};
    if (poll(ready, 2, kWaitMs) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(ready[i].revents & POLLIN)) continue;
      ComFrame frame;
      char sender[18] = "";
      if (FloorComRevicePacket(sockets[i], buffer, &frame, sender) < 0) continue;
      Dispatch(i == 0 ? kFloorBroadcastListener : kFloorUnicastListener, frame, sender);
    }
  }
  for (int sock : sockets) close(sock);
  return nullptr;
}
}  // namespace

int FloorComtaskInit() {
  std::lock_guard<std::mutex> guard(thread_lock);
  if (threads_running) return 0;
  stopping = false;
  if (pthread_create(&threads[0], nullptr, FloorComtaskThread, nullptr) != 0) {
    LOG_ERROR("create FloorComtaskThread failed");
    return -1;
  }
  int result = 0;
  if (pthread_create(&threads[1], nullptr, FloorEventProcessThread, &stopping) != 0) {
    LOG_ERROR("create FloorEventProcessThread failed");
    threads[1] = threads[0];  // joined once
    result = -1;
  }
  threads_running = true;
  return result;
}

void FloorComtaskStop() {
  std::lock_guard<std::mutex> guard(thread_lock);
  if (!threads_running) return;
  stopping = true;
  WakeFloorEventThread();
  pthread_join(threads[0], nullptr);
  if (!pthread_equal(threads[0], threads[1])) pthread_join(threads[1], nullptr);
  threads_running = false;
  stopping = false;
}

void FloorReceiverResetForTest() {
  memset(repeats, 0, sizeof(repeats));
  FloorDebugResetForTest();
}

void FloorHandleDatagram(FloorListener listener, uint8_t* data, size_t length, const struct sockaddr_in* from) {
  if (data == nullptr || from == nullptr) return;
  ComFrame frame;
  char sender[18] = "";
  if (OpenFloorDatagram(data, length, from, &frame, sender) != 0) return;
  Dispatch(listener, frame, sender);
}
