// The device's side of the cloud integration: the cloud switch, state queries,
// notification hooks and the frame hand-over to the cloud ring buffer. The
// switch is the build's: off in the shipped build, where hooks return at once
// and queries give fixed values; on in the cloud build (DOORPANEL_CLOUD).
#pragma once

#include <stdint.h>

// Switch and state queries.
int Orvi_IsCloudSupported();
int Orvi_CloudStart();
int Orvi_GetMqttStatus();
int Orvi_CheckDeviceBin();
int Orvi_IsCloudBound();
int Orvi_IsCloudBusy();
int Orvi_GetOnlineUserNum();
int Orvi_IsSDRecordModeSet();
int Orvi_IsSDFormatting();
void Orvi_SetSDFormatting(int formatting);
int Orvi_GetDetectResult();
const char* Orvi_GetDeviceUID();
const char* Orvi_GetProductID();

// Notification hooks.
void Orvi_NotifyMediaStatus(int status);
void Orvi_NotifyDoorBell();
void Orvi_NotifyTamperAlarm();
void Orvi_SetRingStatus(int ringing);
// The bind state to the cloud: nothing to send in this build; counted.
void Orvi_SyncBindStatus();
// Tests: how often the bind state was synced.
int Orvi_BindStatusSyncsForTest();
void Orvi_NotifyRelayChange();
// Provisioning and network events: 0 MQTT offline, 1 sniffer on, 3 and 4
// MQTT online sync the bind state, 5 (reset from the cloud) shows the reset
// first; 2 and the rest only print.
void IPC_APP_Notify_Event(int event);
void Orvi_UploadDoorLockStatus(int on);
void IPC_APP_report_sd_status_changed(int status);
// The night-vision mode as data point 108 (only while the MQTT session is online).
void Orvi_ReportNightVision(int mode);
void Orvi_TriggerMotionEvent();
int Orvi_GetMotionEventFlag();
void Orvi_ClearMotionEventFlag();

// Speaker volume from the cloud setting "VolPresent" (0..100).
int IPC_APP_get_Device_Volume();
int Orvi_SetSpeakerVolume(int volume);

// One encoded frame for the cloud ring buffer.
struct MediaFrame {
  uint32_t type;  // 0 P frame, 1 I frame, 3 audio
  const uint8_t* data;
  uint32_t size;
  uint64_t pts;
  uint64_t timestamp;
};
int Orvi_PutFrame(int channel, const MediaFrame* frame);

// Cloud time; non-zero when the cloud time is not available.
int IPC_APP_Sync_Utc_Time();
