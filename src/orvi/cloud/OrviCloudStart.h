// The cloud start-up of the door station (cloud build only): identity from
// "/DeviceInfo/device.bin", the media description, the ring buffers, the SDK's
// start and the cloud application thread.
#pragma once

#include <stddef.h>

#include "orvi_ipc_sdk/orvi_ipc_media.h"

constexpr const char* kDeviceBinFile = "/DeviceInfo/device.bin";
constexpr const char* kDefaultProductId = "hw3nqz7vbe1ylk0d";
constexpr const char* kCloudStoragePath = "/DeviceInfo/orvi/";
constexpr const char* kCloudFirmwareVersion = "1.1.23";

// The configured product id when it has 16 characters or more (its first 16,
// 1 returned), else the default (0 returned). out holds 17 bytes.
int Orvi_ChooseProductId(const char* vpid, char* out);
// Decrypts the two 64-byte blocks of the credential file into uuid (26 bytes)
// and auth_key (33 bytes). 0; -7 when the file is missing, short, or a block
// does not decrypt to a terminated printable text that fits its field.
int Orvi_ReadDeviceBin(char* uuid, char* auth_key);
// The SDK calls of the start-up (tests put their own in).
struct OrviSdkStartCalls {
  int (*init_ring_buffers)(const MediaInfo* media);
  int (*init_sdk)(const IpcInitInfo* info);
  int (*start_sdk)(int wifi_mode, const char* token);
  int (*set_log_level)(int level);
};
// The SDK start-up, the first step of Orvi_CloudStart: identity, media
// description, ring buffers, then the SDK's initialisation and start. 0 once
// the SDK was asked to start, also when a ring buffer, the initialisation or
// the start failed (each logged); -7 with a Wi-Fi network configured on the
// door or without a usable "/DeviceInfo/device.bin".
int Orvi_SdkStart(const OrviSdkStartCalls& calls);
// The door station's media description (codec from the running video codec).
void Orvi_FillMediaInfo(MediaInfo* media);
// Sets up the SDK ring buffer of every enabled channel once: video with its
// bit rate and frame rate for 5 s, audio (channel 9) with sample rate x data
// bits / 1024 and its frame rate. 0, also when they are set up already; -3
// on the first channel that fails (the later ones are left alone).
int Orvi_InitRingBuffers(const MediaInfo* media);
// The stored reboot count ("rebootcnt", 0 when none), logged.
int IPC_APP_get_reboot_times();
// The skills upload of the cloud application thread: upload until one
// succeeds, pausing 2 s after the first refusal and twice as long after each
// further one, at most 5 minutes, so that a cloud that keeps refusing is not
// asked every two seconds for ever. Returns the number of uploads made.
int Orvi_UploadSkillsUntilDone(int (*upload)(), void (*sleep_ms)(int));
// Network status from the SDK: 7 and 11 online, 12 offline.
void IPC_APP_net_state_notify(int status);
