// MQTT 3.1 packets: one builder per packet type, sent whole, and in-place
// parsers that read every field with explicit byte order and bounds.
#include "orvi_middleware/mqtt/libemqtt.h"

#include <cerrno>
#include <cstring>

#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_base/log/uni_log.h"

namespace {

// Written unchanged at the start of every CONNECT variable header: a two-byte big-endian length of
// 6, then six name bytes.
const uint8_t kProtocolName[] = {0x00, 0x06, 'M', 'Q', 'I', 's', 'd', 'p'};
const uint8_t kProtocolLevel = 3;

enum {
  CONNECT_USER = 0x80,
  CONNECT_PASSWORD = 0x40,
  CONNECT_CLEAN_SESSION = 0x02,
};

// A packet under construction: fixed header, then the body appended in order.
struct Packet {
  // size is fixed by packet_begin and used grows with each put_* call. The put_* helpers check no
  // bounds, so the body written must match the remaining length given to packet_begin.
  uint8_t* data;
  size_t size;
  size_t used;
};

// Counts the base-128 bytes of the remaining length: 127 needs 1, 128 needs 2 and 16384 needs 3.
size_t rem_len_bytes(size_t rem) {
  size_t n = 1;
  while (rem > 127) {
    rem >>= 7;
    ++n;
  }
  return n;
}

// Allocates the whole packet and writes its fixed header; false when the
// remaining length cannot be encoded or memory runs out.
bool packet_begin(Packet* p, uint8_t header, size_t rem, int* why) {
  p->data = nullptr;
  // *why becomes -1 for a length that cannot be encoded and -ESRCH when allocation fails.
  if (rem > MQTT_MAX_REMAINING_LEN) {
    *why = -1;
    return false;
  }
  p->size = 1 + rem_len_bytes(rem) + rem;
  p->data = static_cast<uint8_t*>(Malloc(p->size));
  if (p->data == nullptr) {
    *why = -ESRCH;
    return false;
  }
  p->data[0] = header;
  p->used = 1;
  // Seven bits go in each byte, low bits first, with the high bit set while more follow. 321 is
  // written 0xC1 0x02, and the packet takes 1 + 2 + 321 = 324 bytes.
  do {
    uint8_t byte = rem & 0x7F;
    rem >>= 7;
    if (rem > 0) byte |= 0x80;
    p->data[p->used++] = byte;
  } while (rem > 0);
  return true;
}

void put_u8(Packet* p, uint8_t v) { p->data[p->used++] = v; }

void put_u16(Packet* p, uint16_t v) {
  p->data[p->used++] = static_cast<uint8_t>(v >> 8);
  p->data[p->used++] = static_cast<uint8_t>(v & 0xFF);
}

void put_bytes(Packet* p, const void* bytes, size_t n) {
  if (n != 0) memcpy(p->data + p->used, bytes, n);
  p->used += n;
}

void put_string(Packet* p, const char* text, size_t n) {
  put_u16(p, static_cast<uint16_t>(n));
  put_bytes(p, text, n);
}

// 1 when the callback took every byte, else 0; frees the packet.
int packet_send(MqttBroker* broker, Packet* p) {
  // The send callback gets the whole packet in one call. A short or negative count is a failure,
  // and the buffer is freed either way.
  int sent = broker->send(broker->socket_info, p->data, p->size);
  bool whole = sent >= 0 && static_cast<size_t>(sent) == p->size;
  Free(p->data);
  p->data = nullptr;
  return whole ? 1 : 0;
}

uint16_t take_msg_id(MqttBroker* broker) {
  // Message ids run from 1 to 0xFFFF and skip 0 on wrap: at seq 0xFFFF the id 0xFFFF is returned
  // and seq becomes 1.
  if (broker->seq == 0) broker->seq = 1;
  uint16_t id = broker->seq++;
  if (broker->seq == 0) broker->seq = 1;   // 0 is not a valid message id
  return id;
}

bool valid_broker(const MqttBroker* broker) { return broker != nullptr && broker->send != nullptr; }

// Copies at most max bytes and always terminates, so dst must hold max + 1 bytes.
void copy_field(char* dst, const char* src, size_t max) {
  size_t n = strnlen(src, max);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// Header fields of a received packet, checked against the bytes there.
struct Received {
  uint8_t type;
  uint8_t qos;
  size_t body;    // offset of the variable header
  size_t total;   // bytes of the whole packet
};

// Fails when the length bytes are incomplete or malformed, or when len holds fewer bytes than the
// packet claims; bytes past total are ignored. A first byte followed by a length byte of 5 gives
// body 2 and total 7.
bool read_header(const uint8_t* buf, size_t len, Received* r) {
  if (buf == nullptr) return false;
  int n = mqtt_num_rem_len_bytes(buf, len);
  if (n <= 0) return false;
  int32_t rem = mqtt_parse_rem_len(buf, len);
  if (rem < 0) return false;
  r->type = MQTTParseMessageType(buf);
  r->qos = MQTTParseMessageQos(buf);
  r->body = 1 + static_cast<size_t>(n);
  r->total = r->body + static_cast<size_t>(rem);
  if (len < r->total) {
    PR_ERR("mqtt packet short: %zu of %zu bytes", len, r->total);
    return false;
  }
  return true;
}

// Topic and payload bounds of a received PUBLISH; false when malformed.
bool publish_parts(const uint8_t* buf, const Received& r, size_t* topic_at, size_t* topic_len, size_t* payload_at) {
  if (r.body + 2 > r.total) {
    PR_ERR("mqtt publish without topic length");
    return false;
  }
  *topic_len = (static_cast<size_t>(buf[r.body]) << 8) | buf[r.body + 1];
  *topic_at = r.body + 2;
  *payload_at = *topic_at + *topic_len + (r.qos > 0 ? 2 : 0);
  // At QoS 1 and 2 the message id lies between the topic and the payload. With body 2, a 5-byte
  // topic and QoS 1, the topic starts at 4 and the payload at 11. Bounding the payload offset also
  // bounds the topic and the id.
  if (*payload_at > r.total) {
    PR_ERR("mqtt publish topic of %zu bytes beyond the packet", *topic_len);
    return false;
  }
  return true;
}

}  // namespace

// Clears all three fields; a null clientid gives "emqtt". The broker then starts with a clean
// session, message id 1 and the default keep-alive.
void mqtt_init(MqttBroker* broker, const char* clientid) {
  if (broker == nullptr) return;
  memset(broker->clientid, 0, sizeof(broker->clientid));
  memset(broker->username, 0, sizeof(broker->username));
  memset(broker->password, 0, sizeof(broker->password));
  copy_field(broker->clientid, clientid != nullptr ? clientid : "emqtt", MQTT_CLIENT_ID_MAX);
  broker->clean_session = 1;
  broker->seq = 1;
  broker->alive = MQTT_KEEP_ALIVE_DEFAULT;
}

void mqtt_init_auth(MqttBroker* broker, const char* username, const char* password) {
  if (broker == nullptr) return;
  // An empty or null value leaves its field as it was, which is blank after mqtt_init.
  if (username != nullptr && username[0] != '\0') copy_field(broker->username, username, MQTT_USER_NAME_MAX);
  if (password != nullptr && password[0] != '\0') copy_field(broker->password, password, MQTT_PASSWORD_MAX);
}

void mqtt_set_alive(MqttBroker* broker, uint16_t alive) {
  if (broker != nullptr) broker->alive = alive;
}

int mqtt_connect(MqttBroker* broker) {
  if (!valid_broker(broker)) return -EIO;
  size_t id_len = strlen(broker->clientid);
  size_t user_len = strlen(broker->username);
  size_t pass_len = strlen(broker->password);
  uint8_t flags = 0;
  if (broker->clean_session) flags |= CONNECT_CLEAN_SESSION;
  // An empty user name or password is left out of the packet, and its flag bit stays clear.
  if (user_len != 0) flags |= CONNECT_USER;
  if (pass_len != 0) flags |= CONNECT_PASSWORD;

  // The remaining length counts the protocol name, the level byte, the flags byte, the keep-alive
  // (2), the client id length (2) and the id. A user name and a password add their own length
  // prefixes.
  size_t rem = sizeof(kProtocolName) + 1 + 1 + 2 + 2 + id_len;
  if (user_len != 0) rem += 2 + user_len;
  if (pass_len != 0) rem += 2 + pass_len;
  Packet p;
  int why = 0;
  if (!packet_begin(&p, MQTT_MSG_CONNECT, rem, &why)) return -EIO;
  put_bytes(&p, kProtocolName, sizeof(kProtocolName));
  put_u8(&p, kProtocolLevel);
  put_u8(&p, flags);
  put_u16(&p, broker->alive);
  put_string(&p, broker->clientid, id_len);
  if (user_len != 0) put_string(&p, broker->username, user_len);
  if (pass_len != 0) put_string(&p, broker->password, pass_len);
  // Returns 1 on success. -EIO covers a missing send callback and a packet that cannot be built;
  // -ENXIO means a short send.
  return packet_send(broker, &p) ? 1 : -ENXIO;
}

int mqtt_pub_msg_with_qos(MqttBroker* broker, const char* topic, const void* msg, size_t msglen, uint8_t retain,
                          uint8_t qos, uint16_t msgid) {
  // A topic longer than 0xFFFF bytes cannot carry its 16-bit length, so it is refused, as is a qos
  // above 2.
  if (!valid_broker(broker) || topic == nullptr || (msg == nullptr && msglen != 0) || qos > 2) return -ENOENT;
  size_t topic_len = strlen(topic);
  if (topic_len > 0xFFFF) return -ENOENT;
  size_t rem = 2 + topic_len + (qos > 0 ? 2 : 0) + msglen;
  // Retain is bit 0 of the first byte and QoS bits 1 and 2, so QoS 1 with retain adds 0x03.
  uint8_t header = static_cast<uint8_t>(MQTT_MSG_PUBLISH | (retain ? 0x01 : 0x00) | (qos << 1));
  Packet p;
  int why = 0;
  // Unlike mqtt_connect, this returns the builder's own code: -1 for a packet that is too large,
  // -ESRCH when memory runs out. A short send gives -EINTR.
  if (!packet_begin(&p, header, rem, &why)) return why;
  put_string(&p, topic, topic_len);
  // The id is the caller's, and mqtt_next_msg_id supplies one. It is written only at QoS 1 and 2.
  if (qos > 0) put_u16(&p, msgid);
  put_bytes(&p, msg, msglen);
  return packet_send(broker, &p) ? 1 : -EINTR;
}

int mqtt_next_msg_id(MqttBroker* broker, uint8_t qos, uint16_t* id) {
  if (broker == nullptr || id == nullptr) return -1;
  *id = (qos == 1 || qos == 2) ? take_msg_id(broker) : 0;
  return 0;
}

int mqtt_puback(MqttBroker* broker, uint16_t msgid) {
  if (!valid_broker(broker)) return -1;
  Packet p;
  int why = 0;
  if (!packet_begin(&p, MQTT_MSG_PUBACK, 2, &why)) return -1;
  put_u16(&p, msgid);
  return packet_send(broker, &p) ? 1 : -1;
}

int mqtt_multi_topics_subscribe(MqttBroker* broker, int count, const char* const* topics, uint16_t* msgid) {
  bool valid = valid_broker(broker) && count > 0 && topics != nullptr;
  // Every topic is checked before anything is sized or sent, so one bad entry fails the whole
  // call.
  for (int i = 0; valid && i < count; ++i) valid = topics[i] != nullptr && strlen(topics[i]) <= 0xFFFF;
  if (!valid) {
    PR_ERR(" %s para is error\n", "mqtt_multi_topics_subscribe");
    return -1;
  }
  size_t rem = 2;
  // The body is a 2-byte message id, then for each topic a 2-byte length, the name and one QoS
  // byte.
  for (int i = 0; i < count; ++i) rem += 2 + strlen(topics[i]) + 1;
  // The id is drawn before the packet is built, so a failed build still uses it up.
  uint16_t id = take_msg_id(broker);
  Packet p;
  int why = 0;
  // MQTT 3.1 requires the flag bits 0010 on SUBSCRIBE, as on UNSUBSCRIBE below.
  if (!packet_begin(&p, MQTT_MSG_SUBSCRIBE | 0x02, rem, &why)) return -1;
  put_u16(&p, id);
  for (int i = 0; i < count; ++i) {
    put_string(&p, topics[i], strlen(topics[i]));
    put_u8(&p, 0x00);   // requested QoS
  }
  // *msgid is set before the send, so it holds the id even when sending fails.
  if (msgid != nullptr) *msgid = id;
  return packet_send(broker, &p) ? 1 : -1;
}

int mqtt_subscribe(MqttBroker* broker, const char* topic, uint16_t* msgid) {
  if (!valid_broker(broker) || topic == nullptr) return -1;
  const char* topics[1] = {topic};
  return mqtt_multi_topics_subscribe(broker, 1, topics, msgid);
}

int mqtt_unsubscribe(MqttBroker* broker, const char* topic, uint16_t* msgid) {
  if (!valid_broker(broker) || topic == nullptr || strlen(topic) > 0xFFFF) return -1;
  size_t topic_len = strlen(topic);
  uint16_t id = take_msg_id(broker);
  Packet p;
  int why = 0;
  if (!packet_begin(&p, MQTT_MSG_UNSUBSCRIBE | 0x02, 2 + 2 + topic_len, &why)) return -1;
  put_u16(&p, id);
  put_string(&p, topic, topic_len);
  if (msgid != nullptr) *msgid = id;
  return packet_send(broker, &p) ? 1 : -1;
}

// PINGREQ and DISCONNECT are just the first byte and a zero length, two bytes in all.
static int send_empty(MqttBroker* broker, uint8_t header) {
  if (!valid_broker(broker)) return -1;
  Packet p;
  int why = 0;
  if (!packet_begin(&p, header, 0, &why)) return -1;
  return packet_send(broker, &p) ? 1 : -1;
}

int mqtt_ping(MqttBroker* broker) { return send_empty(broker, MQTT_MSG_PINGREQ); }

int mqtt_disconnect(MqttBroker* broker) { return send_empty(broker, MQTT_MSG_DISCONNECT); }

int mqtt_num_rem_len_bytes(const uint8_t* buf, size_t len) {
  if (buf == nullptr) return -1;
  // Length byte n sits at buf[n]. The result is 0, asking for more input, when that byte is not
  // there yet, and -1 when the fourth byte still has its continuation bit. For 0xC1 0x02 after the
  // first byte the answer is 2.
  for (int n = 1; n <= 4; ++n) {
    if (static_cast<size_t>(n) >= len) return 0;   // more bytes needed
    if ((buf[n] & 0x80) == 0) return n;
  }
  return -1;   // a fifth length byte does not exist
}

int32_t mqtt_parse_rem_len(const uint8_t* buf, size_t len) {
  int n = mqtt_num_rem_len_bytes(buf, len);
  if (n <= 0) return -1;
  int32_t value = 0;
  // Read from the last length byte to the first, since the first carries the lowest seven bits:
  // 0xC1 0x02 gives (2 << 7) | 0x41 = 321.
  for (int i = n; i >= 1; --i) value = (value << 7) | (buf[i] & 0x7F);
  return value;
}

int32_t mqtt_packet_total_len(const uint8_t* buf, size_t len) {
  int n = mqtt_num_rem_len_bytes(buf, len);
  // Passes 0 (incomplete) and -1 (malformed) through; otherwise adds the first byte, the length
  // bytes and the body, as in 1 + 2 + 321 = 324.
  if (n <= 0) return n;
  return 1 + n + mqtt_parse_rem_len(buf, len);
}

int32_t mqtt_parse_msg_id(const uint8_t* buf, size_t len) {
  Received r;
  if (!read_header(buf, len, &r)) return -1;
  // In a PUBLISH the id follows the topic and exists only at QoS 1 and 2; QoS 0 returns 0.
  if (r.type == MQTT_MSG_PUBLISH) {
    if (r.qos == 0) return 0;
    size_t topic_at = 0, topic_len = 0, payload_at = 0;
    if (!publish_parts(buf, r, &topic_at, &topic_len, &payload_at)) return -1;
    size_t at = topic_at + topic_len;
    return (static_cast<int32_t>(buf[at]) << 8) | buf[at + 1];
  }
  // Types in the range from PUBACK to UNSUBACK start their variable header with the id; types
  // outside it give 0.
  if (r.type < MQTT_MSG_PUBACK || r.type > MQTT_MSG_UNSUBACK) return 0;
  if (r.body + 2 > r.total) return -1;
  return (static_cast<int32_t>(buf[r.body]) << 8) | buf[r.body + 1];
}

int32_t mqtt_parse_pub_topic_ptr(const uint8_t* buf, size_t len, const uint8_t** topic) {
  if (topic != nullptr) *topic = nullptr;
  Received r;
  if (!read_header(buf, len, &r)) return -1;
  if (r.type != MQTT_MSG_PUBLISH) return 0;
  size_t topic_at = 0, topic_len = 0, payload_at = 0;
  if (!publish_parts(buf, r, &topic_at, &topic_len, &payload_at)) return -1;
  // The topic is not terminated. The return value is its length, or 0 for a packet that is not a
  // PUBLISH.
  if (topic != nullptr) *topic = buf + topic_at;
  return static_cast<int32_t>(topic_len);
}

int32_t mqtt_parse_pub_topic(const uint8_t* buf, size_t len, char* topic, size_t size) {
  const uint8_t* at = nullptr;
  int32_t n = mqtt_parse_pub_topic_ptr(buf, len, &at);
  // One byte is kept for the terminator, so a 5-byte topic needs a size of 6 or more.
  if (n < 0 || topic == nullptr || static_cast<size_t>(n) >= size) return -1;
  if (n > 0) memcpy(topic, at, static_cast<size_t>(n));
  topic[n] = '\0';
  return n;
}

int32_t mqtt_parse_pub_msg_ptr(const uint8_t* buf, size_t len, const uint8_t** msg) {
  if (msg != nullptr) *msg = nullptr;
  Received r;
  if (!read_header(buf, len, &r)) return -1;
  if (r.type != MQTT_MSG_PUBLISH) return 0;
  size_t topic_at = 0, topic_len = 0, payload_at = 0;
  if (!publish_parts(buf, r, &topic_at, &topic_len, &payload_at)) return -1;
  if (msg != nullptr) *msg = buf + payload_at;
  // The payload runs to the packet's end as given by its remaining length, not to len.
  return static_cast<int32_t>(r.total - payload_at);
}

int32_t mqtt_parse_publish_msg(const uint8_t* buf, size_t len, uint8_t* msg, size_t size) {
  const uint8_t* at = nullptr;
  int32_t n = mqtt_parse_pub_msg_ptr(buf, len, &at);
  // The payload is copied without a terminator and may fill size exactly. A packet that is not a
  // PUBLISH returns 0 and copies nothing.
  if (n < 0 || (n > 0 && (msg == nullptr || static_cast<size_t>(n) > size))) return -1;
  if (n > 0) memcpy(msg, at, static_cast<size_t>(n));
  return n;
}
