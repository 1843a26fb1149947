// Signalling messages: header checks, record lists, builders, and the
// library's handling of received offers (answered with "disconnect" on the
// path they came by while no session can be made; repeated offers dropped).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "WaitUntil.h"
#include "orvi_p2p_rtc.h"
#include "rtc/orvi_p2p_ctx.h"
#include "rtc/orvi_p2p_signaling.h"
#include "util/orvi_p2p_log.h"
#include "util/orvi_p2p_misc.h"

namespace {

// Each case pairs a JSON text with the expected parse result and, on success, the path read from
// "header.path". A missing, unknown or non-string path falls back to SIGNALING_PATH_CLOUD. A
// missing or non-string "from", a non-string "trace_id", a 64-character sessionid, a non-object
// header or no header at all give -1. A 63-character sessionid still parses, so the length limit
// sits between those two.
TEST(P2pSignaling, HeaderChecks) {
  struct {
    std::string json;
    int result;
    int path;
  } cases[] = {
      {R"({"header":{"from":"app","to":"dev","sessionid":"s","type":"offer"}})", 0, SIGNALING_PATH_CLOUD},
      {R"({"header":{"from":"app","to":"dev","sessionid":"s","type":"offer","path":"lan"}})", 0, SIGNALING_PATH_LAN},
      {R"({"header":{"from":"app","to":"dev","sessionid":"s","type":"offer","path":"http"}})", 0, SIGNALING_PATH_HTTP},
      {R"({"header":{"from":"app","to":"dev","sessionid":"s","type":"offer","path":"relay"}})", 0, SIGNALING_PATH_RELAY},
      {R"({"header":{"from":"app","to":"dev","sessionid":"s","type":"offer","path":"carrier pigeon"}})", 0,
       SIGNALING_PATH_CLOUD},
      {R"({"header":{"from":"app","to":"dev","sessionid":"s","type":"offer","path":5}})", 0, SIGNALING_PATH_CLOUD},
      {R"({"header":{"from":1,"to":"dev","sessionid":"s","type":"offer"}})", -1, 0},
      {R"({"header":{"to":"dev","sessionid":"s","type":"offer"}})", -1, 0},
      {R"({"header":{"from":"app","to":"dev","sessionid":"s","type":"offer","trace_id":7}})", -1, 0},
      {R"({"header":{"from":"app","to":"dev","sessionid":")" + std::string(64, 'x') + R"(","type":"offer"}})", -1, 0},
      {R"({"header":{"from":"app","to":"dev","sessionid":")" + std::string(63, 'x') + R"(","type":"offer"}})", 0,
       SIGNALING_PATH_CLOUD},
      {R"({"header":"x"})", -1, 0},
      {R"({"msg":{}})", -1, 0},
  };
  for (const auto& c : cases) {
    // The parsed tree is owned here and deleted at the end of each iteration.
    cJSON* json = cJSON_Parse(c.json.c_str());
    ASSERT_NE(json, nullptr) << c.json;
    SignalingHeader h;
    EXPECT_EQ(orvi_p2p_signaling_parse_header(json, &h), c.result) << c.json;
    if (c.result == 0) {
      EXPECT_EQ(h.path, c.path) << c.json;
      EXPECT_STREQ(h.from, "app");
      // No case sends sub_dev_id, so a successful parse must leave that field as an empty string.
      EXPECT_STREQ(h.sub_dev_id, "");
    }
    cJSON_Delete(json);
  }
}

// A message is accepted only when its "to" equals the given local id ("dev01") and it carries an
// object "msg". A missing msg, an array msg, another device, or text that is not JSON gives -1.
TEST(P2pSignaling, IncomingMessagesMustBeForThisDevice) {
  struct {
    std::string json;
    int result;
  } cases[] = {
      {R"({"header":{"from":"app","to":"dev01","sessionid":"s","type":"candidate"},"msg":{"candidate":""}})", 0},
      {R"({"header":{"from":"app","to":"dev02","sessionid":"s","type":"candidate"},"msg":{}})", -1},
      {R"({"header":{"from":"app","to":"dev01","sessionid":"s","type":"candidate"}})", -1},
      {R"({"header":{"from":"app","to":"dev01","sessionid":"s","type":"candidate"},"msg":[]})", -1},
      {"not json", -1},
  };
  for (const auto& c : cases) {
    SignalingHeader h;
    cJSON* message = nullptr;
    EXPECT_EQ(orvi_p2p_signaling_check_incoming(c.json.data(), c.json.size(), "dev01", &h, &message), c.result)
        << c.json;
    // The parsed message is handed back only on success; the caller then owns it and deletes it.
    EXPECT_EQ(message != nullptr, c.result == 0);
    cJSON_Delete(message);
  }
}

// Repeats are found by message text: the same candidate text is refused with 1 even though the
// third argument changed from 1 to 2. The first text plus SIGNALING_MAX_RECORDS - 1 distinct ones
// fill the list exactly, so the next add returns -1 and the array size stays at the bound.
TEST(P2pSignaling, RecordListsDropRepeatsAndStayBounded) {
  SignalingRecords records;
  orvi_p2p_signaling_records_init(&records);
  std::string candidate = R"({"header":{"type":"candidate"},"msg":{"candidate":"a"}})";
  EXPECT_EQ(orvi_p2p_signaling_records_add(&records, "candidate", 1, candidate.data(), candidate.size()), 0);
  EXPECT_EQ(orvi_p2p_signaling_records_add(&records, "candidate", 2, candidate.data(), candidate.size()), 1);
  for (int i = 1; i < SIGNALING_MAX_RECORDS; ++i) {
    std::string text = "message " + std::to_string(i);
    EXPECT_EQ(orvi_p2p_signaling_records_add(&records, "candidate", 3, text.data(), text.size()), 0);
  }
  EXPECT_EQ(orvi_p2p_signaling_records_add(&records, "candidate", 4, "one more", 8), -1);
  EXPECT_EQ(cJSON_GetArraySize(records.list), SIGNALING_MAX_RECORDS);
  orvi_p2p_signaling_records_free(&records);
}

// The builder writes the header keys in a fixed order and emits every unset field as an empty
// string. It also escapes the quote in "from" and the CR LF in the sdp text.
TEST(P2pSignaling, BuiltMessagesKeepTheHeaderOrderAndEscapeTexts) {
  SignalingHeader h;
  memset(&h, 0, sizeof(h));
  strcpy(h.from, "dev\"01");
  strcpy(h.to, "app");
  strcpy(h.sessionid, "sid");
  strcpy(h.type, "offer");
  cJSON* msg = cJSON_CreateObject();
  cJSON_AddStringToObject(msg, "sdp", "v=0\r\n");
  char* text = orvi_p2p_signaling_build(&h, msg);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text,
               R"({"header":{"from":"dev\"01","to":"app","sub_dev_id":"","sessionid":"sid","moto_id":"","type":"offer","trace_id":""},"msg":{"sdp":"v=0\r\n"}})");
  cJSON_free(text);
  // The disconnect turns the header around: "from" becomes the given local id and "to" the
  // received "from". The two close reasons go into "msg" in that order.
  char* bye = orvi_p2p_signaling_build_disconnect(&h, "dev01", 0, 12);
  EXPECT_NE(std::string(bye).find(R"("from":"dev01","to":"dev\"01")"), std::string::npos) << bye;
  EXPECT_NE(std::string(bye).find(R"("msg":{"close_reason_local":0,"close_reason":12})"), std::string::npos) << bye;
  cJSON_free(bye);
}

