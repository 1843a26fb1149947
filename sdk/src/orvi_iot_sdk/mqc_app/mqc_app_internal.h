// What the application layer's files share: the session and the topic.
#pragma once

#include <cstdint>

struct MqttClient;

MqttClient* mqc_client(void);
const char* mqc_pub_topic(void);
// The serial number of each framed report: random 16-bit start, then +1.
uint32_t mqc_next_serial(void);
// The common path of framed reports; no connection check.
int __mqc_prot_data_rept(uint32_t protocol, uint32_t serial, const char* data, uint8_t qos, uint32_t timeout_s,
                         void (*cb)(int, void*), void* arg, const char* topic);
