// MQTT 3.1 packet codec: the exact bytes of every packet it builds, the
// variable-length remaining length, and the parsers on short or malformed input.
#include "orvi_middleware/mqtt/libemqtt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk_test_env.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Captures every buffer handed to the broker's send hook as its own packet, so each test can
// compare the exact bytes of the last packet built.
struct Sink {
  std::vector<Bytes> packets;
  int short_by = 0;   // report this many bytes fewer than were handed over
};

// Stores a copy of the bytes, then reports `count - short_by` as sent. With `short_by` set to 1,
// every send looks one byte short, which drives the library's failed-send paths.
int SinkSend(void* ctx, const void* buf, size_t count) {
  auto* sink = static_cast<Sink*>(ctx);
  auto* bytes = static_cast<const uint8_t*>(buf);
  sink->packets.emplace_back(bytes, bytes + count);
  return static_cast<int>(count) - sink->short_by;
}

// Each test starts from a broker with client id "dev1" whose send hook and socket context point at
// `sink_`; the hook is installed after `mqtt_init`.
class MqttCodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sdktest::EnsureBase();
    mqtt_init(&broker_, "dev1");
    broker_.socket_info = &sink_;
    broker_.send = SinkSend;
  }
  // Only valid after at least one successful send, because `back()` on an empty vector is
  // undefined.
  const Bytes& Last() { return sink_.packets.back(); }

  Sink sink_;
  MqttBroker broker_{};
};

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A null client id falls back to "emqtt" with clean session, seq 1 and keepalive 300. Over-long
// values are cut: client id to 50 characters, username to 40, password to 16.
TEST_F(MqttCodecTest, InitDefaultsAndFieldLimits) {
  MqttBroker b{};
  mqtt_init(&b, nullptr);
  EXPECT_STREQ("emqtt", b.clientid);
  EXPECT_EQ(1, b.clean_session);
  EXPECT_EQ(1, b.seq);
  EXPECT_EQ(300, b.alive);
  EXPECT_STREQ("", b.username);

  std::string long_id(60, 'i');
  mqtt_init(&b, long_id.c_str());
  EXPECT_EQ(std::string(50, 'i'), b.clientid);

  mqtt_init_auth(&b, std::string(45, 'u').c_str(), std::string(20, 'p').c_str());
  EXPECT_EQ(std::string(40, 'u'), b.username);
  EXPECT_EQ(std::string(16, 'p'), b.password);
  mqtt_init_auth(&b, "", nullptr);   // empty values leave the fields as they are
  EXPECT_EQ(std::string(40, 'u'), b.username);
  mqtt_set_alive(&b, 60);
  EXPECT_EQ(60, b.alive);
}

TEST_F(MqttCodecTest, ConnectPackets) {
  ASSERT_EQ(1, mqtt_connect(&broker_));
  // Remaining length 18 = 2+6 for "MQIsdp" + 1 version + 1 flags + 2 keepalive + 2+4 for "dev1".
  // Flags 0x02 is clean session, and keepalive 0x012C is 300.
  Bytes plain = Concat({{0x10, 18, 0x00, 0x06}, Text("MQIsdp"), {0x03, 0x02, 0x01, 0x2C, 0x00, 0x04}, Text("dev1")});
  EXPECT_EQ(plain, Last());

  mqtt_init_auth(&broker_, "user", "pw");
  mqtt_set_alive(&broker_, 60);
  ASSERT_EQ(1, mqtt_connect(&broker_));
  // Flags 0xC2 add the username (0x80) and password (0x40) bits. The remaining length grows by 2+4
  // for "user" and 2+2 for "pw".
  Bytes with_auth = Concat({{0x10, 18 + 6 + 4, 0x00, 0x06}, Text("MQIsdp"), {0x03, 0xC2, 0x00, 60, 0x00, 0x04},
                            Text("dev1"), {0x00, 0x04}, Text("user"), {0x00, 0x02}, Text("pw")});
  EXPECT_EQ(with_auth, Last());

  // A send reported one byte short makes connect return -ENXIO, while a null broker gives -EIO.
  sink_.short_by = 1;
  EXPECT_EQ(-ENXIO, mqtt_connect(&broker_));
  EXPECT_EQ(-EIO, mqtt_connect(nullptr));
}

