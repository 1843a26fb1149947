// Messages the door station sends to the monitors on its own: the device
// announcement and the notices to a ring's bound monitors.
#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>

#include "ComTask.h"
#include "DebugLog.h"
#include "DeviceBind.h"
#include "DeviceManage.h"
#include "Global.h"
#include "SystemInit.h"
#include "ThreadUtil.h"

namespace {
constexpr int kCommandCall = 1;
constexpr int kCommandTakeoff = 3;
constexpr int kCommandDeviceInfo = 11;
constexpr int kCommandUnbind = 38;
constexpr int kCommandTimeSync = 51;
constexpr int kCommandAntiAlarm = 57;
constexpr int kCommandCallAnswered = 59;
constexpr int kCommandLock1 = 94;
constexpr int kCommandLock2 = 112;
}  // namespace

// Both fields start empty, so whatever the getters leave unwritten goes out as an empty string.
// The extra pair is added only when key and value are both non-null. The tree is deleted after
// printing, so the caller owns only the returned text.
char* RingMessage(int ring, const char* key, const char* value) {
  char uid[32] = "";
  char evidence[48] = "";
  GetDeviceUID(uid, sizeof(uid));
  GetBindEvidence(ring, evidence, sizeof(evidence));
  cJSON* body = cJSON_CreateObject();
  cJSON_AddStringToObject(body, "UID", uid);
  cJSON_AddStringToObject(body, "BindEvidence", evidence);
  if (key != nullptr && value != nullptr) cJSON_AddStringToObject(body, key, value);
  char* text = cJSON_PrintUnformatted(body);
  cJSON_Delete(body);
  return text;
}

// The body is the UID, a zero byte, the firmware version and a zero byte. Each text is clipped to
// 31 bytes, so the 64-byte buffer always holds both. For a 12-character UID and version "1.0.3"
// the length is 12 + 5 + 2 = 19.
int BroadcastDeviceInfo() {
  char uid[32] = "";
  GetDeviceUID(uid, sizeof(uid));
  const char* version = GetFwVersion();
  size_t uid_length = strnlen(uid, 31);
  size_t version_length = strnlen(version, 31);
  uint8_t body[32 + 32];
  memset(body, 0, sizeof(body));
  memcpy(body, uid, uid_length);
  memcpy(body + uid_length + 1, version, version_length);
  // A byte count from the send becomes 0, and its -1 stays -1.
  return UDPSendByBroadcast(kCommandDeviceInfo, body, uid_length + version_length + 2) >= 0 ? 0 : -1;
}

int SendTimeSyncRequest() {
  int host = GetSyncTimeHostRing();
  if (host < 0) return -1;
  // Succeeds only when at least one frame went out, so an unbound host ring also gives -1.
  return SendBindMonitorMsg(host, kCommandTimeSync, nullptr, nullptr) > 0 ? 0 : -1;
}

int SendBindMonitorMsg(int ring, int command, const char* key, const char* value) {
  // kAllRings widens the range to the whole bind table. Any other ring outside 0 to kBindEntries -
  // 1 sends nothing and returns 0.
  int first = ring == kAllRings ? 0 : ring;
  int last = ring == kAllRings ? kBindEntries - 1 : ring;
  if (first < 0 || last >= kBindEntries) return 0;
  int sent = 0;
  for (int index = first; index <= last; ++index) {
    // Unbound rings, and rings whose text cannot be built, are skipped without counting.
    if (!IsRingBound(index)) continue;
    char* text = RingMessage(index, key, value);
    if (text == nullptr) continue;
    // The length includes the terminating zero, so the receiver gets a C string. Only sends that
    // did not fail are counted.
    if (UDPSendByBroadcast(command, text, strlen(text) + 1) >= 0) ++sent;
    cJSON_free(text);
  }
  return sent;
}

int SendBindMonitorMsgTo(const struct sockaddr_in* monitor, int ring, int command) {
  // -1 for a null monitor or an unbound ring, else the result of the unicast send.
  if (monitor == nullptr || !IsRingBound(ring)) return -1;
  char* text = RingMessage(ring, nullptr, nullptr);
  if (text == nullptr) return -1;
  int result = UDPSendBySocket(monitor, command, text, strlen(text) + 1);
  cJSON_free(text);
  return result;
}

void SendTakeoffToMonitor(int ring) { SendBindMonitorMsg(ring, kCommandTakeoff, nullptr, nullptr); }
void SendUnbindToMonitor(int ring) { SendBindMonitorMsg(ring, kCommandUnbind, nullptr, nullptr); }
void SendLock1UnlockToMonitor(int ring) { SendBindMonitorMsg(ring, kCommandLock1, nullptr, nullptr); }
void SendLock2UnlockToMonitor(int ring) { SendBindMonitorMsg(ring, kCommandLock2, nullptr, nullptr); }

void SendAntiAlarmToMonitors() {
  // Five broadcasts with a 200 ms pause before each one but the first, so the caller is held for
  // about 800 ms.
  for (int round = 0; round < 5; ++round) {
    if (round > 0) SleepMs(200);
    SendBindMonitorMsg(kAllRings, kCommandAntiAlarm, nullptr, nullptr);
  }
}

void SendCallAnsweredToMonitor(int ring) {
  int status = GetMediaStatus();
  // Nothing is sent outside the ringing, cloud-talk and SIP-talk states.
  if (status != RING && status != TALKING_CLOUD && status != TALKING_SIP) return;
  if (!IsRingBound(ring)) return;
  // Five sends back to back, with no pause between them.
  for (int round = 0; round < 5; ++round) SendBindMonitorMsg(ring, kCommandCallAnswered, nullptr, nullptr);
}

int SendCallToDeviceList(int ring) { return SendCallToRoomDevices(ring); }

int BroadcastCallCommand(int ring) { return SendBindMonitorMsg(ring, kCommandCall, nullptr, nullptr); }
