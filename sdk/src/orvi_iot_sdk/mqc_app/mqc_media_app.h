// The media MQTT link: a second, lighter session to the cloud's media
// broker. It publishes media flow data as compact encrypted binary frames on
// "d/m/o/<gateway id>" and hands JSON commands from "d/m/i/<gateway id>" to
// up to five registered protocol handlers. It runs TLS with the CA and the
// host name checked (it logs in with the command link's password); its port
// is the setting [Endpoints] "media_mqtt_port" of orvi_cloud.conf (1883 by
// default). Nothing in the door station starts it.
#pragma once

#include <cstdint>

#include "orvi_iot_sdk/mqc_app/mqc_app.h"

#define MQC_MEDIA_HANDLER_MAX 5

struct MediaFlowBody {
  uint16_t id;
  uint32_t posix;
  uint8_t step;
  uint32_t offset;
  uint16_t len;
  const uint8_t* data;
};

// 0 (also when started); -1 not activated or no media URL; -3 out of memory;
// else the failing step's code.
int mqc_media_init(void);
// Stops the session and empties the handler table (tests).
void mqc_media_release(void);
// 0, or -2 when five handlers exist.
int mqc_media_register_cb(uint32_t protocol, MqcProtoHandler handler);
// 1 while connected.
int mqc_media_get_conn_stat(void);
// QoS 1 on the publish topic: 0, -916 offline, -1 no local key, -3 out of
// memory, or the publish's code; cb gets the acknowledgement's result.
int mqc_media_pub_async(const MediaFlowBody* body, uint32_t timeout_s, MqcPubCb cb, void* arg);
// Waits for the acknowledgement: its result, or the send's code.
int mqc_media_pub_sync(const MediaFlowBody* body, uint32_t timeout_s);

// The frame of a body: 55 AA, four zero bytes, the big-endian length N of the
// encrypted part, N bytes of AES-128-ECB (local key) over id, time, step,
// offset, length, data and PKCS#7 padding, then the big-endian CRC-32 of all
// before it. A Malloc'd frame of N + 12 bytes (free with Free); 0, -1 key not
// 16 characters, -2 bad arguments, -3 out of memory.
int __pack_flow_data(const MediaFlowBody* body, const char* local_key, uint8_t** frame, uint32_t* frame_len);