TEST_F(MqttCodecTest, PublishPackets) {
  // The arguments after the length are retain, QoS and message id. At QoS 0 no id is written, so
  // the remaining length is 2+3 for the topic + 2 for the payload = 7.
  ASSERT_EQ(1, mqtt_pub_msg_with_qos(&broker_, "a/b", "hi", 2, 0, 0, 77));
  EXPECT_EQ(Concat({{0x30, 7, 0x00, 0x03}, Text("a/b"), Text("hi")}), Last());
  // 0x33 is PUBLISH 0x30 with QoS 1 (0x02) and retain (0x01). The id 0x1234 goes between topic and
  // payload, giving 9.
  ASSERT_EQ(1, mqtt_pub_msg_with_qos(&broker_, "a/b", "hi", 2, 1, 1, 0x1234));
  EXPECT_EQ(Concat({{0x33, 9, 0x00, 0x03}, Text("a/b"), {0x12, 0x34}, Text("hi")}), Last());
  // A null message with length 0 is accepted. QoS 2 sets 0x04, and only the id 0x0005 follows the
  // topic.
  ASSERT_EQ(1, mqtt_pub_msg_with_qos(&broker_, "a/b", nullptr, 0, 0, 2, 5));
  EXPECT_EQ(Concat({{0x34, 7, 0x00, 0x03}, Text("a/b"), {0x00, 0x05}}), Last());

  // Remaining length 200: two length bytes 0xC8 0x01.
  std::string payload(200 - 2 - 3, 'x');
  // The 195-byte payload gives remaining 2+3+195 = 200. The low seven bits 0x48 with the
  // continuation bit give 0xC8, then 200/128 = 1.
  ASSERT_EQ(1, mqtt_pub_msg_with_qos(&broker_, "a/b", payload.data(), payload.size(), 0, 0, 0));
  EXPECT_EQ(0xC8, Last()[1]);
  EXPECT_EQ(0x01, Last()[2]);

  // A null topic, a null message with a nonzero length, or QoS 3 each return -ENOENT. A short send
  // returns -EINTR.
  EXPECT_EQ(-ENOENT, mqtt_pub_msg_with_qos(&broker_, nullptr, "x", 1, 0, 0, 0));
  EXPECT_EQ(-ENOENT, mqtt_pub_msg_with_qos(&broker_, "t", nullptr, 1, 0, 0, 0));
  EXPECT_EQ(-ENOENT, mqtt_pub_msg_with_qos(&broker_, "t", "x", 1, 0, 3, 0));
  sink_.short_by = 1;
  EXPECT_EQ(-EINTR, mqtt_pub_msg_with_qos(&broker_, "t", "x", 1, 0, 0, 0));
}

TEST_F(MqttCodecTest, RemainingLengthUsesUpToFourBytes) {
  struct Case {
    size_t rem;
    int bytes;
  } cases[] = {{5, 1}, {127, 1}, {128, 2}, {16383, 2}, {16384, 3}, {2097151, 3}, {2097152, 4}};
  for (const auto& c : cases) {
    // Remaining = 2 for the topic length + 1 for "t" + payload, so the payload is `rem - 3`.
    std::string payload(c.rem - 2 - 1, 'p');   // topic "t"
    ASSERT_EQ(1, mqtt_pub_msg_with_qos(&broker_, "t", payload.data(), payload.size(), 0, 0, 0)) << c.rem;
    const Bytes& pkt = Last();
    EXPECT_EQ(c.bytes, mqtt_num_rem_len_bytes(pkt.data(), pkt.size())) << c.rem;
    EXPECT_EQ(static_cast<int32_t>(c.rem), mqtt_parse_rem_len(pkt.data(), pkt.size())) << c.rem;
    // Total = 1 header byte + length bytes + remaining, e.g. rem 128 gives 1+2+128 = 131.
    EXPECT_EQ(static_cast<int32_t>(pkt.size()), mqtt_packet_total_len(pkt.data(), pkt.size())) << c.rem;
    const uint8_t* msg = nullptr;
    EXPECT_EQ(static_cast<int32_t>(payload.size()), mqtt_parse_pub_msg_ptr(pkt.data(), pkt.size(), &msg));
    sink_.packets.clear();
  }
}

