// MQTT 3.1 packet codec (protocol name "MQIsdp", level 3) of the cloud SDK's
// MQTT session. It builds CONNECT, PUBLISH, PUBACK, SUBSCRIBE, UNSUBSCRIBE,
// PINGREQ and DISCONNECT packets and hands each, whole, to the broker record's
// send callback; it parses received packets in place. Connection handling,
// keep-alive timing, QoS retries and socket reads are the session's.
#pragma once

#include <cstddef>
#include <cstdint>

#define MQTT_CLIENT_ID_MAX 50
#define MQTT_USER_NAME_MAX 40
#define MQTT_PASSWORD_MAX 16
#define MQTT_KEEP_ALIVE_DEFAULT 300
// Remaining lengths use the variable-length encoding of up to 4 bytes.
#define MQTT_MAX_REMAINING_LEN 268435455

#define MQTT_MSG_CONNECT (1 << 4)
#define MQTT_MSG_CONNACK (2 << 4)
#define MQTT_MSG_PUBLISH (3 << 4)
#define MQTT_MSG_PUBACK (4 << 4)
#define MQTT_MSG_PUBREC (5 << 4)
#define MQTT_MSG_PUBREL (6 << 4)
#define MQTT_MSG_PUBCOMP (7 << 4)
#define MQTT_MSG_SUBSCRIBE (8 << 4)
#define MQTT_MSG_SUBACK (9 << 4)
#define MQTT_MSG_UNSUBSCRIBE (10 << 4)
#define MQTT_MSG_UNSUBACK (11 << 4)
#define MQTT_MSG_PINGREQ (12 << 4)
#define MQTT_MSG_PINGRESP (13 << 4)
#define MQTT_MSG_DISCONNECT (14 << 4)

#define MQTTParseMessageType(buf) ((buf)[0] & 0xF0)
#define MQTTParseMessageDuplicate(buf) ((buf)[0] & 0x08)
#define MQTTParseMessageQos(buf) (((buf)[0] & 0x06) >> 1)
#define MQTTParseMessageRetain(buf) ((buf)[0] & 0x01)

// Sends count bytes on the session's connection; returns the bytes sent.
typedef int (*MqttSendFn)(void* socket_info, const void* buf, size_t count);

struct MqttBroker {
  void* socket_info;   // the session's connection, handed to send
  MqttSendFn send;
  char clientid[MQTT_CLIENT_ID_MAX + 1];
  char username[MQTT_USER_NAME_MAX + 1];
  char password[MQTT_PASSWORD_MAX + 1];
  uint8_t clean_session;
  uint16_t seq;     // next message id, never 0
  uint16_t alive;   // keep-alive in seconds
};

// Client id (at most 50 characters) or "emqtt"; no credentials; clean session;
// message ids from 1; keep-alive 300 s. The session sets socket_info and send.
void mqtt_init(MqttBroker* broker, const char* clientid);
// Copies a non-empty user name (at most 40) and password (at most 16).
void mqtt_init_auth(MqttBroker* broker, const char* username, const char* password);
void mqtt_set_alive(MqttBroker* broker, uint16_t alive);

// Each sender returns 1 when the send callback took the whole packet.
// CONNECT: -EIO when the packet cannot be made, -ENXIO when not all was sent.
int mqtt_connect(MqttBroker* broker);
// PUBLISH with the caller's message id for QoS 1 and 2. -ENOENT bad arguments,
// -ESRCH out of memory, -1 too long to encode, -EINTR not all sent.
int mqtt_pub_msg_with_qos(MqttBroker* broker, const char* topic, const void* msg, size_t msglen, uint8_t retain,
                          uint8_t qos, uint16_t msgid);
// QoS 1 or 2: the next id into *id (the counter skips 0 when it wraps); other
// QoS: 0. Returns 0, -1 for null arguments.
int mqtt_next_msg_id(MqttBroker* broker, uint8_t qos, uint16_t* id);
int mqtt_puback(MqttBroker* broker, uint16_t msgid);
// Requested QoS 0; the packet takes the next message id. 1 or -1.
int mqtt_subscribe(MqttBroker* broker, const char* topic, uint16_t* msgid);
int mqtt_multi_topics_subscribe(MqttBroker* broker, int count, const char* const* topics, uint16_t* msgid);
int mqtt_unsubscribe(MqttBroker* broker, const char* topic, uint16_t* msgid);
int mqtt_ping(MqttBroker* broker);
int mqtt_disconnect(MqttBroker* broker);

// Parsers of a received packet of len bytes. Every length read from the packet
// is checked against the bytes there: a short or malformed packet gives -1.
// Count of remaining-length bytes (1-4); 0 when the buffer ends inside them.
int mqtt_num_rem_len_bytes(const uint8_t* buf, size_t len);
int32_t mqtt_parse_rem_len(const uint8_t* buf, size_t len);
// Bytes of the whole packet (fixed header + remaining length); 0 when the
// buffer does not hold the whole fixed header yet.
int32_t mqtt_packet_total_len(const uint8_t* buf, size_t len);
// PUBLISH QoS 1/2: the id behind the topic; PUBLISH QoS 0 and types outside
// PUBACK..UNSUBACK: 0; otherwise the two bytes behind the fixed header.
int32_t mqtt_parse_msg_id(const uint8_t* buf, size_t len);
// PUBLISH: the topic (not terminated) and its length; other types: null and 0.
int32_t mqtt_parse_pub_topic_ptr(const uint8_t* buf, size_t len, const uint8_t** topic);
// Copies the topic and terminates it; -1 when it does not fit in size bytes.
int32_t mqtt_parse_pub_topic(const uint8_t* buf, size_t len, char* topic, size_t size);
// PUBLISH: the payload and its length; other types: null and 0.
int32_t mqtt_parse_pub_msg_ptr(const uint8_t* buf, size_t len, const uint8_t** msg);
// Copies the payload; -1 when it does not fit in size bytes.
int32_t mqtt_parse_publish_msg(const uint8_t* buf, size_t len, uint8_t* msg, size_t size);
