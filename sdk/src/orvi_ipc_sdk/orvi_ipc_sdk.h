// The camera layer's public interface: what the door station's cloud
// integration calls to bring the SDK up, read the cloud time, report data
// points, send doorbell and event notifications and report upgrade progress.
// Results: 0, -1 generic, -2 invalid parameter, other negatives from below.
#pragma once

#include <cstdint>

#include "orvi_ipc_sdk/orvi_ipc_media.h"
#include "orvi_ipc_sdk/orvi_ipc_pending.h"
#include "orvi_iot_sdk/gw_upgrade/gw_upgrade.h"

// Start-up.
int orvi_ipc_init_sdk(const IpcInitInfo* info);
// Wi-Fi mode 0, 1 or 2 (else -2); with mode 2 the token binds the device.
int orvi_ipc_start_sdk(int wifi_mode, const char* token);
uint8_t orvi_ipc_get_activation_status(void);

// Time: UNIX seconds; a broken-down time is seven words (second, minute,
// hour, day, month 1-12, four-digit year, weekday).
struct OrviIpcTm {
  int32_t sec, min, hour, mday, mon, year, wday;
};
int orvi_ipc_get_service_time(uint32_t* time_utc, int32_t* time_zone);
int orvi_ipc_get_service_time_force(uint32_t* time_utc, int32_t* time_zone);
int orvi_ipc_get_utc_time(uint32_t* time_utc);
int orvi_ipc_get_local_time_now(OrviIpcTm* out);
int orvi_ipc_get_local_time(uint32_t time_utc, OrviIpcTm* out);
int orvi_ipc_get_utc_tm(OrviIpcTm* out);
int orvi_ipc_check_in_dls(uint32_t time_utc, int* in_dls);

// Identity and logging.
int orvi_ipc_get_device_id(char* buf, int* len);
const char* orvi_ipc_get_sdk_info(void);
int orvi_ipc_set_log_level(int level);
typedef void (*OrviIpcLogOutput)(const char* line);
int orvi_ipc_log_setting(int level, OrviIpcLogOutput output, int ms_stamp);
int orvi_ipc_get_free_mem(uint32_t* kbytes);
int orvi_ipc_is_cloud_connected(void);
int orvi_ipc_qrcode_recon_init(void);
int orvi_ipc_set_channel_time(uint32_t ms);
int orvi_ipc_thing_config_start(const char* ssid, const char* passwd, int need_token, uint32_t timeout);

// Data points. Types 0, 1 and 4 report the 32-bit value at value, 2 the text,
// 3 the number the text spells.
int orvi_ipc_dp_report(const char* dev_id, uint8_t dp_id, int type, const void* value, uint32_t count);
int orvi_ipc_dp_report_async(const char* dev_id, uint8_t dp_id, int type, const void* value, uint32_t count);
int orvi_ipc_dp_report_sync(const char* dev_id, uint8_t dp_id, int type, const void* value, uint32_t count,
                            uint32_t timeout);
int orvi_ipc_dp_report_raw_sync(const char* dev_id, uint8_t dp_id, const uint8_t* data, uint32_t len,
                                uint32_t timeout);

// Notifications.
enum { ORVI_NOTIFY_MEDIA = 0, ORVI_NOTIFY_JPEG = 1, ORVI_NOTIFY_PNG = 2, ORVI_NOTIFY_PFM = 3 };
#define ORVI_NOTIFY_EVENT_COUNT 23
#define ORVI_MOTION_SNAPSHOT_MAX 153600
struct NotifyFile {
  const uint8_t* data;
  uint32_t len;
  char name[20];
  int32_t type;  // ORVI_NOTIFY_*
};
struct NotifyRequest {
  int32_t count;  // at least 1
  int32_t event;  // index into the event names
  const char* extra;
  char kind[16];
  char with[16];
  NotifyFile files[1];  // count entries (allocate room for more)
};
int orvi_ipc_notify_door_bell_press_generic(int kind, const uint8_t* image, uint32_t size, int image_type);
int orvi_ipc_notify_motion_detect(const uint8_t* image, uint32_t size, int image_type);
int orvi_ipc_notify_generic(const NotifyRequest* req);
int orvi_ipc_notify_with_event(const uint8_t* data, uint32_t len, int file_type, int event);
const char* orvi_ipc_event_name(int event);
int orvi_ipc_door_bell_cancel(void);
int orvi_ipc_door_bell_stop(void);
int orvi_ipc_report_living_msg(int error_code, const char* extra);
int orvi_ipc_report_p2p_msg(void);
int orvi_ipc_mqtt_report(uint32_t protocol, const char* text);

// Upgrade.
int orvi_ipc_start_fw_upgrade(const FwInfo* fw, OrviUpgradeChunkCb chunk_cb, OrviUpgradeNotifyCb notify_cb,
                              void* user);
int orvi_ipc_upgrade_progress_report(uint32_t percent);
int orvi_ipc_upgrade_progress_status(const char* dev_id, int type, int status);
