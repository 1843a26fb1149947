// One MQTT client session (the cloud command link and the media link each
// run one): a thread of its own resolves the broker, connects over TCP or
// verified TLS, sends CONNECT, subscribes, keeps the link alive with PINGREQ,
// hands received PUBLISH payloads to a data callback and tracks the
// acknowledgements of the QoS 1 messages it publishes. QoS 2 is refused.
//
// The session thread alone closes the socket and frees its TLS state; the
// time-outs (timer threads) and mqtt_client_quit only shut the socket down,
// which ends the thread's read and lets it close.
#pragma once

#include <cstdint>

struct MqttClient;

struct MqttClientParams {
  const char* subcribe_topic;
  const char* client_id;
  const char* user_name;
  const char* passwd;
};

typedef void (*MqttDataCb)(uint8_t* data, uint32_t len);
typedef void (*MqttVoidCb)(void);
typedef void (*MqttDenyCb)(uint8_t deny_cnt);
// 0: back off; -1: wait a second and ask again; other values: go on.
typedef int (*MqttPermitCb)(void);
// 0 acknowledged; -926 no acknowledgement in time, or the connection was reset.
typedef void (*MqttPubCb)(int result, void* arg);

#define MQTT_CLIENT_RECV_BUF 512
#define MQTT_CLIENT_PACKET_MAX 16384
#define MQTT_CLIENT_QOS_SLOTS 8
#define MQTT_CLIENT_RESP_TIMEOUT_MS 42000
#define MQTT_CLIENT_PUB_TIMEOUT_S 15

#define MQTT_ERR_SOCKET (-701)
#define MQTT_ERR_SOCKOPT (-702)
#define MQTT_ERR_CONNECT (-703)
#define MQTT_ERR_NO_ACK (-926)

// tls_mode 1: TLS with the CA setting and the host name checked. keep_alive 0
// means 60 s. 0; -2 bad arguments; -3 out of memory (or the failing step).
int create_mqtt_hand(const char* const* hosts, uint32_t host_cnt, uint16_t port, uint32_t tls_mode,
                     const MqttClientParams* params, uint16_t keep_alive, MqttDataCb data_cb, MqttClient** out);
int mqtt_set_callbacks(MqttClient* c, MqttVoidCb conn, MqttVoidCb disconn, MqttDenyCb deny, MqttPermitCb permit,
                       MqttVoidCb before_conn);
int mqtt_client_start(MqttClient* c, const char* name);
// Stops the session: 0 once its thread has ended (then mqtt_client_release),
// -1 when it did not end in time; -2 null.
int mqtt_client_quit(MqttClient* c);
// Frees a session whose thread has ended. The last pieces go on the message
// module's and the timer's threads, after any of their callbacks that may
// still be queued.
void mqtt_client_release(MqttClient* c);

// QoS 0 or 1; timeout_s 0 means 15 s. 0 once the packet went out; -2 bad
// arguments or QoS above 1; -1 or the codec's code when the packet did not go
// out; -1 also when a completion is asked for and all 8 QoS 1 slots are taken
// (the packet is then not sent).
int mqtt_publish_async(MqttClient* c, const char* topic, uint8_t qos, const uint8_t* data, uint32_t len,
                       uint32_t timeout_s, MqttPubCb cb, void* arg);
void mq_disconnect(MqttClient* c);
int mqtt_get_conn_stat(MqttClient* c);
int mqtt_get_socket_fd(MqttClient* c);
int mqtt_set_auth(MqttClient* c, const char* user_name, const char* passwd);
int mqtt_book_additional_topic(MqttClient* c, const char* topic);
int mqtt_add_topic_without_subcribe(MqttClient* c, const char* topic);
// 1 when the session takes messages of the topic (its own or its second one,
// both subscribed at each connection).
int mqtt_client_has_topic(MqttClient* c, const char* topic);
int mqtt_book_wakeup_topic(MqttClient* c, const char* topic);

// The response time-out (CONNECT to CONNACK, PINGREQ to the next data);
// 42000 ms unless a test shortens it.
void mqtt_client_set_resp_timeout(MqttClient* c, uint32_t ms);
