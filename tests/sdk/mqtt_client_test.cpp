// The MQTT client session against mosquitto, started by the test on
// 127.0.0.1: subscription and delivery on the whole topic only, keep-alive
// pings, QoS 1 acknowledgements, three missing acknowledgements in a row
// (broker stopped with SIGSTOP), a message refused unsent while every QoS 1
// slot is taken, a packet announcing more than 16384 bytes,
// QoS 2 refused, refused logins counted, and TLS with the CA and host name.
#include "orvi_middleware/mqtt/mqtt_client.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "WaitUntil.h"
#include "orvi_base/sys_serv/cmmod.h"
#include "orvi_iot_sdk/cloud/cloud_ca.h"
#include "orvi_middleware/tls/orvi_tls.h"
#include "sdk_test_env.h"
#include "sdk_test_mosquitto.h"
#include "sdk_test_servers.h"

namespace {

using sdktest::ChildProcess;
using sdktest::Counter;

const char kTopic[] = "smart/device/in/door1";
const char kUser[] = "door1";
const char kPassword[] = "0123456789abcdef";

// What the callbacks saw; SDK threads may still call them after a test, so
// the record is never freed.
struct Seen {
  Counter connected, disconnected, acked, nacked;
  Counter data;
  Counter denied;
  std::mutex mutex;
  std::vector<std::string> payloads;
  std::vector<uint8_t> deny_counts;
  void Clear() {
    connected.Reset();
    disconnected.Reset();
    acked.Reset();
    nacked.Reset();
    data.Reset();
    denied.Reset();
    std::lock_guard<std::mutex> lock(mutex);
    payloads.clear();
    deny_counts.clear();
  }
};
Seen& S() {
  static Seen* seen = new Seen;
  return *seen;
}

void OnData(uint8_t* data, uint32_t len) {
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    // The byte after the payload is zero during the call.
    S().payloads.emplace_back(reinterpret_cast<char*>(data), len);
    if (data[len] != 0) S().payloads.back() += "<not terminated>";
  }
  S().data.Add();
}
void OnIgnore(uint8_t*, uint32_t) {}
void OnConnected() { S().connected.Add(); }
void OnDisconnected() { S().disconnected.Add(); }
void OnDenied(uint8_t count) {
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().deny_counts.push_back(count);
  }
  S().denied.Add();
}
void OnPublished(int result, void*) {
  if (result == 0) S().acked.Add();
  else if (result == MQTT_ERR_NO_ACK) S().nacked.Add();
}

class MqttClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sdktest::EnsureBase();
    if (access("/usr/sbin/mosquitto", X_OK) != 0) GTEST_SKIP() << "mosquitto is not installed";
    ASSERT_EQ(0, cmmod_init());
    S().Clear();
    sdktest::ClearLog();
  }
  void TearDown() override {
    if (stopped_) broker_.Signal(SIGCONT);
    for (MqttClient* c : clients_) {
      EXPECT_EQ(0, mqtt_client_quit(c));
      mqtt_client_release(c);
    }
  }

  MqttClient* Start(uint16_t port, const char* topic, MqttDataCb cb, uint16_t keep_alive = 60, uint32_t tls = 0,
                    const char* host = "127.0.0.1", const char* user = "panel", const char* password = nullptr) {
    const char* hosts[] = {host};
    MqttClientParams params{topic, topic, user, password};
    MqttClient* c = nullptr;
    EXPECT_EQ(0, create_mqtt_hand(hosts, 1, port, tls, &params, keep_alive, cb, &c));
    if (c == nullptr) return nullptr;
    mqtt_set_callbacks(c, cb == OnData ? OnConnected : nullptr, cb == OnData ? OnDisconnected : nullptr, OnDenied,
                       nullptr, nullptr);
    EXPECT_EQ(0, mqtt_client_start(c, "mq_test"));
    clients_.push_back(c);
    return c;
  }

  // A second session that only publishes.
  MqttClient* Publisher(uint16_t port) {
    MqttClient* c = Start(port, "test/publisher/in", OnIgnore);
    EXPECT_TRUE(WaitOnline(c));
    return c;
  }

  static bool WaitOnline(MqttClient* c, int timeout_ms = 10000) {
    for (int i = 0; i < timeout_ms / 10; ++i) {
      if (mqtt_get_conn_stat(c) == 1) return true;
      usleep(10000);
    }
    return false;
  }

  static void Send(MqttClient* c, const std::string& topic, const std::string& text, uint8_t qos = 0) {
    EXPECT_EQ(0, mqtt_publish_async(c, topic.c_str(), qos, reinterpret_cast<const uint8_t*>(text.data()),
                                    static_cast<uint32_t>(text.size()), 0, nullptr, nullptr));
  }

  std::vector<std::string> Payloads() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().payloads;
  }

  sdktest::Mosquitto broker_{kUser, kPassword};
  bool stopped_ = false;
  std::vector<MqttClient*> clients_;
};

