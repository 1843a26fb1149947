// The moto message bus: the cloud's media ("moto") servers talk to the device
// over extra MQTT topics. Messages of protocol 312 reach the module named by
// their msg.mode ("webrtc", "wg", ...); the device answers on the topic
// "/av/moto/<moto id>/d/<device id>". Modules plug in by name through
// MotoModuleRegist (or the instance's regist operation) without touching the
// dispatcher.
#pragma once

#include <cstdint>

struct cJSON;

#define MOTO_MODULE_MAX 2
#define MOTO_MODULE_NAME_MAX 15
#define MOTO_ID_MAX 16

// A module's handler gets the whole moto message (header and msg).
typedef int (*MotoModuleHandler)(cJSON* root);

struct MotoBus {
  int (*init)(void);
  int (*book_topic)(void);
  int (*publish)(const char* moto_id, uint32_t protocol, const char* text);
  int (*regist)(const char* name, MotoModuleHandler handler);
};

// The one instance; it (re)installs MotoMqttMessage as the moto
// message hook of protocol 312.
MotoBus* GetMotoInstance(void);

// 1 when the id may name a topic: 1-16 letters, digits, '-' or '_'. Anything
// else ('/', '+', '#' above all) would let the sender pick where the device's
// signalling goes.
int moto_id_valid(const char* moto_id);

// name shorter than 16 characters and a handler, else -2 ("param err"); a
// known name keeps a handler it has; -1 when both entries are taken.
int MotoModuleRegist(const char* name, MotoModuleHandler handler);
// Hands the message to the module its msg.mode names. 0 when one took it.
int MotoMqttMessage(cJSON* root);
// Subscribes "/av/d/<device id>". 0, -1 without identity, or the MQTT result.
int MotoMqttBookTopicForce(void);
// Frames the text with the protocol number and publishes it to the moto
// server's topic. -2 for a moto id that may not name a topic.
int MotoPublishMqttMsg(const char* moto_id, uint32_t protocol, const char* text);

// Tests: empties the module table and forgets the booked topic.
void moto_bus_reset(void);
