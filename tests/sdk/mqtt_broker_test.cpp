// The MQTT codec against a real broker: mosquitto on 127.0.0.1 with a config
// file of its own in a temporary directory, one anonymous listener and one
// that asks for a user name and password.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "orvi_middleware/mqtt/libemqtt.h"
#include "sdk_test_env.h"
#include "sdk_test_servers.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

const char kMosquitto[] = "/usr/sbin/mosquitto";
const char kMosquittoPasswd[] = "/usr/bin/mosquitto_passwd";
const char kUser[] = "panel";
const char kPassword[] = "door-secret";

using sdktest::ConnectTcp;
using sdktest::FreePort;

// The broker for one test; stopped, and its folder removed, when destroyed.
class Broker {
 public:
  // Ports are chosen first because the config file names both of them. mosquitto_passwd with -b
  // and -c creates a new password file from the command-line user and password.
  bool Start() {
    if (dir_.path.empty()) return false;
    open_port_ = FreePort();
    auth_port_ = FreePort();
    std::string passwd = dir_.path + "passwd";
    if (sdktest::RunTool({kMosquittoPasswd, "-b", "-c", passwd, kUser, kPassword}, dir_.path + "passwd.log") != 0) {
      return false;
    }

    // The config names the current user so that mosquitto, which switches to the user named here,
    // runs as the account that owns the temporary folder; "root" is used only when the lookup
    // fails.
    struct passwd* me = getpwuid(geteuid());
    std::ofstream conf(dir_.path + "mosquitto.conf");
    // per_listener_settings makes allow_anonymous and password_file apply to each listener
    // separately, so one port accepts anyone and the other needs the password file's credentials.
    conf << "per_listener_settings true\n"
         << "user " << (me != nullptr ? me->pw_name : "root") << "\n"
         << "persistence false\n"
         << "listener " << open_port_ << " 127.0.0.1\n"
         << "allow_anonymous true\n"
         << "listener " << auth_port_ << " 127.0.0.1\n"
         << "allow_anonymous false\n"
         << "password_file " << passwd << "\n";
    conf.close();
    if (!process_.Start({kMosquitto, "-c", dir_.path + "mosquitto.conf"}, dir_.path + "mosquitto.log", false, false)) {
      return false;
    }
    // Start succeeds only once both listeners accept connections, so no test connects before the
    // broker is ready.
    return sdktest::WaitAccepting(open_port_, &process_) && sdktest::WaitAccepting(auth_port_, &process_);
  }

  uint16_t open_port() const { return open_port_; }
  uint16_t auth_port() const { return auth_port_; }

 private:
  sdktest::TempDir dir_{"sdkmqtt"};
  sdktest::ChildProcess process_;   // after dir_: stopped before the folder goes
  uint16_t open_port_ = 0;
  uint16_t auth_port_ = 0;
};

// Plain socket glue for the codec: the send callback and a packet reader.
struct Conn {
  int fd = -1;
  // Level override. -1 leaves the CONNECT packet as the codec built it.
  int level_override = -1;   // rewrites the protocol level of CONNECT when set
};

// The outgoing bytes are copied because the codec's buffer is const and the CONNECT may be
// rewritten. The loop repeats short sends until everything is gone; on a failed send it returns
// the count already sent. MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
int ConnSend(void* ctx, const void* buf, size_t count) {
  auto* conn = static_cast<Conn*>(ctx);
  Bytes copy(static_cast<const uint8_t*>(buf), static_cast<const uint8_t*>(buf) + count);
  if (conn->level_override >= 0 && (copy[0] & 0xF0) == MQTT_MSG_CONNECT) {
    // 2 skips the type byte and a one-byte remaining length, and 8 skips the protocol-name field,
    // putting the override on the protocol-level byte.
    copy[2 + 8] = static_cast<uint8_t>(conn->level_override);
  }
  size_t done = 0;
  while (done < count) {
    ssize_t n = send(conn->fd, copy.data() + done, count - done, MSG_NOSIGNAL);
    if (n <= 0) return static_cast<int>(done);
    done += static_cast<size_t>(n);
  }
  return static_cast<int>(done);
}

class Client {
 public:
  bool Open(uint16_t port, const char* id) {
    conn_.fd = ConnectTcp(port);
    if (conn_.fd < 0) return false;
    // mqtt_init comes first, then the socket context and send hook are set, so every later codec
    // call writes through ConnSend on this connection.
    mqtt_init(&broker_, id);
    broker_.socket_info = &conn_;
    broker_.send = ConnSend;
    return true;
  }
  ~Client() {
    if (conn_.fd >= 0) close(conn_.fd);
  }

