// Cloud event storage: the main video and the audio of the ring buffer
// (reader 1) go to the cloud's object storage as numbered slices, either all
// the time (order "alltime") or around events (order "event"). The cloud API
// hears when each upload group starts and ends and which events it holds.
// The order comes from the cloud's storage configuration, refreshed every
// 1800 s, retried hourly while there is none, and changed by MQTT (300);
// the app raises snapshot and record events over MQTT (307).
//
// One upload thread ("cloud_storage") owns the groups and slices (see
// cs_slice.h); the public calls, the MQTT handlers and the IoT-event threads
// share the event list (under the manager's mutex) and the flags and the
// order type (atomics) with it. Times are the SDK clock.
#pragma once

#include <cstdint>

#include "orvi_iot_sdk/cloud_storage/cloud_storage.h"
#include "orvi_ipc_sdk/orvi_ipc_media.h"

struct cJSON;

// The device's AES hooks, in this order. init and uninit are called once
// each; encrypt is kept (the door forwards it to OpensslAES_CBC128_encrypt
// with the same arguments); decrypt is not read.
typedef int (*StorageCryptoFn)(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len, const uint8_t* key,
                               const uint8_t* iv);
struct StorageCryptoHooks {
  int (*init)(void);
  StorageCryptoFn encrypt;
  StorageCryptoFn decrypt;
  int (*uninit)(void);
};

enum { CS_ORDER_ALLTIME = 0, CS_ORDER_EVENT = 1, CS_ORDER_NONE = 2 };
enum { CS_UPLOADING = 2, CS_STOPPED = 4 };
enum { CS_EVENT_FREE = 0, CS_EVENT_NOTIFIED = 1, CS_EVENT_ADDED = 2 };

#define CS_EVENT_SLOTS 6
#define CS_EVENT_TYPE_MAX 23      // types below; 23 marks a cleared slot
#define CS_EVENT_UNREPORTED 16    // never reported
#define CS_EVENT_MOTION 0
#define CS_EVENT_DOORBELL 1
#define CS_EVENT_IOT 2
#define CS_EVENT_JSON_MAX 512
#define CS_IOT_DURATION_MAX 1800
#define CS_SNAPSHOT_MAX 102400
#define CS_CONFIG_REFRESH 1800    // seconds a configuration is used
#define CS_CONFIG_RETRY 3600      // seconds between requests while there is no order
// A refused group start or configuration refresh is asked again after
// CS_RETRY_FIRST_MS (an event group's start after CS_EVENT_RETRY_FIRST_MS,
// about a key frame's distance, so that the event loses little), and after
// each further refusal in a row after twice the pause before, up to
// CS_RETRY_MAX_MS.
#define CS_RETRY_FIRST_MS 3000
#define CS_EVENT_RETRY_FIRST_MS 1000
#define CS_RETRY_MAX_MS 60000
#define CS_SLICE_DEFAULT 10
// Seconds an event's upload begins before the event, until a caller sets
// another: as the card's event recording, so that a ring, a call or an app's
// event shows what led to it.
#define CS_PRE_RECORD_DEFAULT 2
// An event ends when the frames uploaded reach its end, not the clock: a
// reader that lags (a busy device) would otherwise lose the event's last
// seconds. Frames this many seconds behind the clock mean the video stopped:
// events then end on the clock.
#define CS_STREAM_LAG_MAX 10
#define CS_IV_DEFAULT "OrviCloudStoreIV"

#define CS_ERR_ORDER_EXPIRED (-2002)
#define CS_ERR_NO_ORDER (-2004)
#define CS_ERR_SERVER (-2006)
#define CS_ERR_EVENT (-2000)

int orvi_ipc_cloud_storage_init(const MediaInfo* media, const StorageCryptoHooks* hooks);
int orvi_ipc_cloud_storage_uninit(void);
int orvi_ipc_cloud_storage_pause(void);
int orvi_ipc_cloud_storage_resume(void);
// Off: audio goes up as zero bytes of the same length.
int orvi_ipc_cloud_storage_set_audio_stat(int on);
// 0 .. ring buffer seconds - 2. 0; -2 out of range; -1 no ring buffer.
int orvi_ipc_cloud_storage_set_pre_record_time(int seconds);
// An open event of type 0 (motion) or 1 (doorbell), ended by event_stop;
// the snapshot goes up with it. The event id, or a negative error.
int orvi_ipc_cloud_storage_event_start(int type, const uint8_t* snapshot, uint32_t size);
// An event from now for duration seconds (cut to the order's longest). The
// event id, or a negative error.
int orvi_ipc_cloud_storage_event_add(const uint8_t* snapshot, uint32_t size, int type, int duration);
int orvi_ipc_cloud_storage_event_delete(int event_id);
// Ends the motion and doorbell events and waits (up to about 30 s) until the
// upload thread has let them go. 0 or -1.
int orvi_ipc_cloud_storage_event_stop(void);
// The state (CS_EVENT_*) of the slot holding an event of that type.
int orvi_ipc_cloud_storage_get_event_status(int type);
int orvi_ipc_cloud_storage_event_notify(int event_id, int type);
int orvi_ipc_cloud_storage_set_event_type(int event_id, int type);

// The configuration request: 0; -2002/-2006 expired order or server error
// (type none); -2004 an unknown store mode (type none); another failure.
int __update_cloud_storage_config(void);
// MQTT 300 and 307.
int __cloud_storage_order_change_callback(const char* action, const char* store_mode);
int __cloud_storage_iot_event_trigger_callback(const char* action, int duration, const char* data_json);

// The device's snapshot reader (the door's IPC_APP_get_snapshot): *size is
// the capacity on entry, the picture's length on return.
typedef int (*CloudStorageSnapshotFn)(char* buffer, int* size);
void orvi_ipc_cloud_storage_set_snapshot_fn(CloudStorageSnapshotFn fn);

// The cloud side, replaceable for tests; a null member uses the SDK's call.
struct CloudStorageIo {
  // The storage configuration (the store mode in cfg->mode) and, for the
  // real call, the storage host's certificate.
  int (*get_config)(CloudStorageCfg* cfg);
  // The slice duration in cfg->mtu.
  int (*get_restriction)(CloudStorageCfg* cfg);
  int (*put)(const CloudStorageCfg* cfg, const char* name, const uint8_t* data, uint32_t len,
             const char* content_type);
  // Kind 0 group start, 1 group end, 2 event report; *result the answer.
  int (*notify)(int kind, const char* message, cJSON** result);
};
void orvi_ipc_cloud_storage_set_io(const CloudStorageIo* io);
// Tests: other pauses after refusals (the defaults above to restore them).
void orvi_ipc_cloud_storage_set_retry_waits(uint32_t first_ms, uint32_t event_first_ms, uint32_t max_ms);

// For waits and checks.
int orvi_ipc_cloud_storage_order_type(void);
int orvi_ipc_cloud_storage_upload_state(void);
uint32_t orvi_ipc_cloud_storage_group_start(void);
uint32_t orvi_ipc_cloud_storage_slice_duration(void);
// The key's MD5 text announced with the next group ("0000" when none).
void orvi_ipc_cloud_storage_key_md5(char out[33]);
