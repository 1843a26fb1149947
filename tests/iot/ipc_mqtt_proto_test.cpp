// The camera layer's protocols 300-312 and the moto bus: a table of messages
// with the hook call or log line each must give, the bus's module table, the
// moto id check, and the protocols end to end through mosquitto: framed
// messages on the device topic reach their handlers, and a moto answer goes
// out on the moto server's topic.
#include "orvi_ipc_sdk/mqtt_proto/ipc_mqtt_proto.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_time.h"
#include "orvi_base/sys_serv/cmmod.h"
#include "orvi_iot_sdk/com_protocol/com_protocol.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_iot_sdk/mqc_app/mqc_app.h"
#include "orvi_ipc_sdk/mqtt_proto/moto_bus.h"
#include "orvi_middleware/mqtt/mqtt_client.h"
#include "sdk_test_cloud_side.h"
#include "sdk_test_env.h"
#include "sdk_test_mosquitto.h"
#include "sdk_test_radio.h"

namespace {

// Every hook call as one line of text.
struct Calls {
  // Guards lines, because in the link test the hooks may be called from a thread other than the
  // test's; Record and Taken both take it.
  std::mutex mutex;
  std::vector<std::string> lines;
  // Bumped once per recorded line, after the line is stored, so a waiter that sees the count rise
  // also finds the line in lines.
  sdktest::Counter count;
};
// Allocated once and never deleted, so the object has no destructor to run at exit and stays valid
// for a hook call that arrives late.
Calls& C() {
  static Calls* calls = new Calls;
  return *calls;
}
// Appends under the lock, then counts outside it; a counted line is therefore always already
// visible to Taken.
void Record(const std::string& line) {
  {
    std::lock_guard<std::mutex> lock(C().mutex);
    C().lines.push_back(line);
  }
  C().count.Add();
}
// Returns a copy made under the lock, so a caller can compare it at leisure while hooks keep
// appending.
std::vector<std::string> Taken() {
  std::lock_guard<std::mutex> lock(C().mutex);
  return C().lines;
}

// Each hook writes its arguments as one space-separated line behind a prefix naming it, e.g.
// Order("store", "max") gives "order store max"; the expected strings in the case tables follow
// these formats exactly.
int Order(const char* a, const char* m) { Record(std::string("order ") + a + " " + m); return 0; }
int Ai(const char* a, const char* m) { Record(std::string("ai ") + a + " " + m); return 0; }
int Event(const char* a, int d, const char* ext) { Record(std::string("event ") + a + " " + std::to_string(d) + " " + ext); return 0; }
int Bell(const char* e, const char* data) { Record(std::string("bell ") + e + " " + data); return 0; }
// Builds the text from text and len only, so the message need not end in a NUL; the first argument
// is ignored.
int Rtc(const char*, const char* text, int len) { Record("rtc " + std::string(text, static_cast<size_t>(len))); return 0; }
int Echo(const char* url) { Record(std::string("rtsp ") + url); return 0; }
int Cast(const char* url) { Record(std::string("rtmp ") + url); return 0; }
int Sync(const char* a, int n) { Record(std::string("sync ") + a + " " + std::to_string(n)); return 0; }
int Migrate(const char* t, const char* d, const char* data) { Record(std::string("wifi ") + t + " " + d + " " + data); return 0; }
// Records the whole object handed to the module, printed compactly; the bus table expects it to be
// the message's data object with header and msg.
int ModWg(cJSON* root) {
  char* text = cJSON_PrintUnformatted(root);
  Record(std::string("wg ") + text);
  cJSON_free(text);
  return 0;
}
int ModWebrtc(cJSON*) { Record("webrtc"); return 0; }
int ModOther(cJSON*) { Record("other"); return 0; }

// Registers every camera-layer hook; GetMotoInstance is called only for the bus instance, and its
// return is dropped.
void InstallAll() {
  orvi_ipc_set_cloud_storage_order_hook(Order);
  orvi_ipc_set_ai_storage_hook(Ai);
  orvi_ipc_set_cloud_storage_event_hook(Event);
  orvi_ipc_set_doorbell_status_hook(Bell);
  orvi_ipc_set_rtc_msg_hook(Rtc);
  orvi_ipc_set_echo_show_hook(Echo);
  orvi_ipc_set_chromecast_hook(Cast);
  orvi_ipc_set_local_ai_sync_hook(Sync);
  orvi_ipc_set_wifi_migrate_hook(Migrate);
  GetMotoInstance();
}

// Parses the JSON and hands the root to the parser for the protocol number; 0 selects the Wi-Fi
// migrate parser. Any other number returns -100, so a wrong number in a table fails as a result
// mismatch. The root is deleted after the parser returns.
int Handle(int protocol, const char* json) {
  cJSON* root = cJSON_Parse(json);
  int ret = -100;
  switch (protocol) {
    case 300: ret = orvi_ipc_cloud_storage_order_request_parse(root); break;
    case 301: ret = orvi_ipc_3rd_party_streaming_parse(root); break;
    case 302: ret = orvi_ipc_rtc_msg_parse(root); break;
    case 304: ret = orvi_ipc_local_ai_data_sync_parse(root); break;
    case 307: ret = orvi_ipc_cloud_storage_event_request_parse(root); break;
    case 308: ret = orvi_ipc_doorbell_status_parse(root); break;
    case 312: ret = orvi_ipc_moto_msg_parse(root); break;
    case 0: ret = orvi_ipc_wifi_migrate_parse(root); break;
  }
  cJSON_Delete(root);
  return ret;
}

// Resets the hooks and the moto bus both before and after each test, so no test sees another's
// registrations; SetUp also empties the recorded lines.
class IpcMqttProto : public ::testing::Test {
 protected:
  void SetUp() override {
    sdktest::EnsureBase();
    sdktest::ClearLog();
    orvi_ipc_mqtt_hooks_reset();
    moto_bus_reset();
    std::lock_guard<std::mutex> lock(C().mutex);
    C().lines.clear();
  }
  void TearDown() override {
    orvi_ipc_mqtt_hooks_reset();
    moto_bus_reset();
  }
};

TEST_F(IpcMqttProto, EachMessageGivesItsHookCallOrLogLine) {
  struct Case {
    int protocol;
    const char* json;
    int result;
    // Compared as a one-element vector, so a case with a call must give exactly that call and no
    // other.
    const char* call;  // the hook call, or "" for none
    // Only checked when set; the table never asserts that a line is absent.
    const char* log;   // a log line the message must give, or ""
  } cases[] = {
      {300, R"({"data":{"action":"store"}})", 0, "order store max", "storeMode:max"},
      {300, R"({"data":{"action":"store","storeMode":"event"}})", 0, "order store event", ""},
      {300, R"({"data":{"action":"abort","storeMode":"event"}})", 0, "order abort max", ""},
      {300, R"({"data":{"action":"ai"}})", 0, "ai ai pic", "aiMode:pic"},
      {300, R"({"data":{"action":"aiAbort"}})", 0, "ai aiAbort ", "aiAbortMode:"},
      {300, R"({"data":{"action":"other"}})", 0, "", "action:other"},
      {300, R"({"data":{}})", -2, "", ""},
      {301, R"({"data":{"protocol":"EchoShow","url":"rtsp://x/1"}})", 0, "rtsp rtsp://x/1", "rtsp url:rtsp://x/1"},
      {301, R"({"data":{"protocol":"ChromeCast","url":"rtmp://x/2"}})", 0, "rtmp rtmp://x/2", ""},
      {301, R"({"data":{"protocol":"Other","url":"u"}})", -2, "", ""},
      {301, R"({"data":{"url":"u"}})", -2, "", ""},
      {302, R"({"data":{"header":{"type":"offer","moto_id":""},"msg":{"q":"a\"b"}}})", 0,
       R"(rtc {"header":{"type":"offer","moto_id":""},"msg":{"q":"a\"b"}})", ""},
      {302, R"({"data":{"header":{"moto_id":"moto-7_A"}}})", 0, R"(rtc {"header":{"moto_id":"moto-7_A"}})", ""},
      {302, R"({"data":{"header":{"moto_id":"a/b"}}})", 0, "", "moto id refused"},
      {302, R"({"data":{"header":{"moto_id":"+"}}})", 0, "", "moto id refused"},
      {302, R"({"nodata":1})", -1, "", "data failed"},
      {304, R"({"data":{"action":"update"}})", 0, "sync update 0", ""},
      {304, R"({"data":{"action":"add","faceIds":[1,2,3]}})", 0, "sync add 3", ""},
      {304, R"({"data":{"action":"delete"}})", -2, "", ""},
      {304, R"({"data":{"action":"rename"}})", -2, "", ""},
      {307, R"({"data":{"action":"start","duration":30,"ext":{"k":"v\"w"}}})", 0, R"(event start 30 {"k":"v\"w"})",
       "action:start, duration:30"},
      {307, R"({"data":{"action":"start","duration":30}})", -2, "", "ext null"},
      {307, R"({"data":{"action":"start","ext":{}}})", -2, "", "duration null"},
      {307, R"({"data":{"duration":3,"ext":{}}})", -2, "", "action null"},
      {307, R"({"nodata":1})", -2, "", "data null"},
      {308, R"({"data":{"type":"ac_doorbell","data":{"event":"cancel","devId":"d1"}}})", 0,
       R"(bell cancel {"type":"ac_doorbell","data":{"event":"cancel","devId":"d1"}})", "event:cancel"},
      {308, R"({"data":{"type":"other","data":{"event":"cancel"}}})", 0, "", "action:other"},
      {308, R"({"data":{"type":"ac_doorbell","data":{}}})", -2, "", "without event"},
      {312, R"({"nodata":1})", -1, "", "data failed"},
      {0, R"({"data":{"reqType":"wifiConnect","tId":1,"devId":"d","ssid":"net","pwd":"Secret99","iv":"IvIv"}})", 0,
       R"(wifi wifiConnect d {"reqType":"wifiConnect","tId":1,"devId":"d","ssid":"net","pwd":"Secret99","iv":"IvIv"})",
       "ssid:net, pwd:***"},
      {0, R"({"data":{"reqType":"wifiList","tId":1}})", -2, "", "devId_json is null"},
      {0, R"({"data":{"tId":1}})", -2, "", "reqType_json is null"},
  };
  // Installed once for the whole table; the fixture resets them only between tests.
  InstallAll();
  for (const Case& c : cases) {
    // Log and lines are cleared per case so each expectation sees only what this case produced.
    sdktest::ClearLog();
    {
      std::lock_guard<std::mutex> lock(C().mutex);
      C().lines.clear();
    }
    EXPECT_EQ(c.result, Handle(c.protocol, c.json)) << c.json;
    std::vector<std::string> calls = Taken();
    if (c.call[0] != '\0') {
      EXPECT_EQ(std::vector<std::string>{c.call}, calls) << c.json;
    } else {
      // On failure the first unexpected call is printed beside the message.
      EXPECT_TRUE(calls.empty()) << c.json << " called " << (calls.empty() ? "" : calls[0]);
    }
    if (c.log[0] != '\0') {
      EXPECT_TRUE(sdktest::LogHas(c.log)) << c.json << " logs no " << c.log;
    }
  }
  // The Wi-Fi password never reached the log.
  EXPECT_FALSE(sdktest::LogHas("Secret99"));
}

