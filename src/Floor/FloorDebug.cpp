// Floor-bus debug mode: while on, every non-quiet floor message sent or
// received is mirrored as plain JSON to the debug host, UDP port 13792. A
// floor tool switches it on with "EnterDebug" and becomes the debug host.
// Any host on the LAN can ask for the mirror, so it shows no more than the
// log does: each body goes out with its secret members masked.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "Common/DebugLog.h"
#include "Common/SecretText.h"
#include "FloorComtask.h"
#include "FloorConfig.h"
#include "FloorEvent.h"

namespace {
std::mutex debug_lock;
bool debug_on = false;
char debug_host[16] = "";
std::atomic<uint16_t> sequence{0};

// Whether a debug switch from this source room concerns this door station.
bool ForThisDoor(const char* body) {
  cJSON* root = cJSON_Parse(body != nullptr ? body : "");
  uint32_t source = 0;
  FloorJsonUnsigned(cJSON_GetObjectItemCaseSensitive(root, "SrcRoom"), UINT32_MAX, &source);
  cJSON_Delete(root);
  if (source == 0) return false;
  if (!IsMultiFloorMode()) return true;
  FloorRoomAddress address;
  AnalysisRoomNo(source, &address);
  return address.area == GetFloorAreaNo() && address.unit == GetFloorUnitNo();
}
}  // namespace

uint16_t NextFloorSequence() { return static_cast<uint16_t>(sequence.fetch_add(1) + 1); }

int IsFloorDebugMode() {
  std::lock_guard<std::mutex> guard(debug_lock);
  return debug_on ? 1 : 0;
}

void HandleFloorEnterDebugModeEvent(const char* body, const char* sender) {
  if (!ForThisDoor(body) || sender == nullptr) return;
  std::lock_guard<std::mutex> guard(debug_lock);
  debug_on = true;
  snprintf(debug_host, sizeof(debug_host), "%s", sender);
  LOG_INFO("floor debug mode on, mirror to %s:%d", debug_host, kFloorDebugHostPort);
}

void HandleFloorExitDebugModeEvent(const char* body, const char* sender) {
  (void)sender;
  if (!ForThisDoor(body)) return;
  std::lock_guard<std::mutex> guard(debug_lock);
  debug_on = false;
  LOG_INFO("floor debug mode off");
}

void FloorDebugResetForTest() {
  std::lock_guard<std::mutex> guard(debug_lock);
  debug_on = false;
  debug_host[0] = '\0';
}

void FloorDebugMirror(int command, const char* source, const char* destination, const char* body) {
  char host[16];
  {
    std::lock_guard<std::mutex> guard(debug_lock);
    if (!debug_on) return;
    memcpy(host, debug_host, sizeof(host));
  }
  struct sockaddr_in target;
  memset(&target, 0, sizeof(target));
  target.sin_family = AF_INET;
  target.sin_port = htons(kFloorDebugHostPort);
  if (inet_pton(AF_INET, host, &target.sin_addr) != 1) return;
  cJSON* root = cJSON_CreateObject();
  cJSON_AddStringToObject(root, "Order", FloorCommandName(command));
  cJSON_AddStringToObject(root, "SrcIP", source != nullptr ? source : "");
  cJSON_AddStringToObject(root, "DstIP", destination != nullptr ? destination : "");
  cJSON_AddNumberToObject(root, "Seq", NextFloorSequence());
  cJSON_AddStringToObject(root, "Body", MaskSecrets(body).c_str());
  char* text = cJSON_PrintUnformatted(root);
  cJSON_Delete(root);
  if (text == nullptr) return;
  int sock = FloorOpenSocketForMirror();
  if (sock >= 0) {
    if (sendto(sock, text, strlen(text), 0, reinterpret_cast<struct sockaddr*>(&target), sizeof(target)) < 0) {
      perror("floor debug mirror");
    }
    close(sock);
  }
  cJSON_free(text);
}
