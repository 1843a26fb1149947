// The bridge link: one socket, one receiving thread.
#include "bridge_link.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <mutex>
#include <thread>

#include <cjson/cJSON.h>

#include "orvi_p2p_rtc.h"

namespace {

// Connects a library instance to the signalling bridge over one UDP socket. BridgeLinkStart
// registers with a HELLO/OK exchange, publishes the socket and bridge address under g_mutex, and
// starts Receive, which hands each JSON datagram to orvi_p2p_rtc_set_signaling. BridgeLinkSend is
// the library's outgoing callback: it records every message in g_sent and forwards it to the
// bridge, and the Find helpers search that record. Start must run before sends can reach the
// bridge. Stop joins the thread before it closes the socket and clears the record.
int g_fd = -1;
struct sockaddr_in g_bridge = {};
std::atomic<bool> g_stop{false};
std::thread g_thread;
std::mutex g_mutex;
std::vector<std::string> g_sent;

// Polls with a 50 ms timeout, so a set g_stop ends the loop within about that long. Only datagrams
// starting with '{' are passed on, which drops the bridge's two-byte OK and anything else that is
// not JSON.
void Receive() {
  // Static because only one receiving thread runs; 65536 bytes holds any UDP payload.
  static char buf[65536];
  while (!g_stop) {
    struct pollfd p = {g_fd, POLLIN, 0};
    if (poll(&p, 1, 50) != 1) continue;
    ssize_t got = recv(g_fd, buf, sizeof(buf), 0);
    if (got > 0 && buf[0] == '{') orvi_p2p_rtc_set_signaling(0, buf, static_cast<int>(got));
  }
}

}  // namespace

bool BridgeLinkStart(const std::string& local_id, int bridge_port, const std::string& bridge_host) {
  // Registered on a socket of its own first; the library's signalling task
  // (already running) sees the socket only once it is published under the
  // lock its sends take.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in self = {};
  self.sin_family = AF_INET;
  // A bridge on loopback is reached from loopback; one elsewhere (another
  // namespace) from whatever address the route gives.
  if (bridge_host == "127.0.0.1") inet_pton(AF_INET, "127.0.0.1", &self.sin_addr);
  bind(fd, reinterpret_cast<struct sockaddr*>(&self), sizeof(self));
  struct sockaddr_in bridge = {};
  bridge.sin_family = AF_INET;
  bridge.sin_port = htons(static_cast<uint16_t>(bridge_port));
  bool ok = inet_pton(AF_INET, bridge_host.c_str(), &bridge.sin_addr) == 1;
  std::string hello = "HELLO " + local_id;
  bool registered = false;
  // Sends up to 100 HELLOs and waits 100 ms for each reply, so a bridge that never answers costs
  // about 10 s. An unparsable bridge_host skips the loop and fails at once.
  for (int i = 0; i < 100 && ok && !registered; ++i) {
    sendto(fd, hello.data(), hello.size(), 0, reinterpret_cast<struct sockaddr*>(&bridge), sizeof(bridge));
    struct pollfd p = {fd, POLLIN, 0};
    char reply[8];
    // Only a two-byte datagram reading OK counts. A longer reply is cut to 8 bytes and so fails
    // the length check.
    registered = poll(&p, 1, 100) == 1 && recv(fd, reply, sizeof(reply), 0) == 2 && reply[0] == 'O' && reply[1] == 'K';
  }
  if (!registered) {
    close(fd);
    return false;
  }
  {
    // Address and socket are set together under the lock BridgeLinkSend takes, so a send sees
    // either neither or both.
    std::lock_guard<std::mutex> lock(g_mutex);
    g_bridge = bridge;
    g_fd = fd;
  }
  // Reset before the thread starts, so a stop left over from an earlier run does not end the new
  // loop at once.
  g_stop = false;
  g_thread = std::thread(Receive);
  return true;
}

