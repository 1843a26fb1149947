// Monitor-protocol listeners: ComListenThread on UDP 13554 and
// ComListenGroupThread on UDP 13555, and the search-by-UID answer that goes
// out through the unicast listener's own socket.
#include "ComTask.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "Cipher.h"
#include "ComCommand.h"
#include "ComPacket.h"
#include "DebugLog.h"
#include "DeviceBind.h"
#include "NetWork.h"
#include "SocketUtil.h"
#include "SystemInit.h"
#include "ThreadUtil.h"
#include "TimeTask.h"
#include "platform/Shell.h"

namespace {
// Interval in ms at which the listeners poll for the network and for a stop.
constexpr long kNetworkPollMs = 300;
constexpr int kReceiveBuffer = 32768;
constexpr uint16_t kSearchAnswerPort = 8888;

// Atomic so that senders on any thread read it without task_lock. It is -1 while no unicast
// listener has published.
std::atomic<int> unicast_socket{-1};

// The two listener threads and their sockets, for ComTaskStop.
std::mutex task_lock;
pthread_t listeners[2];
bool listeners_running = false;  // under task_lock
std::atomic<bool> stopping{false};
// Indexed by ComListener: unicast at 0, broadcast at 1.
int listener_sockets[2] = {-1, -1};  // under task_lock

// Keeps a listener's socket where ComTaskStop finds it; false when the stop
// has begun (the socket is then closed here).
bool Publish(ComListener listener, int sock) {
  // The check and the store happen under the lock ComTaskStop holds. Either the stop sees this
  // socket and shuts it down, or the thread sees the stop and closes it, so no socket stays open
  // past a stop.
  std::lock_guard<std::mutex> guard(task_lock);
  if (stopping) {
    close(sock);
    return false;
  }
  listener_sockets[listener] = sock;
  if (listener == kComUnicastListener) unicast_socket = sock;
  return true;
}

void Withdraw(ComListener listener) {
  std::lock_guard<std::mutex> guard(task_lock);
  // unicast_socket is cleared before the close, so new sends stop picking up this socket.
  if (listener == kComUnicastListener) unicast_socket = -1;
  close(listener_sockets[listener]);
  listener_sockets[listener] = -1;
}

bool WaitForNetwork() {
  while (!IsNetworkReady()) {
    if (stopping) return false;
    SleepMs(kNetworkPollMs);
  }
  // A stop that begins just as the network comes up still ends the thread before it opens a
  // socket.
  return !stopping;
}

void ReceiveLoop(int sock, ComListener listener) {
  uint8_t frame[kComReceiveMax];
  while (!stopping) {
    // Cleared each round, so no bytes of an earlier, longer datagram remain after a shorter one.
    // recvfrom cuts datagrams over 1024 bytes to 1024.
    memset(frame, 0, sizeof(frame));
    struct sockaddr_in from;
    socklen_t from_size = sizeof(from);
    ssize_t received =
        recvfrom(sock, frame, sizeof(frame), 0, reinterpret_cast<struct sockaddr*>(&from), &from_size);
    // Errors and empty datagrams are skipped. After ComTaskStop's shutdown the loop sees stopping
    // and leaves.
    if (received <= 0) continue;
    ComHandleDatagram(listener, frame, static_cast<size_t>(received), &from);
  }
  // The socket is closed only here, by its own thread, once nothing waits on it.
  Withdraw(listener);
}

void* ComListenThread(void*) {
  SetThreadName("ComListenThread");
  if (!WaitForNetwork()) return nullptr;
  LOG_INFO("NetWork Ready, Init ComListenThread");
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return nullptr;
  int on = 1;
  int buffer = kReceiveBuffer;
  // On any failed option or bind the socket is closed and the thread ends unpublished.
  // unicast_socket then stays -1, and senders open their own sockets.
  if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0 ||
      setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer)) < 0 ||
      BindAnyAddress(sock, kComUnicastPort) != 0) {
    LOG_ERROR("unicast listener on port %d not set up: %s", kComUnicastPort, strerror(errno));
    close(sock);
    return nullptr;
  }
  // false means a stop began and Publish has already closed the socket.
  if (!Publish(kComUnicastListener, sock)) return nullptr;
  ReceiveLoop(sock, kComUnicastListener);
  return nullptr;
}

void* ComListenGroupThread(void*) {
  SetThreadName("ComListenGroupThread");
  if (!WaitForNetwork()) return nullptr;
  LOG_INFO("NetWork Ready, Init ComListenGroupThread");
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    perror("socket creation failed");
    return nullptr;
  }
  int on = 1;
  if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0) {
    perror("setsockopt SO_REUSEADDR failed");
    close(sock);
    return nullptr;
  }
  if (setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) < 0) {
    perror("setsockopt SO_BROADCAST failed");
    close(sock);
    return nullptr;
  }
  if (BindAnyAddress(sock, kComBroadcastPort) != 0) {
    perror("bind failed");
    close(sock);
    return nullptr;
  }
  if (!Publish(kComBroadcastListener, sock)) return nullptr;
  Plat_Exec({"route", "add", "-net", "255.255.255.255/32", "dev", GetNetInterface()}, nullptr);
  // Start-up announcements, then the periodic ones on the timer thread.
  BroadcastDeviceInfo();
  BroadcastBindInfo();
  ResetHeartBeatTimer();
  StartTimeTask(TIMER_TIME_SYNC, 500);
  StartTimeTask(TIMER_IP_DETECT, 600);
  ReceiveLoop(sock, kComBroadcastListener);
  return nullptr;
}
}  // namespace

