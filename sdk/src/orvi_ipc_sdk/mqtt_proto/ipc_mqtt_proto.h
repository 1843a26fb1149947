// The camera layer's own MQTT protocols 300-312 on the device topic. Each
// handler reads the message's "data" object and hands the values to a hook
// that the module owning them installs (cloud storage, video messages, the
// P2P library, the moto bus). A protocol whose hook is not installed is
// logged and dropped, so a module that comes later only installs its hook.
#pragma once

#include <cstdint>

struct cJSON;

typedef int (*OrviCloudStorageOrderHook)(const char* action, const char* mode);
typedef int (*OrviCloudStorageEventHook)(const char* action, int duration, const char* ext_json);
typedef int (*OrviDoorbellStatusHook)(const char* event, const char* data_json);
typedef int (*OrviRtcMsgHook)(const char* dev_id, const char* text, int len);
typedef int (*OrviMotoMsgHook)(cJSON* data);
typedef int (*OrviStreamingHook)(const char* url);
typedef int (*OrviAiStorageHook)(const char* action, const char* mode);
typedef int (*OrviLocalAiSyncHook)(const char* action, int count);
typedef int (*OrviWifiMigrateHook)(const char* req_type, const char* dev_id, const char* data_json);

// Installers: each keeps one pointer (null uninstalls).
void orvi_ipc_set_cloud_storage_order_hook(OrviCloudStorageOrderHook hook);
void orvi_ipc_set_cloud_storage_event_hook(OrviCloudStorageEventHook hook);
void orvi_ipc_set_doorbell_status_hook(OrviDoorbellStatusHook hook);
void orvi_ipc_set_rtc_msg_hook(OrviRtcMsgHook hook);
void orvi_ipc_set_moto_msg_hook(OrviMotoMsgHook hook);
// Nothing in this device installs these; their messages are logged and dropped.
void orvi_ipc_set_echo_show_hook(OrviStreamingHook hook);
void orvi_ipc_set_chromecast_hook(OrviStreamingHook hook);
void orvi_ipc_set_ai_storage_hook(OrviAiStorageHook hook);
void orvi_ipc_set_local_ai_sync_hook(OrviLocalAiSyncHook hook);
void orvi_ipc_set_wifi_migrate_hook(OrviWifiMigrateHook hook);

// The handlers take the parsed message root; 0 or a negative code (-2 for a
// missing required item). The dispatcher does not act on the result.
int orvi_ipc_cloud_storage_order_request_parse(cJSON* root);   // 300
int orvi_ipc_3rd_party_streaming_parse(cJSON* root);          // 301
int orvi_ipc_rtc_msg_parse(cJSON* root);                      // 302
int orvi_ipc_local_ai_data_sync_parse(cJSON* root);           // 304
int orvi_ipc_cloud_storage_event_request_parse(cJSON* root);  // 307
int orvi_ipc_doorbell_status_parse(cJSON* root);              // 308
int orvi_ipc_moto_msg_parse(cJSON* root);                     // 312
// Registered for no protocol number.
int orvi_ipc_wifi_migrate_parse(cJSON* root);

// Registers 301, 300, 307, 304, 308, 302 and 312 with the MQTT application
// layer; a failed registration is logged and the rest go on.
void iot_register_extra_mqt_cb(void);
// Tests: uninstalls every hook.
void orvi_ipc_mqtt_hooks_reset(void);