// No InstallAll here: SetUp left every hook unset, so each message must reach its handler's
// fallback. Only protocol 307 reports the missing hook in its result (-2005); the others still
// return 0.
TEST_F(IpcMqttProto, WithoutHooksMessagesAreLoggedAndDropped) {
  struct Case {
    int protocol;
    const char* json;
    int result;
    const char* log;
  } cases[] = {
      {300, R"({"data":{"action":"store"}})", 0, "cloud storage callback is not registered"},
      {300, R"({"data":{"action":"ai"}})", 0, "ai_detect_storage_cb callback is not registered"},
      {301, R"({"data":{"protocol":"EchoShow","url":"u"}})", 0, "echo show callback is not registered"},
      {301, R"({"data":{"protocol":"ChromeCast","url":"u"}})", 0, "chromecast callback is not registered"},
      {304, R"({"data":{"action":"update"}})", 0, "doorbell status callback is not registered"},
      {307, R"({"data":{"action":"start","duration":30,"ext":{}}})", -2005,
       "cloud storage event callback is not registered"},
      {308, R"({"data":{"type":"ac_doorbell","data":{"event":"cancel"}}})", 0,
       "doorbell status callback is not registered"},
      {302, R"({"data":{}})", 0, "p2p library is not running"},
      {312, R"({"data":{"msg":{"mode":"wg"}}})", 0, ""},
      {0, R"({"data":{"reqType":"wifiInfo","tId":1,"devId":"d"}})", 0, "wifi migrate callback is not registered"},
  };
  // Cases with an empty log, such as the moto message, need only return their result.
  for (const Case& c : cases) {
    sdktest::ClearLog();
    EXPECT_EQ(c.result, Handle(c.protocol, c.json)) << c.json;
    if (c.log[0] != '\0') {
      EXPECT_TRUE(sdktest::LogHas(c.log)) << c.json;
    }
  }
  // With no hook registered, none of the cases may record anything.
  EXPECT_TRUE(Taken().empty());
}

