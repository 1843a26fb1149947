// The media MQTT link: frames of bodies of 3, 0 and 1300 bytes checked by
// Python's zlib.crc32 and `openssl enc -d -aes-128-ecb`; start refused before
// activation and without a media URL; and the link live against a TLS
// mosquitto listener (CA and host name checked, port from orvi_cloud.conf):
// a flow frame published with QoS 1 reaches the cloud's side, commands reach
// their handler, one without handler is logged and dropped.
#include "orvi_iot_sdk/mqc_app/mqc_media_app.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_time.h"
#include "orvi_base/sys_serv/cmmod.h"
#include "orvi_iot_sdk/cloud/cloud_ca.h"
#include "orvi_iot_sdk/cloud_conf/cloud_conf.h"
#include "orvi_iot_sdk/com_protocol/com_protocol.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_iot_sdk/mqc_app/mqc_app_internal.h"
#include "orvi_middleware/mqtt/mqtt_client.h"
#include "orvi_middleware/tls/orvi_tls.h"
#include "sdk_test_cloud_side.h"
#include "sdk_test_env.h"
#include "sdk_test_mosquitto.h"
#include "sdk_test_radio.h"
#include "sdk_test_servers.h"

namespace {

// The 16-character local key is used directly as the AES-128 key: the checker hands these same
// ASCII bytes to openssl as `-K`. The packer refuses a shorter key with -1, as the "short" case
// below shows.
const char kDevId[] = "devmedia0001";
const char kLocalKey[] = "LocalKey00000003";

// Checks a frame with Python's zlib and openssl; prints what is wrong.
const char kChecker[] = R"PY(
import subprocess, sys, zlib
frame = open(sys.argv[1], "rb").read()
key, ident, posix, step, offset, length = sys.argv[2], *map(int, sys.argv[3:8])
data = bytes(i % 251 for i in range(length))
assert frame[:2] == b"\x55\xaa" and frame[2:6] == bytes(4), "head"
n = int.from_bytes(frame[6:8], "big")
assert len(frame) == n + 12, "size %d for N %d" % (len(frame), n)
assert int.from_bytes(frame[8 + n:], "big") == zlib.crc32(frame[:8 + n]), "crc"
plain = subprocess.run(["openssl", "enc", "-d", "-aes-128-ecb", "-nopad", "-K", key.encode().hex()],
                       input=frame[8:8 + n], capture_output=True, check=True).stdout
pad = 16 - (13 + length) % 16
assert plain[-pad:] == bytes([pad]) * pad and len(plain) == 13 + length + pad, "padding"
assert plain[:13] == (ident.to_bytes(2, "big") + posix.to_bytes(4, "big") + bytes([step]) +
                      offset.to_bytes(4, "big") + length.to_bytes(2, "big")), "fields"
assert plain[13:13 + length] == data, "data"
)PY";

// Reads the whole file. If the file cannot be opened, the stream fails and the string comes back
// empty. It attaches the checker's log to a failure message.
std::string FileText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Uses the same `i % 251` pattern the Python checker rebuilds from the length alone, so only the
// length has to cross to the checker. `len` of 0 gives an empty vector, whose `data()` the packer
// receives together with length 0.
std::vector<uint8_t> Data(uint16_t len) {
  std::vector<uint8_t> data(len);
  for (uint16_t i = 0; i < len; ++i) data[i] = static_cast<uint8_t>(i % 251);
  return data;
}

// Broker callbacks and the test thread both use this state. `frames` is read only under `mutex`;
// the counters are waited on by the test.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> frames;
  sdktest::Counter frames_count, handled, acked;
  int ack_result = 1;
};
// Allocated once and never freed, so a callback that arrives after a test has ended still finds
// the object.
Seen& S() {
  static Seen* seen = new Seen;
  return *seen;
}
// The frame is stored under the lock before the count is raised. A test that sees `frames_count`
// reach n can therefore read `frames[n-1]`. The copy uses `len`, so bytes after a zero byte are
// kept.
void OnCloud(uint8_t* data, uint32_t len) {
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().frames.emplace_back(reinterpret_cast<char*>(data), len);
  }
  S().frames_count.Add();
}
int Handler(cJSON*) {
  S().handled.Add();
  return 0;
}

class MqcMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    sdktest::EnsureBase();
    sdktest::ClearLog();
    // Any link left running by an earlier test is stopped before the gateway record is saved and
    // overwritten for activation.
    mqc_media_release();
    saved_ = std::make_unique<sdktest::SavedGwRecord>();
    sdktest::ActivateForLink(kDevId, kLocalKey);
  }
  void TearDown() override {
    mqc_media_release();
    if (cloud_ != nullptr && mqtt_client_quit(cloud_) == 0) mqtt_client_release(cloud_);
    // The link is already released, so nothing is using the record when the saved one is put back.
    saved_.reset();
    // Removes any configuration file a test wrote and reloads the directory, so a broker's port
    // does not carry into later tests.
    std::filesystem::remove_all(conf_dir_.path + CLOUD_CONF_FILE);
    cloud_conf_load(conf_dir_.path.c_str());
  }

  // File names are appended to `path` directly, so the path carries its own trailing separator.
  sdktest::TempDir conf_dir_{"sdkmedia"};
  MqttClient* cloud_ = nullptr;
  std::unique_ptr<sdktest::SavedGwRecord> saved_;
};

TEST_F(MqcMedia, FramesCheckedByZlibAndOpenssl) {
  if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl is not installed";
  sdktest::WriteText(conf_dir_.path + "check.py", kChecker);
  struct Case {
    uint16_t len;
    uint32_t frame_len;
  } cases[] = {{3, 44}, {0, 28}, {1300, 1340}};
  for (const Case& c : cases) {
    std::vector<uint8_t> data = Data(c.len);
    MediaFlowBody body{0x1234, 1700000000u, 7, 0x01020304u, c.len, data.data()};
    uint8_t* frame = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(0, __pack_flow_data(&body, kLocalKey, &frame, &len)) << c.len;
    EXPECT_EQ(c.frame_len, len) << c.len;
    std::string path = conf_dir_.path + "frame" + std::to_string(c.len);
    sdktest::WriteText(path, std::string(reinterpret_cast<char*>(frame), len));
    Free(frame);
    // These decimal arguments are the body's fields above: 0x1234 is 4660 and 0x01020304 is
    // 16909060.
    EXPECT_EQ(0, sdktest::RunTool({"/usr/bin/python3", conf_dir_.path + "check.py", path, kLocalKey, "4660",
                                   "1700000000", "7", "16909060", std::to_string(c.len)},
                                  path + ".log"))
        << c.len << ": " << FileText(path + ".log");
  }
  uint8_t* frame = nullptr;
  uint32_t len = 0;
  MediaFlowBody body{1, 2, 3, 4, 0, nullptr};
  EXPECT_EQ(-1, __pack_flow_data(&body, "short", &frame, &len));
  body.len = 5;
  // A nonzero length with null data is refused with -2, while the key check passes.
  EXPECT_EQ(-2, __pack_flow_data(&body, kLocalKey, &frame, &len));
}

// Two refusals are checked: the URL is set but the record is only registered, and then the record
// is activated with an empty URL. Either way the link stays unconnected. Publishing returns
// MQC_ERR_OFFLINE, which the log shows as -916. Handlers can still be registered until the table's
// MQC_MEDIA_HANDLER_MAX slots are full.
TEST_F(MqcMedia, StartRefusedBeforeActivationOrWithoutUrl) {
  GwCntl* gw = get_gw_cntl();
  strcpy(gw->gw_ai.mqm_url, "localhost");
  gw->gw_wsm.stat = GW_STAT_REGISTERED;
  EXPECT_EQ(-1, mqc_media_init());
  EXPECT_EQ(0, mqc_media_get_conn_stat());
  gw->gw_wsm.stat = GW_STAT_ACTIVATED;
  gw->gw_ai.mqm_url[0] = '\0';
  EXPECT_EQ(-1, mqc_media_init());
  EXPECT_TRUE(sdktest::LogHas("media mqtt url is empty, init fail."));
  MediaFlowBody body{1, 2, 3, 4, 0, nullptr};
  EXPECT_EQ(MQC_ERR_OFFLINE, mqc_media_pub_async(&body, 5, nullptr, nullptr));
  EXPECT_EQ(MQC_ERR_OFFLINE, mqc_media_pub_sync(&body, 5));
  EXPECT_TRUE(sdktest::LogHas("mqc_media_pub_async err:-916"));
  for (uint32_t i = 0; i < MQC_MEDIA_HANDLER_MAX; ++i) EXPECT_EQ(0, mqc_media_register_cb(100 + i, Handler));
  EXPECT_EQ(-2, mqc_media_register_cb(200, Handler));
}