// The recent offers are kept for 600000 ms: an id entered that long ago or
// longer is forgotten (its offer is new again), a younger one is a repeat.
uint64_t g_now_ms = 0;
// Setting g_now_ms drives the library's clock while this source is installed, which SetUp does and
// TearDown undoes.
uint64_t TestClock() { return g_now_ms; }

class P2pRecentSessions : public ::testing::Test {
 protected:
  // The context is built by hand, so its mutex is set up here. The clock starts at 5000000 ms and
  // each test only moves it forward.
  void SetUp() override {
    ctx_ = std::make_unique<RtcContext>();
    pthread_mutex_init(&ctx_->recent_mutex, nullptr);
    g_now_ms = 5000000;
    orvi_p2p_time_set_source(TestClock);
  }
  void TearDown() override {
    orvi_p2p_time_set_source(nullptr);
    pthread_mutex_destroy(&ctx_->recent_mutex);
  }
  std::unique_ptr<RtcContext> ctx_;
};

// Each case clears the list, enters "sid-old", moves the clock by age_ms and enters it again.
// Below 600000 ms the second add is a repeat (-1) and the first stamp stays; at or past 600000 ms
// the id is re-entered with the current time. The clock is never moved back, so each case starts
// where the previous one left it.
TEST_F(P2pRecentSessions, OffersAreRepeatsForSixHundredSeconds) {
  struct {
    uint64_t age_ms;
    bool repeat;
  } cases[] = {{0, true}, {1, true}, {599999, true}, {600000, false}, {600001, false}, {3600000, false}};
  for (const auto& c : cases) {
    ctx_->recent_count = 0;
    const uint64_t entered = g_now_ms;
    // The list was just cleared, so this first add must succeed.
    ASSERT_EQ(ctx_add_session(ctx_.get(), "sid-old"), 0);
    g_now_ms = entered + c.age_ms;
    EXPECT_EQ(ctx_add_session(ctx_.get(), "sid-old"), c.repeat ? -1 : 0) << c.age_ms;
    // A forgotten id is entered again, stamped now.
    ASSERT_EQ(ctx_->recent_count, 1) << c.age_ms;
    EXPECT_EQ(ctx_->recent[0].created_ms, c.repeat ? entered : g_now_ms) << c.age_ms;
  }
}

