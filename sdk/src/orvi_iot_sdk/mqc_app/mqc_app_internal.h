// What the application layer's files share: the session and the topic.
#pragma once

#include <cstdint>

struct MqttClient;
struct cJSON;

MqttClient* mqc_client(void);
const char* mqc_pub_topic(void);
// The serial number of each framed report: random 16-bit start, then +1.
uint32_t mqc_next_serial(void);
// The broker password of both MQTT links: digest bytes 4 to 11 of
// MD5(secret key), as 16 lower-case hex digits.
void mqc_calc_passwd(const char* key, char out[17]);
// The common path of framed reports; no connection check.
int __mqc_prot_data_rept(uint32_t protocol, uint32_t serial, const char* data, uint8_t qos, uint32_t timeout_s,
                         void (*cb)(int, void*), void* arg, const char* topic);

// A received frame unwrapped and its envelope checked ("protocol" and "t"
// numbers, "data" present): 0 with the text (Free) and the tree
// (cJSON_Delete); -1 when it was dropped, with its log line.
int mqc_unwrap_message(const uint8_t* data, uint32_t len, char** text, cJSON** root, uint32_t* protocol, uint32_t* t);
// The protocol handlers of this layer and the camera layer into the table
// (the link's start does it; the fuzz target without a session).
void mqc_app_register_handlers(void);
// A frame received on the device's topic, handled as the session thread does.
void mqc_app_handle_frame(uint8_t* data, uint32_t len);
// A QoS 1 send made by send(cb, cb_arg, ctx) and the wait for its
// acknowledgement (at most timeout_s, 0: 15 s): the acknowledgement's result,
// the send's code when it was refused, -1 when none came in time.
int mqc_pub_wait(int (*send)(void (*cb)(int, void*), void* cb_arg, void* ctx), void* ctx, uint32_t timeout_s);

