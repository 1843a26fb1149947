// The device's callbacks into the cloud SDK and the cloud hooks that only the
// cloud build has: the snapshot source, the doorbell answer, the motion-event
// thread.
#pragma once

#include "orvi_ipc_sdk/cloud_storage/ipc_cloud_storage.h"
#include "orvi_ipc_sdk/orvi_ipc_media.h"

constexpr const char* kSnapshotFile = "/dev/demo_snapshot.jpg";
constexpr int kSnapshotMax = 102400;

// The door's AES hooks for cloud event storage: init and uninit do nothing
// and give 0, encrypt is IPC_APP_Cloud_Storage_Encrypt_cb, which forwards to
// OpensslAES_CBC128_encrypt with its arguments in the same order.
const StorageCryptoHooks* Orvi_StorageCryptoHooks();
int IPC_APP_Cloud_Storage_Encrypt_cb(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len,
                                     const uint8_t* key, const uint8_t* iv);
// The device's callbacks (slots of IpcInitInfo).
void Orvi_FillCallbacks(IpcInitInfo* info);
// The media description given to the SDK.
MediaInfo* Orvi_GetMediaInfo();

// The SDK's snapshot source: *size holds the buffer's capacity on entry and
// the picture's length on return; 0 when the file is missing or does not fit
// (or is 102400 bytes or more). 0, or -1 for null arguments.
int IPC_APP_get_snapshot(char* buffer, int* size);
// The app's answer to a doorbell call: "accept" 0, "stop" 1, "heartbeat" 2,
// anything else 0 (compared by prefix).
int IPC_APP_doorbell_status_cb(const char* text);
// Hands the door station's Wi-Fi adapter operations to the cloud link.
void Orvi_RegisterWifiHooks();
// thread_md_proc: at most one motion alarm a minute (timer 9).
int Orvi_StartMotionEventThread();