// Registration rules shown by the calls: a null name or handler, or a name of 16 characters, gives
// -2; a 15-character name is taken; the bus holds two modules, so a third gives -1.
TEST_F(IpcMqttProto, TheMotoBusHandsMessagesToTheModuleTheirModeNames) {
  MotoBus* bus = GetMotoInstance();
  ASSERT_NE(nullptr, bus);
  EXPECT_EQ(0, bus->init());
  EXPECT_EQ(-2, bus->regist(nullptr, ModWg));
  EXPECT_EQ(-2, bus->regist("wg", nullptr));
  EXPECT_EQ(-2, bus->regist("sixteen-letters-", ModWg));
  EXPECT_EQ(0, bus->regist("fifteen-letters", ModOther));
  EXPECT_EQ(0, bus->regist("wg", ModWg));
  // Two modules ("fifteen-letters" and "wg") are already registered at this point, so the third is
  // refused.
  EXPECT_EQ(-1, bus->regist("webrtc", ModWebrtc));  // a third module
  // Empties the bus so MotoModuleRegist starts from no modules.
  moto_bus_reset();
  EXPECT_EQ(0, MotoModuleRegist("wg", ModWg));
  EXPECT_EQ(0, MotoModuleRegist("webrtc", ModWebrtc));
  // Returns 0 yet keeps ModWg, as the first case below records "wg ..." and not "other".
  EXPECT_EQ(0, MotoModuleRegist("wg", ModOther));     // keeps its first handler
  EXPECT_EQ(-1, MotoModuleRegist("third", ModOther));

  // The mode must match a module name exactly: "w" and "wgx" reach no module. A bad or non-string
  // moto_id stops the message before any module is called.
  struct Case {
    const char* json;
    const char* call;
    const char* log;
  } cases[] = {
      {R"({"data":{"header":{"moto_id":"m1"},"msg":{"mode":"wg","v":1}}})",
       R"(wg {"header":{"moto_id":"m1"},"msg":{"mode":"wg","v":1}})", ""},
      {R"({"data":{"msg":{"mode":"webrtc"}}})", "webrtc", ""},
      {R"({"data":{"msg":{"mode":"w"}}})", "", "no module recv the msg"},
      {R"({"data":{"msg":{"mode":"wgx"}}})", "", "no module recv the msg"},
      {R"({"data":{"msg":{}}})", "", "No mode in msg"},
      {R"({"data":{"header":{}}})", "", "No msg in message"},
      {R"({"data":{"header":{"moto_id":"a/b"},"msg":{"mode":"wg"}}})", "", "moto id refused"},
      {R"({"data":{"header":{"moto_id":"+"},"msg":{"mode":"wg"}}})", "", "moto id refused"},
      {R"({"data":{"header":{"moto_id":"#"},"msg":{"mode":"wg"}}})", "", "moto id refused"},
      {R"({"data":{"header":{"moto_id":7},"msg":{"mode":"wg"}}})", "", "moto id refused"},
  };
  for (const auto& c : cases) {
    sdktest::ClearLog();
    {
      std::lock_guard<std::mutex> lock(C().mutex);
      C().lines.clear();
    }
    // Every case returns 0 from the parser, including the refused ones; only the calls and log
    // lines tell them apart.
    EXPECT_EQ(0, Handle(312, c.json)) << c.json;
    std::vector<std::string> calls = Taken();
    if (c.call[0] != '\0') {
      EXPECT_EQ(std::vector<std::string>{c.call}, calls) << c.json;
    } else {
      EXPECT_TRUE(calls.empty()) << c.json;
    }
    if (c.log[0] != '\0') {
      EXPECT_TRUE(sdktest::LogHas(c.log)) << c.json;
    }
  }
  // A null message is refused with -1 and logged.
  EXPECT_EQ(-1, MotoMqttMessage(nullptr));
  EXPECT_TRUE(sdktest::LogHas("null mqtt message"));
}

// Going by the table, an id of 1 to 16 characters made of letters, digits, '-' and '_' is valid;
// empty, 17 characters, '/', '+', '#', a space, '.', a non-ASCII letter or null are refused.
TEST_F(IpcMqttProto, OnlyPlainShortMotoIdsNameATopic) {
  struct Case {
    const char* id;
    int valid;
  } cases[] = {
      {"m", 1}, {"moto-1_B", 1}, {"0123456789abcdef", 1}, {"", 0}, {"0123456789abcdefg", 0},
      {"a/b", 0}, {"+", 0}, {"#", 0}, {"a b", 0}, {"a.b", 0}, {"ä", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.valid, moto_id_valid(c.id)) << c.id;
  EXPECT_EQ(0, moto_id_valid(nullptr));
  // A refused id is never published; a good one reaches the (offline) link.
  EXPECT_EQ(-2, MotoPublishMqttMsg("a/b", 302, "{}"));
  EXPECT_EQ(-2, MotoPublishMqttMsg("0123456789abcdefg", 302, "{}"));
  EXPECT_TRUE(sdktest::LogHas("MotoId too len"));
  EXPECT_EQ(-2, MotoPublishMqttMsg(nullptr, 302, "{}"));
  // A valid id passes the check and reaches the MQTT link, which this fixture never started, hence
  // MQC_ERR_OFFLINE.
  EXPECT_EQ(MQC_ERR_OFFLINE, MotoPublishMqttMsg("moto1", 302, "{}"));
}

// The protocols through mosquitto: the cloud's session publishes framed
// messages on the device topic; a moto message reaches the "wg" module,
// which answers on the moto server's topic through the bus.
const char kDevId[] = "devmoto0001";
// Used both for the device's activation and for packing and parsing frames on the test side, so
// both ends share the 16-character key.
const char kLocalKey[] = "LocalKey00000002";

// The "wg" module of the link test: records who asked, then answers with protocol 312 on the
// asker's moto id and returns the publish result. A missing moto_id records "?" and publishes with
// a null id.
int WgAnswers(cJSON* root) {
  cJSON* header = cJSON_GetObjectItem(root, "header");
  const char* moto = cJSON_GetStringValue(cJSON_GetObjectItem(header, "moto_id"));
  Record(std::string("wg-asked ") + (moto != nullptr ? moto : "?"));
  return MotoPublishMqttMsg(moto, 312, R"({"msg":{"resCode":0}})");
}

// What the moto server's client received, decoded to JSON text.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> texts;
  sdktest::Counter count;
};
Seen& S() {
  static Seen* seen = new Seen;
  return *seen;
}
// Decodes with the same channel, version and key as Publish. Only decoded texts are kept, but the
// count rises for every frame, so a frame that fails to decode still ends the wait and then fails
// the size check.
void OnMoto(uint8_t* data, uint32_t len) {
  char* json = nullptr;
  if (com_parse(COM_CHANNEL_MQTT, "2.2", kLocalKey, data, len, &json) == 0) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().texts.emplace_back(json);
    Free(json);
  }
  S().count.Add();
}