  // One whole packet, or an empty vector on time-out or close.
  Bytes Read(int timeout_ms = 5000) {
    Bytes pkt;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      // Until the codec can compute the packet's full length, the loop asks for just one more
      // byte; a negative length means the header cannot be parsed.
      int32_t total = pkt.size() >= 2 ? mqtt_packet_total_len(pkt.data(), pkt.size()) : 0;
      if (total < 0) return {};
      size_t want = total > 0 ? static_cast<size_t>(total) : pkt.size() + 1;
      if (total > 0 && pkt.size() == want) return pkt;
      // Each wait gets only what is left of the single deadline, so a packet that arrives in many
      // pieces cannot stretch the time-out.
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      pollfd pfd{conn_.fd, POLLIN, 0};
      if (left <= 0 || poll(&pfd, 1, left) <= 0) return {};
      size_t at = pkt.size();
      // The buffer grows to the wanted size for recv, then shrinks to what actually arrived.
      pkt.resize(want);
      ssize_t n = recv(conn_.fd, pkt.data() + at, want - at, 0);
      if (n <= 0) return {};
      pkt.resize(at + static_cast<size_t>(n));
    }
  }

  // The CONNACK return code, or -1 when none came.
  int Connect() {
    if (mqtt_connect(&broker_) != 1) return -1;
    Bytes ack = Read();
    // A CONNACK is exactly 4 bytes: the type byte, remaining length 2, a flags byte, then the
    // return code at index 3.
    if (ack.size() != 4 || ack[0] != MQTT_MSG_CONNACK || ack[1] != 2) return -1;
    return ack[3];
  }

  MqttBroker broker_{};
  Conn conn_;
};

class MqttBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sdktest::EnsureBase();
    if (access(kMosquitto, X_OK) != 0 || access(kMosquittoPasswd, X_OK) != 0) {
      GTEST_SKIP() << "mosquitto is not installed";
    }
    ASSERT_TRUE(broker_.Start());
  }
  Broker broker_;
};

TEST_F(MqttBrokerTest, ConnectIsAcceptedOrRefused) {
  struct Case {
    const char* what;
    bool auth_listener;
    const char* user;
    const char* password;
    int level;   // -1: the codec's own level 3
    int code;
  } cases[] = {
      {"anonymous, open listener", false, nullptr, nullptr, -1, 0},
      {"credentials, closed listener", true, kUser, kPassword, -1, 0},
      {"anonymous, closed listener", true, nullptr, nullptr, -1, 5},
      {"wrong password", true, kUser, "wrong", -1, 5},
      {"unknown protocol level", false, nullptr, nullptr, 2, 1},
  };
  for (const auto& c : cases) {
    // Each case opens its own connection and closes it when the client goes out of scope.
    Client client;
    ASSERT_TRUE(client.Open(c.auth_listener ? broker_.auth_port() : broker_.open_port(), "door-1")) << c.what;
    // Null user and password give an anonymous CONNECT.
    mqtt_init_auth(&client.broker_, c.user, c.password);
    client.conn_.level_override = c.level;
    EXPECT_EQ(c.code, client.Connect()) << c.what;
  }
}

TEST_F(MqttBrokerTest, PingIsAnswered) {
  Client client;
  ASSERT_TRUE(client.Open(broker_.open_port(), "pinger"));
  ASSERT_EQ(0, client.Connect());
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(1, mqtt_ping(&client.broker_));
    // 0xD0 0x00 is a PINGRESP with an empty remaining length.
    EXPECT_EQ((Bytes{0xD0, 0x00}), client.Read());
  }
  EXPECT_EQ(1, mqtt_disconnect(&client.broker_));
  EXPECT_TRUE(client.Read(3000).empty());   // the broker closes the connection
}