int ComTaskInit() {
  // The cipher setting is loaded before any listener exists, and on every call, even while the
  // listeners run.
  LoadPacketCipherSetting();
  std::lock_guard<std::mutex> guard(task_lock);
  if (listeners_running) return 0;
  // Cleared so that threads of a new start are not ended by a stop that has finished.
  stopping = false;
  int result = 0;
  if (pthread_create(&listeners[0], nullptr, ComListenThread, nullptr) != 0) {
    LOG_ERROR("create ComListenThread failed");
    // Nothing was started, so listeners_running stays false and a later call may try again.
    return -1;
  }
  if (pthread_create(&listeners[1], nullptr, ComListenGroupThread, nullptr) != 0) {
    LOG_ERROR("create ComListenGroupThread failed");
    // When the second start fails, pthread_equal matches in ComTaskStop, so it joins the first
    // thread only. The first thread still counts as running, and -1 is returned.
    listeners[1] = listeners[0];  // joined once below
    result = -1;
  }
  listeners_running = true;
  return result;
}

void ComTaskStop() {
  pthread_t threads[2];
  {
    std::lock_guard<std::mutex> guard(task_lock);
    if (!listeners_running) return;
    stopping = true;
    // A receive that waits returns at once.
    for (int sock : listener_sockets) {
      // shutdown rather than close: the thread closes its own socket in Withdraw, and a blocked
      // recvfrom returns at once.
      if (sock >= 0) shutdown(sock, SHUT_RDWR);
    }
    threads[0] = listeners[0];
    threads[1] = listeners[1];
    listeners_running = false;
  }
  // Joined after the lock is released, because the exiting threads take task_lock in Withdraw and
  // Publish.
  pthread_join(threads[0], nullptr);
  if (!pthread_equal(threads[0], threads[1])) pthread_join(threads[1], nullptr);
  stopping = false;
}

void ComHandleDatagram(ComListener listener, uint8_t* data, size_t length, const struct sockaddr_in* from) {
  if (data == nullptr || from == nullptr || length == 0) return;
  ComFrame frame;
  // The datagram is deciphered in place. On a failed check nothing is dispatched.
  if (ComPacketOpen(data, length, &frame) != 0) {
    // Anyone on the LAN sends these at will: said once a period with a count.
    LOG_ERROR_THROTTLED("%sCheck XOR ERROR ", listener == kComUnicastListener ? "app:" : "");
    return;
  }
  ComRequest request;
  memset(&request, 0, sizeof(request));
  request.command = frame.command;
  // body points into data, so data must stay valid until dispatch returns.
  request.body = frame.body;
  request.length = frame.length;
  request.from = *from;
  inet_ntop(AF_INET, &from->sin_addr, request.from_text, sizeof(request.from_text));
  if (listener == kComUnicastListener) {
    ComDispatchUnicast(request);
  } else {
    ComDispatchBroadcast(request);
  }
}

int SearchByUidFeedBack(const struct sockaddr_in* requester) {
  // A snapshot of the socket, which is -1 before the unicast listener publishes.
  int sock = unicast_socket;
  if (requester == nullptr || sock < 0) return -1;
  char address[16] = "";
  char uid[32] = "";
  GetIPAddr(address, sizeof(address));
  GetDeviceUID(uid, sizeof(uid));
  const char* version = GetFwVersion();
  // The body starts with the door station's socket-address record:
  // family (host order), port 8888 (network order), address, 8 zero bytes.
  uint8_t body[16 + 32 + 1 + 32 + 1];
  // The 82-byte body holds at most 16 + 31 + 1 + 31 + 1 = 80 bytes: the address record, then the
  // UID and the version, each followed by a zero byte.
  memset(body, 0, sizeof(body));
  uint16_t family = AF_INET;
  // The family is copied in host byte order, unlike the port below.
  memcpy(body, &family, sizeof(family));
  body[2] = kSearchAnswerPort >> 8;
  body[3] = kSearchAnswerPort & 0xFF;
  struct in_addr own;
  // When the own address text does not parse, its 4 bytes stay zero.
  if (inet_pton(AF_INET, address, &own) == 1) memcpy(body + 4, &own.s_addr, 4);
  size_t uid_length = strnlen(uid, 31);
  size_t version_length = strnlen(version, 31);
  memcpy(body + 16, uid, uid_length);
  memcpy(body + 16 + uid_length + 1, version, version_length);
  size_t length = 16 + uid_length + version_length + 2;
  uint8_t frame[kComFrameMax];
  // Short filler. A 12-character UID with a 5-character version gives length 35 and (35 + 7) % 8 =
  // 2, so 6 filler bytes and a 48-byte frame.
  int size = ComPacketBuild(13, body, length, kComFillerShort, frame, sizeof(frame));
  if (size < 0) return -1;
  struct sockaddr_in target = *requester;
  target.sin_family = AF_INET;
  // The requester's port is replaced, so the answer always goes to port 13554.
  target.sin_port = htons(kComUnicastPort);
  char shown[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &target.sin_addr, shown, sizeof(shown));
  LOG_INFO("Search By UID FeedBack %s\n", shown);
  return static_cast<int>(
      sendto(sock, frame, static_cast<size_t>(size), 0, reinterpret_cast<struct sockaddr*>(&target), sizeof(target)));
}

int GetComListenSocket() { return unicast_socket; }

int GetDeviceUID(char* output, size_t size) { return GetDeviceMacText(output, size); }