// The cloud session's receive callback; what the device sends back is not examined.
void OnOut(uint8_t*, uint32_t) {}

// Adds a real broker and two test-side clients to the protocol fixture. The test is skipped when
// the mosquitto binary is missing. The device record is saved before ActivateForLink overwrites
// it, and the broker listens on 1883.
class IpcMqttLink : public IpcMqttProto {
 protected:
  void SetUp() override {
    IpcMqttProto::SetUp();
    if (access("/usr/sbin/mosquitto", X_OK) != 0) GTEST_SKIP() << "mosquitto is not installed";
    ASSERT_EQ(0, cmmod_init());
    sdktest::RegisterTestRadio();
    mqc_app_release();
    S().count.Reset();
    saved_ = std::make_unique<sdktest::SavedGwRecord>();
    sdktest::ActivateForLink(kDevId, kLocalKey);
    ASSERT_TRUE(broker_.Start("", "", 1883));
  }
  // Also runs after a skip in SetUp, hence the null checks on both clients.
  void TearDown() override {
    mqc_app_release();
    // A client is released only when it quit successfully.
    if (cloud_ != nullptr && mqtt_client_quit(cloud_) == 0) mqtt_client_release(cloud_);
    if (moto_ != nullptr && mqtt_client_quit(moto_) == 0) mqtt_client_release(moto_);
    // The saved record goes after the clients are gone and before the base fixture resets hooks
    // and bus.
    saved_.reset();
    IpcMqttProto::TearDown();
  }
  // Packs data as a protocol frame with the next serial and the current time, then publishes it at
  // QoS 0 as the cloud side.
  void Publish(const char* topic, int protocol, const std::string& data) {
    uint8_t* frame = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(0, com_pack(COM_CHANNEL_MQTT, "2.2", kLocalKey, data.c_str(), protocol, ++serial_,
                          uni_get_posix_time(), &frame, &len));
    ASSERT_EQ(0, mqtt_publish_async(cloud_, topic, 0, frame, len, 0, nullptr, nullptr));
    Free(frame);
  }

