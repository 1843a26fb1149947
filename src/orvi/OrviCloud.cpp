// Cloud switch, state queries and hooks: the answers of both builds. The cloud
// build starts the SDK (orvi/cloud/), which fills the state record.
#include "OrviCloud.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Common/DebugLog.h"
#include "Common/Global.h"
#include "Media/AlarmProc.h"
#include "OrviAppState.h"
#include "Peripheral/RF433.h"
#include "OrviConfig.h"
#include "platform/Paths.h"

#include <atomic>
#include <unistd.h>

#if DOORPANEL_CLOUD
#include "orvi/cloud/OrviDataPoints.h"
#include "orvi_ipc_sdk/ring_buffer/ring_buffer.h"
#include "orvi_ipc_sdk/transfer/transfer.h"
#endif

namespace {
#ifdef DOORPANEL_CLOUD
constexpr int kCloudSwitch = 1;
#else
constexpr int kCloudSwitch = 0;
#endif
OrviAppState app_state;
std::atomic<int> motion_event_flag{0};
std::atomic<int> bind_syncs{0};

// Data points reach the cloud only while the MQTT session is online (the
// report calls check it); without the cloud there is nothing to report to.
void ReportLockState(int on) {
#if DOORPANEL_CLOUD
  IPC_APP_report_bool(kDpDoorUnlock, on);
#else
  (void)on;
#endif
}

void ReportSdStatus(int status) {
#if DOORPANEL_CLOUD
  IPC_APP_report_value(kDpSdStatus, status);
#else
  (void)status;
#endif
}

void ReportNightMode(int mode) {
#if DOORPANEL_CLOUD
  IPC_APP_report_enum(kDpNightMode, std::to_string(mode).c_str());
#else
  (void)mode;
#endif
}

}  // namespace

OrviAppState* Orvi_GetAppState() { return &app_state; }

int Orvi_IsCloudSupported() { return kCloudSwitch; }
#ifndef DOORPANEL_CLOUD
// Never called with the switch off: there is no SDK to start.
int Orvi_CloudStart() { return -1; }
#endif
int Orvi_GetMqttStatus() { return static_cast<int>(app_state.mqtt_online.load()); }

int Orvi_CheckDeviceBin() { return access(Plat_Path("/DeviceInfo/device.bin").c_str(), F_OK) == 0 ? 1 : 0; }

int Orvi_IsCloudBound() { return 0; }
int Orvi_IsCloudBusy() { return 0; }

int Orvi_GetOnlineUserNum() {
  if (!Orvi_IsCloudSupported() || !Orvi_GetMqttStatus()) return -1;
#if DOORPANEL_CLOUD
  return orvi_ipc_get_client_online_num();
#else
  return 0;
#endif
}

int Orvi_IsSDRecordModeSet() {
  return Orvi_IsCloudSupported() && (GetDeviceFlags() & (1u << kDeviceFlagRecordMode)) != 0 ? 1 : 0;
}
int Orvi_IsSDFormatting() { return app_state.sd_formatting.load(); }
void Orvi_SetSDFormatting(int formatting) { app_state.sd_formatting = formatting ? 1 : 0; }

int Orvi_GetDetectResult() {
  if (!GetHumanFilterEnable()) return 2;
  return GetHumanFliterResult() ? 1 : 0;
}

const char* Orvi_GetDeviceUID() { return app_state.uuid; }
const char* Orvi_GetProductID() { return app_state.product_id; }

void Orvi_NotifyMediaStatus(int status) { (void)status; }
void Orvi_NotifyDoorBell() {}
void Orvi_NotifyTamperAlarm() {}
void Orvi_SetRingStatus(int ringing) { (void)ringing; }
void Orvi_SyncBindStatus() { ++bind_syncs; }
int Orvi_BindStatusSyncsForTest() { return bind_syncs.load(); }
void Orvi_NotifyRelayChange() {}

void IPC_APP_Notify_Event(int event) {
  printf("curr event:%d \r\n", event);
  // Event 2 (the sniffer was switched off before a station connect) only
  // prints: the bind state did not change.
  if (event < 0 || event == 2 || event > 5) return;
  if (event == 5) Per_ResetIndicate();
  Orvi_SyncBindStatus();
}

void Orvi_UploadDoorLockStatus(int on) {
  LOG_INFO("Onoff = %d", on);
  ReportLockState(on ? 1 : 0);
}

void IPC_APP_report_sd_status_changed(int status) {
  if (!Orvi_GetMqttStatus()) return;
  LOG_INFO("status is %d", status);
  ReportSdStatus(status);
}

void Orvi_ReportNightVision(int mode) { ReportNightMode(mode); }

void Orvi_TriggerMotionEvent() { motion_event_flag = 1; }
int Orvi_GetMotionEventFlag() { return motion_event_flag; }
void Orvi_ClearMotionEventFlag() { motion_event_flag = 0; }

int IPC_APP_get_Device_Volume() {
  int volume = Orvi_ReadConfigNumber("VolPresent", 0);
  if (volume == 0) {
    volume = 100;
    Orvi_WriteConfigNumber("VolPresent", volume);
  }
  LOG_INFO("VolPresent(%d)", volume);
  return volume;
}

int Orvi_SetSpeakerVolume(int volume) {
  int level;
  if (volume <= 0) {
    level = 0;
  } else if (volume <= 10) {
    level = 1;
  } else {
    level = volume / 10 > 9 ? 9 : volume / 10;
  }
  return SetVolume(level);
}

int Orvi_PutFrame(int channel, const MediaFrame* frame) {
  if (frame == nullptr) return -1;
#if DOORPANEL_CLOUD
  int ret = orvi_ipc_ring_buffer_append_data(channel, frame->data, frame->size, frame->type, frame->pts);
#else
  int ret = -1;  // no ring buffer without the cloud
#endif
  if (ret == 0) return 0;
  printf("Err:Put Frame Fail.%d Channel:%d type:%d size:%u pts:%llu ts:%llu\r\n", ret, channel,
         static_cast<int>(frame->type), frame->size, static_cast<unsigned long long>(frame->pts),
         static_cast<unsigned long long>(frame->timestamp));
  return ret;
}

#ifndef DOORPANEL_CLOUD
// Without the cloud there is no cloud time.
int IPC_APP_Sync_Utc_Time() { return -1; }
#endif