// Publishes to a topic the client is subscribed to and reads its own message
// back: the codec builds it, the broker parses it, sends it back, and the codec
// parses the broker's packet.
TEST_F(MqttBrokerTest, PublishRoundTripsEverySizeAtQos0And1) {
  Client client;
  ASSERT_TRUE(client.Open(broker_.open_port(), "roundtrip"));
  ASSERT_EQ(0, client.Connect());
  const std::string topic = "door/sdk/" + std::string(280, 't');   // fields beyond byte 255
  uint16_t sub_id = 0;
  ASSERT_EQ(1, mqtt_subscribe(&client.broker_, topic.c_str(), &sub_id));
  Bytes suback = client.Read();
  // SUBACK of 5 bytes: type, remaining length 3, the two-byte message id and one granted QoS.
  ASSERT_EQ(5u, suback.size());
  EXPECT_EQ(MQTT_MSG_SUBACK, suback[0]);
  EXPECT_EQ(sub_id, mqtt_parse_msg_id(suback.data(), suback.size()));
  EXPECT_EQ(0x00, suback[4]);   // granted QoS 0

  const size_t sizes[] = {0, 127, 128, 16383, 16384, 70000};
  for (int qos = 0; qos <= 1; ++qos) {
    for (size_t size : sizes) {
      Bytes payload(size);
      // Bytes depend on index, size and QoS, so a payload echoed from an earlier round cannot
      // match this one.
      for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 7 + size + qos);
      uint16_t msg_id = 0;
      // The message id is taken for the requested QoS; at QoS 0 the value does not matter, since
      // no PUBACK is awaited.
      mqtt_next_msg_id(&client.broker_, static_cast<uint8_t>(qos), &msg_id);
      ASSERT_EQ(1, mqtt_pub_msg_with_qos(&client.broker_, topic.c_str(), payload.data(), payload.size(), 0,
                                         static_cast<uint8_t>(qos), msg_id));
      // At QoS 0 no PUBACK comes, so only the echo is awaited; at QoS 1 the PUBACK and the echo
      // may arrive in either order, and the loop takes both.
      bool acked = qos == 0;
      bool echoed = false;
      while (!acked || !echoed) {
        Bytes pkt = client.Read();
        ASSERT_FALSE(pkt.empty()) << "size " << size << " qos " << qos;
        if (pkt[0] == MQTT_MSG_PUBACK) {
          EXPECT_EQ(msg_id, mqtt_parse_msg_id(pkt.data(), pkt.size()));
          acked = true;
          continue;
        }
        ASSERT_EQ(MQTT_MSG_PUBLISH, MQTTParseMessageType(pkt.data()));
        EXPECT_EQ(0, MQTTParseMessageQos(pkt.data()));
        char got_topic[512];
        ASSERT_EQ(static_cast<int32_t>(topic.size()),
                  mqtt_parse_pub_topic(pkt.data(), pkt.size(), got_topic, sizeof(got_topic)));
        EXPECT_EQ(topic, got_topic);
        // The receive buffer has one spare byte beyond the payload, and is cut back to the payload
        // size before comparison.
        Bytes got(size + 1);
        ASSERT_EQ(static_cast<int32_t>(size), mqtt_parse_publish_msg(pkt.data(), pkt.size(), got.data(), got.size()))
            << "size " << size;
        got.resize(size);
        EXPECT_EQ(payload, got) << "size " << size << " qos " << qos;
        echoed = true;
      }
    }
  }
}

TEST_F(MqttBrokerTest, MultiTopicSubscribeAndUnsubscribe) {
  Client client;
  ASSERT_TRUE(client.Open(broker_.open_port(), "multi"));
  ASSERT_EQ(0, client.Connect());
  const char* topics[] = {"door/a", "door/b", "door/c"};
  uint16_t id = 0;
  ASSERT_EQ(1, mqtt_multi_topics_subscribe(&client.broker_, 3, topics, &id));
  Bytes suback = client.Read();
  // Remaining length 5 is the two-byte message id plus one granted QoS 0 for each of the three
  // topics.
  ASSERT_EQ((Bytes{MQTT_MSG_SUBACK, 5, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xFF), 0, 0, 0}),
            suback);
  for (const char* topic : topics) {
    // Each message carries its own topic name as payload, so the topic parsed from the echo shows
    // which subscription delivered it.
    ASSERT_EQ(1, mqtt_pub_msg_with_qos(&client.broker_, topic, topic, strlen(topic), 0, 0, 0));
    Bytes pkt = client.Read();
    char got[32];
    ASSERT_EQ(static_cast<int32_t>(strlen(topic)), mqtt_parse_pub_topic(pkt.data(), pkt.size(), got, sizeof(got)));
    EXPECT_STREQ(topic, got);
  }

  // Only door/b is dropped; the UNSUBACK must echo the id the codec wrote into id.
  ASSERT_EQ(1, mqtt_unsubscribe(&client.broker_, "door/b", &id));
  Bytes unsuback = client.Read();
  EXPECT_EQ(MQTT_MSG_UNSUBACK, unsuback[0]);
  EXPECT_EQ(id, mqtt_parse_msg_id(unsuback.data(), unsuback.size()));
  // Nothing comes back for door/b: the ping's answer is the next packet.
  ASSERT_EQ(1, mqtt_pub_msg_with_qos(&client.broker_, "door/b", "x", 1, 0, 0, 0));
  ASSERT_EQ(1, mqtt_ping(&client.broker_));
  EXPECT_EQ((Bytes{0xD0, 0x00}), client.Read());
}

}  // namespace