  sdktest::Mosquitto broker_{"unused", "unused"};
  MqttClient* cloud_ = nullptr;
  MqttClient* moto_ = nullptr;
  // Pre-incremented in Publish, so the first frame carries 201.
  int32_t serial_ = 200;
  std::unique_ptr<sdktest::SavedGwRecord> saved_;
};

// Order matters here: the device's MQTT app and hooks first, then the "wg" module, the cloud
// session, the moto server's subscription and finally the device's moto topic.
TEST_F(IpcMqttLink, FramedMessagesReachTheirHooksAndAModuleAnswersOnItsMotoTopic) {
  ASSERT_EQ(0, mqc_app_init(0));
  InstallAll();
  ASSERT_EQ(0, MotoModuleRegist("wg", WgAnswers));
  ASSERT_TRUE(sdktest::ConnectCloudSide(kDevId, OnOut, &cloud_));
  // The moto server listens on its own topic.
  const char* hosts[] = {"127.0.0.1"};
  std::string moto_topic = std::string("/av/moto/moto-1/d/") + kDevId;
  MqttClientParams params{moto_topic.c_str(), "moto", "moto", nullptr};
  ASSERT_EQ(0, create_mqtt_hand(hosts, 1, 1883, 0, &params, 0, OnMoto, &moto_));
  ASSERT_EQ(0, mqtt_client_start(moto_, "moto"));
  // Polls every 10 ms for up to about 10 s until the moto client reports connected.
  for (int i = 0; i < 1000 && mqtt_get_conn_stat(moto_) != 1; ++i) usleep(10000);
  ASSERT_EQ(1, mqtt_get_conn_stat(moto_));
  // Must succeed before anything is published on the device's moto topic below.
  ASSERT_EQ(0, MotoMqttBookTopicForce());

  std::string in = std::string("smart/device/in/") + kDevId;
  // The frame carries only the inner object; the expected call matches the first table row, where
  // the same object sits under "data".
  Publish(in.c_str(), 300, R"({"action":"store"})");
  Publish(in.c_str(), 308, R"({"type":"ac_doorbell","data":{"event":"stop","devId":"x"}})");
  // Waiting for both hook calls first fixes their place ahead of the moto call in the recorded
  // lines.
  ASSERT_TRUE(C().count.WaitAtLeast(2, 5000));
  // On the device's moto topic: one with a refused id, then a good one.
  std::string av = std::string("/av/d/") + kDevId;
  // The refused id goes first, so with messages handled in order it has been dealt with by the
  // time the answer to moto-1 arrives.
  Publish(av.c_str(), 312, R"({"header":{"moto_id":"a/b"},"msg":{"mode":"wg"}})");
  Publish(av.c_str(), 312, R"({"header":{"moto_id":"moto-1"},"msg":{"mode":"wg"}})");
  // One frame on the moto server's topic, the answer WgAnswers published.
  ASSERT_TRUE(S().count.WaitAtLeast(1, 5000));
  std::vector<std::string> calls = Taken();
  // The refused moto message added no call; only the good one reached the module.
  ASSERT_EQ(3u, calls.size());
  EXPECT_EQ("order store max", calls[0]);
  EXPECT_EQ(R"(bell stop {"type":"ac_doorbell","data":{"event":"stop","devId":"x"}})", calls[1]);
  EXPECT_EQ("wg-asked moto-1", calls[2]);
  EXPECT_TRUE(sdktest::LogHas("moto id refused"));
  std::lock_guard<std::mutex> lock(S().mutex);
  ASSERT_EQ(1u, S().texts.size());
  // The decoded answer names protocol 312 and carries the data WgAnswers passed to the bus.
  EXPECT_NE(std::string::npos, S().texts[0].find(R"("protocol":312)")) << S().texts[0];
  EXPECT_NE(std::string::npos, S().texts[0].find(R"("data":{"msg":{"resCode":0}})")) << S().texts[0];
}

}  // namespace