TEST_F(MqttCodecTest, SubscribeUnsubscribePingDisconnect) {
  uint16_t id = 0;
  // Ids come from the broker's sequence, which starts at 1. Remaining 8 = 2 id + 2+3 topic + 1
  // requested-QoS byte.
  ASSERT_EQ(1, mqtt_subscribe(&broker_, "a/b", &id));
  EXPECT_EQ(1, id);
  EXPECT_EQ(Concat({{0x82, 8, 0x00, 0x01, 0x00, 0x03}, Text("a/b"), {0x00}}), Last());

  const char* topics[] = {"x", "yz"};
  ASSERT_EQ(1, mqtt_multi_topics_subscribe(&broker_, 2, topics, &id));
  EXPECT_EQ(2, id);
  // Remaining 11 = 2 id + (2+1+1) for "x" + (2+2+1) for "yz".
  EXPECT_EQ(Concat({{0x82, 2 + 4 + 5, 0x00, 0x02, 0x00, 0x01}, Text("x"), {0x00, 0x00, 0x02}, Text("yz"), {0x00}}),
            Last());
  const char* bad[] = {"x", nullptr};
  // A null entry anywhere in the list fails the whole call and logs the error line.
  EXPECT_EQ(-1, mqtt_multi_topics_subscribe(&broker_, 2, bad, &id));
  EXPECT_TRUE(sdktest::LogHas(" mqtt_multi_topics_subscribe para is error\n"));

  ASSERT_EQ(1, mqtt_unsubscribe(&broker_, "a/b", &id));
  EXPECT_EQ(3, id);
  // UNSUBSCRIBE carries no QoS byte, so remaining is 2 id + 2+3 topic = 7. The id is 3, the third
  // allocated.
  EXPECT_EQ(Concat({{0xA2, 7, 0x00, 0x03, 0x00, 0x03}, Text("a/b")}), Last());

  ASSERT_EQ(1, mqtt_puback(&broker_, 0xBEEF));
  EXPECT_EQ((Bytes{0x40, 0x02, 0xBE, 0xEF}), Last());
  ASSERT_EQ(1, mqtt_ping(&broker_));
  EXPECT_EQ((Bytes{0xC0, 0x00}), Last());
  ASSERT_EQ(1, mqtt_disconnect(&broker_));
  EXPECT_EQ((Bytes{0xE0, 0x00}), Last());
  sink_.short_by = 1;
  // With the short send still active, ping returns -1, and so does a subscribe given no id
  // pointer.
  EXPECT_EQ(-1, mqtt_ping(&broker_));
  EXPECT_EQ(-1, mqtt_subscribe(&broker_, "a", nullptr));
}

// QoS 0 yields id 0 without consuming the sequence, which is why the next QoS 1 call still gets 1.
// After 65535 the counter wraps past 0 to 1.
TEST_F(MqttCodecTest, MessageIdsSkipZeroWhenTheyWrap) {
  uint16_t id = 9;
  ASSERT_EQ(0, mqtt_next_msg_id(&broker_, 0, &id));
  EXPECT_EQ(0, id);
  ASSERT_EQ(0, mqtt_next_msg_id(&broker_, 1, &id));
  EXPECT_EQ(1, id);
  ASSERT_EQ(0, mqtt_next_msg_id(&broker_, 2, &id));
  EXPECT_EQ(2, id);
  broker_.seq = 65535;
  mqtt_next_msg_id(&broker_, 1, &id);
  EXPECT_EQ(65535, id);
  mqtt_next_msg_id(&broker_, 1, &id);
  EXPECT_EQ(1, id);
  EXPECT_EQ(-1, mqtt_next_msg_id(nullptr, 1, &id));
}

TEST_F(MqttCodecTest, ParsesReceivedPublishWithLongTopic) {
  // Topic and message id end beyond the first 255 bytes of the packet.
  std::string topic(300, 't');
  ASSERT_EQ(1, mqtt_pub_msg_with_qos(&broker_, topic.c_str(), "payload", 7, 0, 1, 0xABCD));
  Bytes pkt = Last();
  EXPECT_EQ(0xABCD, mqtt_parse_msg_id(pkt.data(), pkt.size()));
  char topic_out[400];
  EXPECT_EQ(300, mqtt_parse_pub_topic(pkt.data(), pkt.size(), topic_out, sizeof(topic_out)));
  EXPECT_EQ(topic, topic_out);
  // A 300-byte buffer is refused for a 300-character topic, so the buffer must be larger than the
  // topic. Likewise a 6-byte buffer refuses the 7-byte payload.
  EXPECT_EQ(-1, mqtt_parse_pub_topic(pkt.data(), pkt.size(), topic_out, 300));
  uint8_t msg[16];
  ASSERT_EQ(7, mqtt_parse_publish_msg(pkt.data(), pkt.size(), msg, sizeof(msg)));
  EXPECT_EQ(0, memcmp(msg, "payload", 7));
  EXPECT_EQ(-1, mqtt_parse_publish_msg(pkt.data(), pkt.size(), msg, 6));

  ASSERT_EQ(1, mqtt_pub_msg_with_qos(&broker_, "a", "zz", 2, 0, 0, 0));
  pkt = Last();
  EXPECT_EQ(0, mqtt_parse_msg_id(pkt.data(), pkt.size()));
}

