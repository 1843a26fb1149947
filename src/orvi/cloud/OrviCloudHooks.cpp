// The device's callbacks into the cloud SDK and the cloud-only hooks.
#include "orvi/cloud/OrviCloudHooks.h"

#include <cstdio>
#include <cstring>

#include "Common/ThreadUtil.h"
#include "Common/TimeTask.h"
#include "Media/AlarmProc.h"
#include "orvi/OrviCloud.h"
#include "orvi/cloud/OrviCloudStart.h"
#include "orvi/cloud/OrviDataPoints.h"
#include "orvi/cloud/OrviSystemHooks.h"
#include "orvi_ipc_sdk/encryptor/encryptor.h"
#include "platform/Paths.h"

namespace {

// Static storage that the SDK reaches through Orvi_GetMediaInfo's pointer.
MediaInfo media_info;

// The alarm hooks of thread_md_proc; the cloud alarm uploads do nothing yet.
void HumanAlarmHook() {}
void MotionAlarmHook() {}

// Polls every 100 ms. The flag is cleared before the timer is checked, so events arriving while
// the timer runs are dropped, not queued.
void* MotionEventThread(void*) {
  SetThreadName("md_proc");
  for (;;) {
    if (Orvi_GetMotionEventFlag()) {
      Orvi_ClearMotionEventFlag();
      if (IsTimeTaskStopped(TIMER_MD_ALARM)) {
        // The human-filter setting decides which of the two hooks handles the event.
        if (GetHumanFilterEnable()) {
          HumanAlarmHook();
        } else {
          MotionAlarmHook();
        }
        // The timer is started only after a hook has run; until it stops, later flags are cleared
        // without any hook being called.
        StartTimeTask(TIMER_MD_ALARM, 6000);
      }
    }
    SleepMs(100);
  }
  return nullptr;
}

}  // namespace

void Orvi_FillCallbacks(IpcInitInfo* info) {
  info->dp_cmd_objs_cb = IPC_APP_dp_cmd_dispatch;
  // No raw-command callback is given to the SDK.
  info->dp_cmd_raw_cb = nullptr;
  info->dp_query_cb = IPC_APP_dp_query_dispatch;
  info->gw_status_cb = IPC_APP_net_state_notify;
  info->upgrade_offer_cb = IPC_APP_upgrade_offer_cb;
  info->reset_cb = IPC_APP_Reset_System_CB;
  info->restart_cb = IPC_APP_Restart_Process_CB;
}

MediaInfo* Orvi_GetMediaInfo() { return &media_info; }

int IPC_APP_Cloud_Storage_Encrypt_cb(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len,
                                     const uint8_t* key, const uint8_t* iv) {
  return OpensslAES_CBC128_encrypt(in, len, out, out_len, key, iv);
}

const StorageCryptoHooks* Orvi_StorageCryptoHooks() {
  // Nothing to set up or release around the encryption.
  static const StorageCryptoHooks hooks{[] { return 0; }, IPC_APP_Cloud_Storage_Encrypt_cb, nullptr, [] { return 0; }};
  return &hooks;
}

int IPC_APP_get_snapshot(char* buffer, int* size) {
  if (buffer == nullptr || size == nullptr) return -1;
  // The capacity is read before *size is zeroed, so every path that yields no picture leaves the
  // length at 0.
  int capacity = *size;
  *size = 0;
  printf("get one motion snapshot\r\n");
  FILE* file = fopen(Plat_Path(kSnapshotFile).c_str(), "rb");
  if (file == nullptr) {
    printf("fail to open snap.jpg\r\n");
    return 0;
  }
  fseek(file, 0, SEEK_END);
  long length = ftell(file);
  fseek(file, 0, SEEK_SET);
  // The length must be positive, under kSnapshotMax, within the capacity, and fully read.
  // Otherwise *size stays 0 and the result is still 0. A failed ftell gives -1, which fails the
  // first test.
  if (length > 0 && length < kSnapshotMax && length <= capacity &&
      fread(buffer, 1, static_cast<size_t>(length), file) == static_cast<size_t>(length)) {
    *size = static_cast<int>(length);
  }
  fclose(file);
  return 0;
}

int IPC_APP_doorbell_status_cb(const char* text) {
  if (text == nullptr) return 0;
  // Compared by prefix, so "stopped" gives 1 and "acceptance" gives 0.
  if (strncmp(text, "accept", 6) == 0) return 0;
  if (strncmp(text, "stop", 4) == 0) return 1;
  if (strncmp(text, "heartbeat", 9) == 0) return 2;
  return 0;
}

// The thread is detached, and the result is whatever CreateDetachedThread returns.
int Orvi_StartMotionEventThread() { return CreateDetachedThread(MotionEventThread, nullptr, "thread_md_proc"); }