// Trace: sid-a is entered at 5000000 and sid-b at 5300000, then the clock reaches 5600000. Adding
// sid-b is then a repeat, and sid-a, exactly 600000 ms old, is gone from the list. That leaves one
// entry, so sid-a can be entered again.
TEST_F(P2pRecentSessions, OnlyTheOldEntriesAreForgotten) {
  ASSERT_EQ(ctx_add_session(ctx_.get(), "sid-a"), 0);
  g_now_ms += 300000;
  ASSERT_EQ(ctx_add_session(ctx_.get(), "sid-b"), 0);
  // sid-a reaches 600000 ms, sid-b is 300000 ms old.
  g_now_ms += 300000;
  EXPECT_EQ(ctx_add_session(ctx_.get(), "sid-b"), -1);
  ASSERT_EQ(ctx_->recent_count, 1);
  EXPECT_STREQ(ctx_->recent[0].session_id, "sid-b");
  EXPECT_EQ(ctx_add_session(ctx_.get(), "sid-a"), 0);
}

struct Sent {
  std::string path;
  std::string text;
};
// g_mutex guards g_sent, which the send callbacks fill and the tests read through Wait or direct
// copies.
std::mutex g_mutex;
std::vector<Sent> g_sent;

// Each test starts the library as device "dev01", with both send callbacks recording what goes out
// and which callback carried it. TearDown stops the library and resets the log level.
class P2pSignalingFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_sent.clear();
    }
    RtcOptions o;
    memset(&o, 0, sizeof(o));
    strcpy(o.local_id, "dev01");
    o.max_channel_number = 4;
    // No session may live: every offer is refused (reason 12) and answered
    // with "disconnect", which shows how each message was handled.
    o.max_session_number = 0;
    // Exactly len bytes are copied, so the text is kept whether or not it ends with a zero.
    o.on_signaling_mqtt = [](const char*, const char* msg, int len) {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_sent.push_back({"mqtt", std::string(msg, static_cast<size_t>(len))});
      return 0;
    };
    o.on_signaling_lan = [](const char*, const char* msg, int len) {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_sent.push_back({"lan", std::string(msg, static_cast<size_t>(len))});
      return 0;
    };
    ASSERT_EQ(orvi_p2p_rtc_init(&o), 0);
  }
  void TearDown() override {
    orvi_p2p_rtc_deinit();
    orvi_p2p_log_set_level(0);
  }
  // Builds an offer from "app7". The "path" key is added only when a path is given, and msg holds
  // an sdp and an empty "token" array.
  static std::string Offer(const std::string& sid, const std::string& to = "dev01", const std::string& path = "") {
    std::string p = path.empty() ? "" : R"(,"path":")" + path + "\"";
    return R"({"header":{"from":"app7","to":")" + to + R"(","sessionid":")" + sid + R"(","type":"offer")" + p +
           R"(},"msg":{"sdp":"v=0\r\n","token":[]}})";
  }
  // Delivery must be accepted at once; how the message is then handled shows only in what the
  // callbacks record.
  static void Deliver(const std::string& text) {
    ASSERT_EQ(orvi_p2p_rtc_set_signaling(0, text.data(), static_cast<int>(text.size())), 0);
  }
  // The inbox is handled in order: a connect's answer means every message
  // posted before it was handled.
  static void Settle() {
    // The connect to "x" serves only as a barrier, and its result is ignored.
    std::string token = R"({"ices":[]})";
    orvi_p2p_rtc_connect("x", token.data(), static_cast<int>(token.size()), "t", 0, 1000);
  }
  // Polls until at least n messages were sent, then returns a copy taken under the lock. Callers
  // compare the exact size to catch extra sends.
  static std::vector<Sent> Wait(size_t n) {
    WaitUntil([n] {
      std::lock_guard<std::mutex> lock(g_mutex);
      return g_sent.size() >= n;
    });
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_sent;
  }
};

