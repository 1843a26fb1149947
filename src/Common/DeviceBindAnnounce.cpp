// Bind announcements on the broadcast port, the bind requests of a one-button
// K model, and config mode.
#include <cjson/cJSON.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "ComTask.h"
#include "DebugLog.h"
#include "DeviceBind.h"
#include "DeviceBindTable.h"
#include "DeviceConfig.h"
#include "NetWork.h"
#include "ThreadUtil.h"
#include "TimeTask.h"
#include "Floor/FloorConfig.h"
#include "Peripheral/LedControl.h"
#include "orvi/OrviCloud.h"

namespace {
std::atomic<int> bind_request_counter{0};
// Read by the LED thread on every loop; clearing it ends that thread.
std::atomic<int> config_mode{0};
std::atomic<int> config_ring{0};

// The text goes out with its terminating NUL, strlen + 1 bytes. The result is -1 when the object
// cannot be printed.
int BroadcastJson(int command, cJSON* object) {
  char* text = cJSON_PrintUnformatted(object);
  int result = -1;
  if (text != nullptr) {
    result = UDPSendByBroadcast(command, text, strlen(text) + 1);
    cJSON_free(text);
  }
  return result;
}

void BroadcastBoundRings(const char* address) {
  BindInfo table[kBindEntries];
  SnapshotBindTable(table);
  cJSON* root = cJSON_CreateObject();
  cJSON_AddStringToObject(root, "DoorIP", address);
  cJSON_AddNumberToObject(root, "BindCount", GetBindDeviceCount());
  cJSON* info = cJSON_AddArrayToObject(root, "Info");
  for (const BindInfo& entry : table) {
    if (!(entry.flags & kBindFlagBound)) continue;
    cJSON* item = cJSON_CreateObject();
    cJSON_AddStringToObject(item, "MonitorMac", entry.mac);
    cJSON_AddStringToObject(item, "BindEvidence", entry.evidence);
    cJSON_AddItemToArray(info, item);
  }
  BroadcastJson(6, root);
  cJSON_Delete(root);
}

void SendBindRequest(const char* address) {
  char uid[32] = "";
  GetDeviceUID(uid, sizeof(uid));
  int buttons = GetStaticConfig()->ring_button_count;
  cJSON* root = cJSON_CreateObject();
  cJSON_AddStringToObject(root, "DoorIP", address);
  cJSON_AddStringToObject(root, "Mac", uid);
  cJSON_AddStringToObject(root, "MonitorIP", "255.255.255.255");
  cJSON_AddNumberToObject(root, "RingButton", buttons);
  cJSON_AddNumberToObject(root, "MaxRingButton", 4);
  cJSON_AddNumberToObject(root, "RingButtonStatus", 0);
  char* text = cJSON_PrintUnformatted(root);
  LOG_INFO("\r\nBind Msg:%s", text ? text : "");
  cJSON_free(text);
  // Calls with counts 0, 1 and 2 send command 114 and raise the counter, so after three calls it
  // stays at 3 and each call sends command 84. From 4, which only SetBindRequestCounter can set,
  // nothing is sent.
  int count = bind_request_counter.load();
  if (count <= 2) {
    bind_request_counter = count + 1;
    BroadcastJson(114, root);
  } else if (count == 3) {
    BroadcastJson(84, root);
  }
  cJSON_Delete(root);
}

void* ConfigModeLEDThread(void* arg) {
  // The ring arrives packed into the thread argument as an intptr_t.
  int ring = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  SetThreadName("ConfigModeLEDThread");
  while (config_mode) {
    LED_Control(ring, kLedToggle);
    SleepMs(300);
  }
  // Once config mode ends, the LED is left off.
  LED_SetLight(ring, 0);
  return nullptr;
}
}  // namespace

// In multi-floor mode nothing is sent and 0 is returned. Otherwise bound rings are announced with
// command 6 and 1 is returned. With none bound, only a one-button K model whose cloud is not busy
// sends a bind request.
int BroadcastBindInfo() {
  if (IsMultiFloorMode()) return 0;
  char address[16] = "";
  GetIPAddr(address, sizeof(address));
  if (IsAnyRingBound()) {
    BroadcastBoundRings(address);
    return 1;
  }
  if (IsKModel() && GetStaticConfig()->ring_button_count == 1 && !Orvi_IsCloudBusy()) SendBindRequest(address);
  return 0;
}

int GetHeartBeatCount() { return bind_request_counter; }
void SetBindRequestCounter(int count) { bind_request_counter = count; }

void SetConfigRing(int ring) { config_ring = ring; }

void EnterConfigMode() {
  // Entering and the timed exit are one step each: never a config mode left
  // without the exit that ends it.
  TimeTaskStep step(TIMER_EXIT_CONFIG);
  int ring = config_ring;
  // Refused for a ring outside 0..3, for a ring already bound, or when config mode is already on,
  // so only one LED thread blinks at a time.
  if (ring < 0 || ring >= kBindEntries || IsRingBound(ring) || config_mode) return;
  LOG_INFO("EnterConfigMode:[%d] %d", ring, IsRingBound(ring));
  LED_SetLight(ring, 0);
  config_mode = 1;
  // The exit timer starts before the LED thread, within the same TimeTaskStep that sets
  // config_mode.
  StartTimeTask(TIMER_EXIT_CONFIG, 3000);
  CreateDetachedThread(ConfigModeLEDThread, reinterpret_cast<void*>(static_cast<intptr_t>(ring)), "ConfigModeLEDThread");
}

void ExitConfigMode() {
  TimeTaskStep step(TIMER_EXIT_CONFIG);
  // Clearing config_mode stops the blinking thread, which then turns its LED off.
  config_mode = 0;
  StopTimeTask(TIMER_EXIT_CONFIG);
}

int IsConfigMode() { return config_mode; }
