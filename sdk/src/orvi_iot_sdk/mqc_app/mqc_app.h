// The MQTT application layer: the device's command link to the cloud. One
// MQTT client session subscribes to the device's inbound topic; each frame
// received there is unwrapped, its JSON envelope checked and handed to the
// handler registered for its protocol number. The publishing operations the
// rest of the SDK reports with all go out on the device's outbound topic.
#pragma once

#include <cstdint>

struct cJSON;

#define MQC_ERR_OFFLINE (-916)
#define MQC_HANDLER_MAX 20

// A handler takes the whole parsed message and returns 0 on success.
typedef int (*MqcProtoHandler)(cJSON* root);
typedef void (*MqcPubCb)(int result, void* arg);

// Starts the link once the device is activated. 0 (also when it runs
// already); -1 not activated or no broker URL; else the failing step's code.
// The flag asks for the command time check; the link runs it only without
// TLS (decision of this layer: with verified TLS the checks stay off).
int mqc_app_init(int time_check);
// Stops the session and empties the handler table (nothing in the device
// calls it; tests do).
void mqc_app_release(void);
// The first entry of a number wins. 0; -2 when 20 entries exist.
int mqc_app_register_cb(uint32_t protocol, MqcProtoHandler handler);
// 1 while online.
int mqc_get_conn_stat(void);
int mqc_get_mqtt_socket_fd(void);

// Framed reports on "smart/device/out/<id>". -916 while offline.
int mqc_prot_data_rept(uint32_t protocol, const char* data);
int mqc_app_data_rept(uint32_t protocol, const char* data);
int mqc_prot_data_rept_ext(uint32_t protocol, const char* data, uint8_t qos, uint32_t timeout_s, MqcPubCb cb,
                           void* arg);
// Data-point reports (protocol 4) with the engine's serial number: QoS 1 with
// a completion callback, and QoS 0 for the answers to queries.
int mqc_dp_report_async(uint32_t serial, const char* data, uint32_t timeout_s, MqcPubCb cb, void* arg);
int mqc_obj_dp_query(uint32_t serial, const char* data);
int mqc_send_mqtt_msg_with_topic(const char* topic, uint32_t protocol, const char* data);
int mqc_p2p_data_rept_v41(const char* dev_id, const char* data, uint32_t len);
int mqc_log_notify(const char* uuid, const char* bucket, const char* path, const char* sub_path, const char* suffix);
// Protocol 43: a doorbell press with its time and file suffix.
int mqc_door_bell_press(uint32_t time, const char* suffix);
int mqc_door_bell_press_generic(const char* etype, uint32_t time, const char* suffix);
// Protocol 308: the doorbell answer text (at most 127 characters).
int mqc_door_bell_answer(const char* text);
// Protocol 16, unframed: {"protocol":16,"data":{"progress":"P","firmwareType":T[,"cid":"id"]}}.
int mqc_upgd_progress_rept_v41(uint32_t percent, uint8_t firmware_type, const char* cid);

// Unframed payloads on any topic.
int mqc_custom_pub_async(const uint8_t* data, uint32_t len, const char* topic, uint8_t qos, uint32_t timeout_s,
                         MqcPubCb cb, void* arg);
// Waits for the acknowledgement only when the send was accepted and QoS is 1,
// and then at most timeout_s (0: 15 s). The send's result, the
// acknowledgement's, or -1 when none came in time.
int mqc_custom_pub_sync(const uint8_t* data, uint32_t len, const char* topic, uint8_t qos, uint32_t timeout_s);

int mqc_book_additional_topic(const char* topic);

// Low-power helpers (a device that sleeps hands its link to a wake-up chip).
// Swaps the subscription for "d/w/<id>": 0, -916 offline, else the session's code.
int mqc_book_wakeup_topic(void);
// The 9-byte wake-up packet (0x30 0x07 0x00 0x01 'w', then the local key's
// CRC-32 big-endian) and the 2-byte heartbeat 0xF0 0x00 into buf; *size in:
// its capacity, out: the bytes written. 0; -2 null or too small.
int mqc_get_wakeup_data(uint8_t* buf, uint32_t* size);
int mqc_get_heartbeat_data(uint8_t* buf, uint32_t* size);
struct LogSeq;
// Renders the frozen "lowpower" sequence and posts it to the online log.
void lowpower_err_log_seq_cb(LogSeq* seq, uint32_t err_time, uint32_t repeat);
int mqc_add_topic_without_subscribe(const char* topic);
// 1 when the link already takes the topic's messages.
int mqc_has_topic(const char* topic);