TEST_F(MqttClientTest, DeliversItsWholeTopicPingsAndGetsQos1Acknowledged) {
  ASSERT_TRUE(broker_.Start());
  MqttClient* door = Start(broker_.plain(), kTopic, OnData, 1);
  ASSERT_TRUE(S().connected.WaitAtLeast(1, 10000));
  MqttClient* peer = Publisher(broker_.plain());

  // Topics that only share a prefix with ours, then ours.
  Send(peer, std::string(kTopic) + "0", "longer topic");
  Send(peer, "smart/device/in/door", "shorter topic");
  Send(peer, kTopic, "{\"protocol\":22}", 1);
  Send(peer, kTopic, "second");
  ASSERT_TRUE(S().data.WaitAtLeast(2, 5000));
  EXPECT_EQ((std::vector<std::string>{"{\"protocol\":22}", "second"}), Payloads());

  // Keep-alive of 1 s: pings answered, the link stays up.
  ASSERT_TRUE(sdktest::WaitForLog("ping respond", 5000));
  sdktest::ClearLog();
  ASSERT_TRUE(sdktest::WaitForLog("ping respond", 5000));
  EXPECT_EQ(1, mqtt_get_conn_stat(door));

  const uint8_t text[] = "report";
  ASSERT_EQ(0, mqtt_publish_async(door, "smart/device/out/door1", 1, text, 6, 5, OnPublished, nullptr));
  ASSERT_TRUE(S().acked.WaitAtLeast(1, 5000));
  // QoS 2 is refused without sending; so are empty messages.
  EXPECT_EQ(-2, mqtt_publish_async(door, "smart/device/out/door1", 2, text, 6, 5, OnPublished, nullptr));
  EXPECT_EQ(-2, mqtt_publish_async(door, "smart/device/out/door1", 1, text, 0, 5, OnPublished, nullptr));
  EXPECT_EQ(0, S().disconnected.Get());
}

TEST_F(MqttClientTest, ThreeMissingAcknowledgementsInARowCloseTheLink) {
  ASSERT_TRUE(broker_.Start());
  MqttClient* door = Start(broker_.plain(), kTopic, OnData);
  ASSERT_TRUE(S().connected.WaitAtLeast(1, 10000));
  broker_.Signal(SIGSTOP);
  stopped_ = true;
  const uint8_t text[] = "unanswered";
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(0, S().disconnected.Get()) << i;
    ASSERT_EQ(0, mqtt_publish_async(door, "smart/device/out/door1", 1, text, 10, 1, OnPublished, nullptr));
    ASSERT_TRUE(S().nacked.WaitAtLeast(i, 5000)) << i;
  }
  ASSERT_TRUE(S().disconnected.WaitAtLeast(1, 5000));
  EXPECT_EQ(0, mqtt_get_conn_stat(door));
  broker_.Signal(SIGCONT);
  stopped_ = false;
  // The session comes back by itself after its back-off.
  ASSERT_TRUE(S().connected.WaitAtLeast(2, 20000));
  ASSERT_EQ(0, mqtt_publish_async(door, "smart/device/out/door1", 1, text, 10, 5, OnPublished, nullptr));
  EXPECT_TRUE(S().acked.WaitAtLeast(1, 5000));
}

// Each completion asked for is followed in one of 8 QoS 1 slots. With all 8
// taken (the stopped broker acknowledges nothing) a further message is
// refused and not sent, so the caller's failure is what happened; once the
// acknowledgements free the slots, messages go again. A listener sees what
// was sent, in order.
TEST_F(MqttClientTest, WithEveryQos1SlotTakenAMessageIsRefusedUnsent) {
  const char kOut[] = "smart/device/out/door1";
  ASSERT_TRUE(broker_.Start());
  MqttClient* door = Start(broker_.plain(), kTopic, OnIgnore);
  ASSERT_TRUE(WaitOnline(door, ScaledTestMs(10000)));
  Start(broker_.plain(), kOut, OnData);
  ASSERT_TRUE(S().connected.WaitAtLeast(1, ScaledTestMs(10000)));
  auto publish = [&](const std::string& text) {
    return mqtt_publish_async(door, kOut, 1, reinterpret_cast<const uint8_t*>(text.data()),
                              static_cast<uint32_t>(text.size()), 60, OnPublished, nullptr);
  };
  broker_.Signal(SIGSTOP);
  stopped_ = true;
  std::vector<std::string> sent;
  for (int i = 0; i < MQTT_CLIENT_QOS_SLOTS; ++i) {
    sent.push_back("held " + std::to_string(i));
    ASSERT_EQ(0, publish(sent.back())) << i;
  }
  EXPECT_EQ(-1, publish("refused"));
  EXPECT_TRUE(sdktest::LogHas("can't find  free mqmde"));
  broker_.Signal(SIGCONT);
  stopped_ = false;
  ASSERT_TRUE(S().acked.WaitAtLeast(MQTT_CLIENT_QOS_SLOTS, ScaledTestMs(10000)));
  sent.push_back("after");
  ASSERT_EQ(0, publish(sent.back()));
  ASSERT_TRUE(S().acked.WaitAtLeast(MQTT_CLIENT_QOS_SLOTS + 1, ScaledTestMs(10000)));
  ASSERT_TRUE(S().data.WaitAtLeast(static_cast<int>(sent.size()), ScaledTestMs(10000)));
  EXPECT_EQ(sent, Payloads());
  EXPECT_EQ(0, S().nacked.Get());
}