void BridgeLinkStop() {
  // Joining first means Receive no longer reads g_fd by the time it is closed.
  g_stop = true;
  if (g_thread.joinable()) g_thread.join();
  // The library's signalling task may be sending meanwhile: the socket goes
  // under the lock its sends take.
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_fd >= 0) close(g_fd);
  g_fd = -1;
  // The record is cleared, so the next start begins with no sent messages.
  g_sent.clear();
}

// The destination argument is unused, and every message goes to the one bridge address. A message
// is recorded even when no socket is published yet, and -1 is returned in that case.
int BridgeLinkSend(const char*, const char* msg, int len) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sent.emplace_back(msg, static_cast<size_t>(len));
  if (g_fd < 0) return -1;
  sendto(g_fd, msg, static_cast<size_t>(len), 0, reinterpret_cast<struct sockaddr*>(&g_bridge), sizeof(g_bridge));
  return 0;
}

// Returns a copy taken under the lock, so callers can walk it while the library keeps sending.
std::vector<std::string> BridgeLinkSent() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_sent;
}

namespace {

// The first sent message of the type (and session); parsed, or nothing.
cJSON* FindSent(const std::string& type, const std::string& session_id) {
  // Each call parses every recorded message again. Text that does not parse gives null JSON, whose
  // lookups give null and fail the string checks.
  for (const std::string& text : BridgeLinkSent()) {
    cJSON* json = cJSON_Parse(text.c_str());
    const cJSON* header = cJSON_GetObjectItemCaseSensitive(json, "header");
    const cJSON* t = cJSON_GetObjectItemCaseSensitive(header, "type");
    const cJSON* sid = cJSON_GetObjectItemCaseSensitive(header, "sessionid");
    // The header must carry string type and sessionid fields. An empty session_id matches any
    // session, the first match in send order wins, and the caller owns the returned JSON.
    if (cJSON_IsString(t) && type == t->valuestring && cJSON_IsString(sid) &&
        (session_id.empty() || session_id == sid->valuestring))
      return json;
    cJSON_Delete(json);
  }
  return nullptr;
}

}  // namespace

std::string BridgeLinkFind(const std::string& type, const std::string& session_id) {
  cJSON* json = FindSent(type, session_id);
  if (json == nullptr) return "";
  const cJSON* sid = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(json, "header"), "sessionid");
  // FindSent already checked that sessionid is a string, so valuestring is set. A match whose
  // sessionid is empty gives an empty result, which BridgeLinkHasSent reads as none.
  std::string out = sid->valuestring;
  cJSON_Delete(json);
  return out;
}

bool BridgeLinkHasSent(const std::string& type, const std::string& session_id) {
  return !BridgeLinkFind(type, session_id).empty();
}

int BridgeLinkCloseReason(const std::string& session_id, int timeout_ms) {
  // Polls every 5 ms until the deadline. With the default 20000 ms that is up to about 4000
  // passes, each one parsing the whole record again.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    cJSON* json = FindSent("disconnect", session_id);
    if (json != nullptr) {
      const cJSON* reason =
          cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(json, "msg"), "close_reason");
      // A disconnect without a numeric msg.close_reason also gives -1, the same value as no
      // disconnect before the deadline.
      int value = cJSON_IsNumber(reason) ? reason->valueint : -1;
      cJSON_Delete(json);
      return value;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

namespace {
int AllowEveryViewer(const char*, int, const char*, int) { return 0; }
}  // namespace

// Zeroed first, so every option not set here is 0. snprintf cuts local_id to the field's size and
// always terminates it.
int BridgeLinkInitDevice(const char* local_id) {
  RtcOptions options;
  memset(&options, 0, sizeof(options));
  snprintf(options.local_id, sizeof(options.local_id), "%s", local_id);
  options.on_signaling_mqtt = BridgeLinkSend;
  options.on_auth = AllowEveryViewer;
  options.max_channel_number = 4;
  options.max_session_number = 4;
  options.video_bitrate_kbps = 2000;
  return orvi_p2p_rtc_init(&options);
}
