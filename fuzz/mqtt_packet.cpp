// MQTT packets from a broker: the receive side of the codec (fixed header,
// remaining length, message id, PUBLISH topic and payload). Every returned
// pointer and length is checked to lie inside the packet.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "orvi_middleware/mqtt/libemqtt.h"

namespace {
void Inside(const uint8_t* buf, size_t len, const uint8_t* part, int32_t part_len) {
  if (part == nullptr || part_len <= 0) return;
  if (part < buf || part + part_len > buf + len) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so a read past the packet is caught.
  std::vector<uint8_t> packet(data, data + size);
  const uint8_t* buf = packet.data();
  (void)mqtt_num_rem_len_bytes(buf, size);
  (void)mqtt_parse_rem_len(buf, size);
  int32_t total = mqtt_packet_total_len(buf, size);
  if (total < 0) return 0;
  (void)mqtt_parse_msg_id(buf, size);
  const uint8_t* topic = nullptr;
  Inside(buf, size, topic, mqtt_parse_pub_topic_ptr(buf, size, &topic));
  const uint8_t* message = nullptr;
  Inside(buf, size, message, mqtt_parse_pub_msg_ptr(buf, size, &message));
  char topic_text[128];
  (void)mqtt_parse_pub_topic(buf, size, topic_text, sizeof(topic_text));
  uint8_t payload[512];
  (void)mqtt_parse_publish_msg(buf, size, payload, sizeof(payload));
  return 0;
}
