// The cloud link's connections once every new descriptor of the process is
// numbered above select()'s 1024, as after a flood of SIP-over-TCP
// connections: LAN control answers an app on 6668, the MQTT session
// reconnects over TLS after its broker restarts, and an HTTP call is
// answered. A wait on any of these sockets through an fd_set writes past it
// (the sanitizers of the cloud build report it, an unchecked build corrupts
// its stack); poll takes every number.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "HighDescriptors.h"
#include "WaitUntil.h"
#include "orvi_base/crypto/uni_crc.h"
#include "orvi_base/sys_serv/cmmod.h"
#include "orvi_iot_sdk/lan/lan_ap_cfg.h"
#include "orvi_iot_sdk/lan/lan_cntl.h"
#include "orvi_middleware/mqtt/mqtt_client.h"
#include "sdk_test_cloud_side.h"
#include "sdk_test_env.h"
#include "sdk_test_http.h"
#include "sdk_test_mosquitto.h"
#include "sdk_test_servers.h"

namespace {

class ManyDescriptors : public ::testing::Test {
 protected:
  void SetUp() override {
    sdktest::EnsureBase();
    ASSERT_EQ(0, cmmod_init());
    sdktest::ClearLog();
    high_ = std::make_unique<HighDescriptors>();
  }
  // The descriptors go back before the next test.
  void TearDown() override { high_.reset(); }

  std::unique_ptr<HighDescriptors> high_;
};

// An app-to-device frame without payload: prefix, frame number, command,
// length, CRC-32 of all before it, suffix.
std::vector<uint8_t> AppFrame(uint32_t seq, uint32_t cmd) {
  std::vector<uint8_t> frame;
  auto put = [&frame](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<uint8_t>(v >> shift));
  };
  put(LAN_FRAME_PREFIX);
  put(seq);
  put(cmd);
  put(8);
  put(uni_crc32(frame.data(), static_cast<uint32_t>(frame.size())));
  put(LAN_FRAME_SUFFIX);
  return frame;
}

TEST_F(ManyDescriptors, LanControlTakesAnAppAndAnswersIt) {
  sdktest::SavedGwRecord saved;
  sdktest::ActivateForLink("devfd00001", "LocalKey0000fd01");
  ASSERT_EQ(0, lan_pro_cntl_init(0));
  int app = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(app, FD_SETSIZE);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(LAN_TCP_PORT);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_TRUE(WaitUntil([&] { return connect(app, reinterpret_cast<sockaddr*>(&server), sizeof(server)) == 0; }));
  std::vector<uint8_t> heartbeat = AppFrame(1, 9);
  ASSERT_EQ(static_cast<ssize_t>(heartbeat.size()), send(app, heartbeat.data(), heartbeat.size(), MSG_NOSIGNAL));
  // The heartbeat's answer comes back.
  pollfd answer{app, POLLIN, 0};
  ASSERT_EQ(1, poll(&answer, 1, ScaledTestMs(5000)));
  uint8_t bytes[64];
  EXPECT_GT(recv(app, bytes, sizeof(bytes), 0), 0);
  EXPECT_EQ(1, lan_get_valid_client_num());
  close(app);
  lan_pro_cntl_exit();
}

// The session's state as its callbacks report it.
sdktest::Counter& Connected() {
  static auto* counter = new sdktest::Counter;
  return *counter;
}
sdktest::Counter& Disconnected() {
  static auto* counter = new sdktest::Counter;
  return *counter;
}
void OnConnected() { Connected().Add(); }
void OnDisconnected() { Disconnected().Add(); }
void OnData(uint8_t*, uint32_t) {}

TEST_F(ManyDescriptors, TheMqttSessionReconnectsOverTls) {
  if (access("/usr/sbin/mosquitto", X_OK) != 0) GTEST_SKIP() << "mosquitto is not installed";
  Connected().Reset();
  Disconnected().Reset();
  sdktest::TempDir pki_dir{"sdkfdpki"};
  sdktest::Mosquitto broker{"door1", "0123456789abcdef"};
  ASSERT_TRUE(sdktest::StartTlsBroker(&broker, pki_dir));

  const char* hosts[] = {"localhost"};
  const char topic[] = "smart/device/in/doorfd";
  MqttClientParams params{topic, topic, "panel", nullptr};
  MqttClient* session = nullptr;
  ASSERT_EQ(0, create_mqtt_hand(hosts, 1, broker.tls(), 1, &params, 60, OnData, &session));
  mqtt_set_callbacks(session, OnConnected, OnDisconnected, nullptr, nullptr, nullptr);
  ASSERT_EQ(0, mqtt_client_start(session, "mq_fd"));
  EXPECT_TRUE(Connected().WaitAtLeast(1, ScaledTestMs(20000)));
  EXPECT_GE(mqtt_get_socket_fd(session), FD_SETSIZE);

  // The broker goes away and comes back: the session reconnects, its TLS
  // handshake waiting on a new descriptor.
  ASSERT_TRUE(broker.Restart());
  EXPECT_TRUE(Disconnected().WaitAtLeast(1, ScaledTestMs(20000)));
  EXPECT_TRUE(Connected().WaitAtLeast(2, ScaledTestMs(60000)));
  EXPECT_GE(mqtt_get_socket_fd(session), FD_SETSIZE);
  EXPECT_EQ(0, mqtt_client_quit(session));
  mqtt_client_release(session);
}

TEST_F(ManyDescriptors, AnHttpCallIsAnswered) {
  sdktest::ScriptedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"});
  ASSERT_TRUE(server.ok());
  sdktest::HttpGot got(1000);
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/status";
  ASSERT_EQ(0, http_inf_client_get(url.c_str(), sdktest::CollectHttp, &got));
  EXPECT_EQ(200, got.status);
  EXPECT_EQ("hello", got.body);
}

}  // namespace