TEST_F(MqttCodecTest, ParsesOtherPacketTypes) {
  Bytes puback = {0x40, 0x02, 0x12, 0x34};
  EXPECT_EQ(0x1234, mqtt_parse_msg_id(puback.data(), puback.size()));
  // A non-null sentinel shows that the parser writes nullptr rather than leaving the pointer
  // untouched.
  const uint8_t* topic = reinterpret_cast<const uint8_t*>(1);
  EXPECT_EQ(0, mqtt_parse_pub_topic_ptr(puback.data(), puback.size(), &topic));
  EXPECT_EQ(nullptr, topic);
  const uint8_t* msg = reinterpret_cast<const uint8_t*>(1);
  EXPECT_EQ(0, mqtt_parse_pub_msg_ptr(puback.data(), puback.size(), &msg));
  EXPECT_EQ(nullptr, msg);
  Bytes connack = {0x20, 0x02, 0x00, 0x00};
  // CONNACK and PINGRESP yield 0, while SUBACK's id is read from bytes 2–3, giving 7.
  EXPECT_EQ(0, mqtt_parse_msg_id(connack.data(), connack.size()));
  Bytes suback = {0x90, 0x03, 0x00, 0x07, 0x00};
  EXPECT_EQ(7, mqtt_parse_msg_id(suback.data(), suback.size()));
  Bytes pingresp = {0xD0, 0x00};
  EXPECT_EQ(0, mqtt_parse_msg_id(pingresp.data(), pingresp.size()));
}

TEST_F(MqttCodecTest, ShortOrMalformedPacketsAreRefused) {
  struct Case {
    const char* what;
    Bytes pkt;
    // `msg_id` is the expected result from `mqtt_parse_msg_id` for each malformed case.
    int32_t msg_id;   // a QoS 0 PUBLISH has id 0 without reading its body
  } cases[] = {
      {"remaining length beyond the buffer", {0x30, 0x05, 0x00, 0x01, 'a'}, -1},
      {"five length bytes", {0x30, 0x80, 0x80, 0x80, 0x80, 0x01, 0x00}, -1},
      {"no topic length", {0x30, 0x01, 0x00}, 0},
      {"topic beyond the packet", {0x30, 0x04, 0x00, 0x09, 'a', 'b'}, 0},
      {"qos 1 topic beyond the packet", {0x32, 0x04, 0x00, 0x09, 'a', 'b'}, -1},
      {"qos 1 without message id", {0x32, 0x03, 0x00, 0x01, 'a'}, -1},
      {"qos 1 with half an id", {0x32, 0x04, 0x00, 0x01, 'a', 0x00}, -1},
      {"puback without id", {0x40, 0x01, 0x00}, -1},
      {"length byte missing", {0x30}, -1},
  };
  for (const auto& c : cases) {
    // An exact-size heap copy lets the sanitizer build catch any read beyond it.
    std::vector<uint8_t> exact(c.pkt);
    const uint8_t* topic = nullptr;
    const uint8_t* msg = nullptr;
    uint8_t out[64];
    char text[64];
    // Only PUBLISH packets go through the topic and payload parsers, and each must refuse with -1
    // and leave both pointers null.
    bool is_publish = (c.pkt[0] & 0xF0) == MQTT_MSG_PUBLISH;
    EXPECT_EQ(c.msg_id, mqtt_parse_msg_id(exact.data(), exact.size())) << c.what;
    if (is_publish) {
      EXPECT_EQ(-1, mqtt_parse_pub_topic_ptr(exact.data(), exact.size(), &topic)) << c.what;
      EXPECT_EQ(-1, mqtt_parse_pub_msg_ptr(exact.data(), exact.size(), &msg)) << c.what;
      EXPECT_EQ(-1, mqtt_parse_publish_msg(exact.data(), exact.size(), out, sizeof(out))) << c.what;
      EXPECT_EQ(-1, mqtt_parse_pub_topic(exact.data(), exact.size(), text, sizeof(text))) << c.what;
      EXPECT_EQ(nullptr, topic);
      EXPECT_EQ(nullptr, msg);
    }
  }
  Bytes partial = {0x30, 0x80};
  // A continuation bit with no following byte yields 0, meaning more data is needed rather than an
  // error.
  EXPECT_EQ(0, mqtt_num_rem_len_bytes(partial.data(), partial.size()));
  EXPECT_EQ(0, mqtt_packet_total_len(partial.data(), partial.size()));
  Bytes endless = {0x30, 0x80, 0x80, 0x80, 0x80, 0x80};
  // Five bytes that all carry the continuation bit exceed the four-byte limit and give -1, as does
  // a null buffer.
  EXPECT_EQ(-1, mqtt_num_rem_len_bytes(endless.data(), endless.size()));
  EXPECT_EQ(-1, mqtt_parse_rem_len(endless.data(), endless.size()));
  EXPECT_EQ(-1, mqtt_num_rem_len_bytes(nullptr, 4));
}

}  // namespace