TEST_F(MqttClientTest, APacketAnnouncingMoreThan16384BytesClosesTheLink) {
  ASSERT_TRUE(broker_.Start());
  Start(broker_.plain(), kTopic, OnData);
  ASSERT_TRUE(S().connected.WaitAtLeast(1, 10000));
  MqttClient* peer = Publisher(broker_.plain());
  // Fixed header 1 + 2 length bytes, topic length 2 + topic: the payloads
  // below make packets of 16384 and 16385 bytes.
  size_t payload = 16384 - 3 - 2 - strlen(kTopic);
  Send(peer, kTopic, std::string(payload, 'a'));
  ASSERT_TRUE(S().data.WaitAtLeast(1, 5000));
  EXPECT_EQ(std::string(payload, 'a'), Payloads()[0]);
  Send(peer, kTopic, std::string(payload + 1, 'b'));
  ASSERT_TRUE(S().disconnected.WaitAtLeast(1, 5000));
  EXPECT_TRUE(sdktest::LogHas("mqtt packet announces 16385 bytes"));
  EXPECT_EQ(1, S().data.Get());
}

TEST_F(MqttClientTest, RefusedLoginsAreCountedAndThePasswordIsNotLogged) {
  ASSERT_TRUE(broker_.Start());
  MqttClient* door = Start(broker_.auth(), kTopic, OnData, 60, 0, "127.0.0.1", kUser, "fedcba9876543210");
  ASSERT_TRUE(S().denied.WaitAtLeast(2, 30000));
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    EXPECT_EQ(1, S().deny_counts[0]);
    EXPECT_EQ(2, S().deny_counts[1]);
  }
  EXPECT_EQ(0, S().connected.Get());
  // The right password from the before-connect hook's place: accepted.
  mqtt_set_auth(door, kUser, kPassword);
  ASSERT_TRUE(S().connected.WaitAtLeast(1, 30000));
  EXPECT_TRUE(sdktest::LogHas("passwd:***"));
  for (const auto& line : sdktest::LogLines()) {
    EXPECT_EQ(std::string::npos, line.find("fedcba9876543210")) << line;
  }
}

TEST_F(MqttClientTest, TlsChecksTheCaAndTheHostName) {
  sdktest::TempDir pki_dir{"sdkmqcpki"};
  ASSERT_TRUE(sdktest::StartTlsBroker(&broker_, pki_dir));

  // The certificate names "localhost", not the address: refused.
  Start(broker_.tls(), kTopic, OnData, 60, 1, "127.0.0.1");
  ASSERT_TRUE(sdktest::WaitForLog("orvi_tls_connect error", 10000));
  EXPECT_EQ(0, S().connected.Get());
  ASSERT_EQ(0, mqtt_client_quit(clients_[0]));
  mqtt_client_release(clients_[0]);
  clients_.clear();

  MqttClient* door = Start(broker_.tls(), kTopic, OnData, 60, 1, "localhost");
  ASSERT_TRUE(S().connected.WaitAtLeast(1, 10000));
  MqttClient* peer = Publisher(broker_.plain());
  Send(peer, kTopic, "over tls");
  ASSERT_TRUE(S().data.WaitAtLeast(1, 5000));
  EXPECT_EQ("over tls", Payloads()[0]);
  const uint8_t text[] = "report";
  ASSERT_EQ(0, mqtt_publish_async(door, "smart/device/out/door1", 1, text, 6, 5, OnPublished, nullptr));
  EXPECT_TRUE(S().acked.WaitAtLeast(1, 5000));
}

}  // namespace