// No path, "http" and "mqtt" are answered through the MQTT callback and "lan" through the LAN one.
// Each answer is a disconnect from dev01 to app7 with close reason 12, and exactly one message is
// added per offer.
TEST_F(P2pSignalingFlow, OffersThatCannotBecomeSessionsAreAnsweredOnTheirPath) {
  struct {
    std::string path;
    std::string carrier;
  } cases[] = {{"", "mqtt"}, {"http", "mqtt"}, {"lan", "lan"}, {"mqtt", "mqtt"}};
  size_t n = 0;
  for (const auto& c : cases) {
    Deliver(Offer("sid-" + std::to_string(n), "dev01", c.path));
    std::vector<Sent> sent = Wait(++n);
    ASSERT_EQ(sent.size(), n) << c.path;
    EXPECT_EQ(sent.back().path, c.carrier) << c.path;
    const std::string& text = sent.back().text;
    EXPECT_NE(text.find(R"("from":"dev01","to":"app7")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("type":"disconnect")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("close_reason":12)"), std::string::npos) << text;
  }
}

// Only two answers may appear: the first sid-a and the fresh sid-e. The repeat, the offer for
// dev02, a candidate with no session and an offer whose msg lacks a token send nothing. "{}" and
// "nope" are refused synchronously with -1.
TEST_F(P2pSignalingFlow, RefusedAndRepeatedMessagesGetNoAnswer) {
  Deliver(Offer("sid-a"));
  ASSERT_EQ(Wait(1).size(), 1u);
  Deliver(Offer("sid-a"));                 // repeated offer: dropped
  Deliver(Offer("sid-b", "dev02"));        // not for this device
  Deliver(R"({"header":{"from":"app7","to":"dev01","sessionid":"sid-c","type":"candidate"},"msg":{"candidate":""}})");
  std::string no_token = R"({"header":{"from":"app7","to":"dev01","sessionid":"sid-d","type":"offer"},"msg":{}})";
  Deliver(no_token);
  EXPECT_EQ(orvi_p2p_rtc_set_signaling(0, "{}", 2), -1);
  EXPECT_EQ(orvi_p2p_rtc_set_signaling(0, "nope", 4), -1);
  // All the ignored messages are handled before sid-e, so an answer to any of them would show up
  // ahead of sid-e's and break the size check.
  Settle();
  Deliver(Offer("sid-e"));  // a fresh offer still gets its answer, after the others
  std::vector<Sent> sent = Wait(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1].text.find("sid-e"), std::string::npos);
}

// Twenty distinct offers are each answered once. Afterwards sid-19 is still listed and dropped,
// while sid-0 is no longer listed and is answered again.
TEST_F(P2pSignalingFlow, RecentOffersAreForgottenAfterNineteenOthers) {
  for (int i = 0; i < 20; ++i) Deliver(Offer("sid-" + std::to_string(i)));
  ASSERT_EQ(Wait(20).size(), 20u);
  // sid-0 fell out of the list: answered again. sid-19 is still listed.
  Deliver(Offer("sid-19"));
  Deliver(Offer("sid-0"));
  std::vector<Sent> sent = Wait(21);
  // Settle catches any late send, so a count of exactly 21 shows that the repeated sid-19 sent
  // nothing and the last answer is sid-0's.
  Settle();
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    sent = g_sent;
  }
  ASSERT_EQ(sent.size(), 21u);
  EXPECT_NE(sent[20].text.find(R"("sessionid":"sid-0")"), std::string::npos) << sent[20].text;
}

// The v2 delivery attaches "viewer-3" to the offer's session id. A later message with the same
// sessionid, here a candidate, looks it up into the caller's buffer.
TEST_F(P2pSignalingFlow, UserStringsFollowTheSessionId) {
  std::string offer = Offer("sid-u");
  ASSERT_EQ(orvi_p2p_rtc_set_signaling_v2(0, offer.data(), static_cast<int>(offer.size()), "viewer-3"), 0);
  std::string later = R"({"header":{"from":"app7","to":"dev01","sessionid":"sid-u","type":"candidate"},"msg":{}})";
  char user[64];
  EXPECT_EQ(orvi_p2p_rtc_get_signaling_user_string(0, later.data(), static_cast<int>(later.size()), user, sizeof(user)), 0);
  EXPECT_STREQ(user, "viewer-3");
  // The offer was entered once: it was answered, and not taken as repeated.
  EXPECT_EQ(Wait(1).size(), 1u);
}

}  // namespace