TEST_F(MqcMedia, OverTlsFramesGoOutAndCommandsComeIn) {
  if (access("/usr/sbin/mosquitto", X_OK) != 0) GTEST_SKIP() << "mosquitto is not installed";
  ASSERT_EQ(0, cmmod_init());
  sdktest::RegisterTestRadio();
  sdktest::TempDir pki_dir{"sdkmediapki"};
  sdktest::Mosquitto broker{"unused", "unused"};
  ASSERT_TRUE(sdktest::StartTlsBroker(&broker, pki_dir));
  // Only the media port is overridden, pointing the device at the broker's TLS listener.
  // "localhost" as host is then checked against the broker's certificate.
  sdktest::WriteText(conf_dir_.path + CLOUD_CONF_FILE,
                     "[Endpoints]\nmedia_mqtt_port=" + std::to_string(broker.tls()) + "\n");
  ASSERT_EQ(0, cloud_conf_load(conf_dir_.path.c_str()));
  strcpy(get_gw_cntl()->gw_ai.mqm_url, "localhost");
  S().frames_count.Reset();
  S().handled.Reset();

  // The cloud's side on the plain listener, reading the publish topic.
  const char* hosts[] = {"127.0.0.1"};
  std::string out_topic = std::string("d/m/o/") + kDevId;
  // The cloud's side subscribes to the device's publish topic over the plain listener, without
  // TLS.
  MqttClientParams params{out_topic.c_str(), "media-cloud", "media-cloud", nullptr};
  ASSERT_EQ(0, create_mqtt_hand(hosts, 1, broker.plain(), 0, &params, 0, OnCloud, &cloud_));
  ASSERT_EQ(0, mqtt_client_start(cloud_, "media-cloud"));

  ASSERT_EQ(0, mqc_media_init());
  EXPECT_EQ(0, mqc_media_init());  // started already
  ASSERT_EQ(0, mqc_media_register_cb(77, Handler));
  // Polls every 10 ms, up to about 10 s, until both sessions report connected.
  for (int i = 0; i < 1000 && (mqc_media_get_conn_stat() != 1 || mqtt_get_conn_stat(cloud_) != 1); ++i) usleep(10000);
  ASSERT_EQ(1, mqc_media_get_conn_stat());
  ASSERT_EQ(1, mqtt_get_conn_stat(cloud_));
  EXPECT_TRUE(sdktest::LogHas("mqtt-media connected success"));

  std::vector<uint8_t> data = Data(3);
  MediaFlowBody body{9, 1700000001u, 1, 0, 3, data.data()};
  EXPECT_EQ(0, mqc_media_pub_sync(&body, 5));
  ASSERT_TRUE(S().frames_count.WaitAtLeast(1, 5000));
  uint8_t* expected = nullptr;
  uint32_t expected_len = 0;
  // The same body is repacked with the same key. The test requires the packed frame to equal the
  // received one byte for byte.
  ASSERT_EQ(0, __pack_flow_data(&body, kLocalKey, &expected, &expected_len));
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(expected), expected_len), S().frames[0]);
  }
  Free(expected);

  // Commands on the subscription topic: 77 handled, 78 has no handler. The
  // link may report itself connected before the broker has taken its
  // subscription: 77 goes again until it arrives.
  std::string in_topic = std::string("d/m/i/") + kDevId;
  auto command = [&](int protocol) {
    uint8_t* frame = nullptr;
    uint32_t len = 0;
    // The serial is fixed per protocol and the time is read fresh, so every resend of 77 is
    // identical apart from its time.
    ASSERT_EQ(0, com_pack(COM_CHANNEL_MQTT, "2.2", kLocalKey, "{\"x\":1}", protocol, 300 + protocol,
                          uni_get_posix_time(), &frame, &len));
    ASSERT_EQ(0, mqtt_publish_async(cloud_, in_topic.c_str(), 0, frame, len, 0, nullptr, nullptr));
    Free(frame);
  };
  // Up to ten sends of 77, waiting 1 s after each, until the handler has run once.
  for (int i = 0; i < 10 && !S().handled.WaitAtLeast(1, 1000); ++i) command(77);
  ASSERT_GE(S().handled.Get(), 1);
  command(78);
  ASSERT_TRUE(sdktest::WaitForLog("MQ Not Find 78 Or Handler Err", 5000));
  // The login's password never reached the log.
  char passwd[17];
  mqc_calc_passwd("0123456789abcdef", passwd);
  EXPECT_FALSE(sdktest::LogHas(passwd));
  cloud_ca_clear();
}

}  // namespace
