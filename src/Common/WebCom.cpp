// Web socket actions: WebComThread, the datagram checks and the action table.
#include "WebCom.h"

#include <cJSON.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "DebugLog.h"
#include "ProgressCom.h"
#include "SocketUtil.h"
#include "ThreadUtil.h"
#include "WebMaintenance.h"
#include "platform/Paths.h"

namespace {
// A header byte, at least one byte of text and the reply socket byte.
constexpr size_t kMinDatagram = 3;

// Pairs an exact "Action" text with its handler; the handler gets the whole JSON text, not just
// the action, and the reply socket number.
struct WebAction {
  const char* name;
  int (*handler)(const char* json, int reply_socket);
};

// Searched in order with an exact, case-sensitive compare, so "setSystemLog" must arrive with its
// lower-case first letter; a new action only needs an entry here and its declaration.
const WebAction kActions[] = {
    {"SetSipIntercom", HandleSetSipIntercom},
    {"SetTime", HandleSetTime},
    {"SetSip", HandleSetSip},
    {"SetRelay", HandleSetRelay},
    {"GetSipStatus", GetSipStatus},
    {"setSystemLog", HandleSetSystemLog},
    {"ExportSysLog", HandleExportSysLog},
};

void* WebComThread(void*) {
  SetThreadName("WebComThread");
  int sock = WebComOpenSocket();
  if (sock < 0) return nullptr;
  // Static so that the 16 KiB buffer stays off the thread's stack; the loop reuses it for every
  // datagram.
  static char buffer[kWebDatagramMax];
  for (;;) {
    // MSG_TRUNC gives the datagram's real length, so an over-long one is seen.
    ssize_t got = recv(sock, buffer, sizeof(buffer), MSG_TRUNC);
    // A receive error other than an interrupt is reported and retried after 100 ms, so a lasting
    // error does not spin the thread.
    if (got < 0) {
      if (errno == EINTR) continue;
      perror("WebComThread");
      SleepMs(100);
      continue;
    }
    // With MSG_TRUNC a length above the buffer means the kernel cut the datagram; it is dropped
    // whole rather than parsed as cut JSON.
    if (static_cast<size_t>(got) > sizeof(buffer)) {
      LOG_WARN("dropped a web datagram of %zd bytes", got);
      continue;
    }
    WebComHandleDatagram(buffer, static_cast<size_t>(got));
  }
  return nullptr;
}
}  // namespace

int WebComOpenSocket() {
  std::string path = Plat_Path(kWebSocketPath);
  Plat_MakeParentDirs(path);
  int sock = OpenUnixDatagramServer(path);
  if (sock == -2) LOG_ERROR("socket path too long: %s", path.c_str());
  return sock < 0 ? -1 : sock;
}

int WebComHandleDatagram(const char* data, size_t length) {
  // Example: 3 bytes is the shortest datagram kept: header, one text byte, reply byte.
  if (data == nullptr || length < kMinDatagram || length > kWebDatagramMax) {
    LOG_WARN("dropped a web datagram of %zu bytes", length);
    return -1;
  }
  // The header byte is skipped unread.
  return HandleWebCommand(data + 1, length - 1);
}

int HandleWebCommand(const char* text, size_t length) {
  if (text == nullptr || length < kMinDatagram - 1) return -1;
  // Read as unsigned so the number is 0..255; a last byte of 0x07 answers on socket 7.
  int reply_socket = static_cast<unsigned char>(text[length - 1]);
  // The text ends before the reply byte, or at a zero before it.
  std::string json(text, strnlen(text, length - 1));
  cJSON* object = cJSON_Parse(json.c_str());
  const cJSON* action = cJSON_GetObjectItemCaseSensitive(object, "Action");
  // The name is copied before cJSON_Delete frees the tree. A missing or non-string "Action" gives
  // "", which matches no entry and ends at the unknown-action log.
  std::string name = cJSON_IsString(action) ? action->valuestring : "";
  cJSON_Delete(object);
  // The pointer is only compared with null after the delete, never read.
  if (object == nullptr) {
    LOG_ERROR("web command is no JSON (%zu bytes)", json.size());
    return -1;
  }
  for (const WebAction& entry : kActions) {
    if (name != entry.name) continue;
    // Handlers run one at a time under the web handlers' lock; 0 is returned whatever the handler
    // answered.
    WebHandlersLock();
    entry.handler(json.c_str(), reply_socket);
    WebHandlersUnlock();
    return 0;
  }
  LOG_ERROR("Unknown action %.64s", name.c_str());
  return -1;
}

// The thread is detached, so nothing joins it; it binds the socket itself.
int StartWebComThread() { return CreateDetachedThread(WebComThread, nullptr, "WebComThread"); }
