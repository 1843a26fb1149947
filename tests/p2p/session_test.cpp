// Sessions: path weights, the close reasons each way a session ends, blocked
// callers released by every close path, and the data-mode scenario: this
// process is the app (orvi_p2p_rtc_connect), p2p_peer the device
// (orvi_p2p_rtc_listen), signalling through the Python bridge (duplicates,
// delays), four channels of 4 MiB each way over a test path that loses 10 %
// and reorders, with one corrupted datagram.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "JoiningThread.h"
#include "ProgramRunner.h"
#include "SelfCommand.h"
#include "WaitUntil.h"
#include "bridge_link.h"
#include "channel_transfer.h"
#include "orvi_p2p_rtc.h"
#include "pool/orvi_p2p_slab.h"
#include "relay_alone.h"
#include "relay_netns.h"
#include "relay_twin.h"
#include "rtc/orvi_p2p_ctx.h"
#include "rtc/orvi_p2p_path.h"
#include "rtc/orvi_p2p_sdp.h"
#include "rtc/orvi_p2p_session.h"
#include "test_path.h"
#include "test_peers.h"

namespace {

TEST(P2pSession, PathWeights) {
  struct {
    int status[3];
    uint32_t weight[3];
  } cases[] = {
      {{1, 1, -1}, {100, 10, 0}},  {{-1, 2, 1}, {0, 100, 0}},   {{1, -1, 2}, {100, 0, 100}},
      {{2, 2, 2}, {100, 0, 0}},    {{0, 2, 0}, {0, 100, 0}},    {{1, 1, 2}, {100, 10, 100}},
      {{1, 0, 1}, {100, 0, 10}},   {{0, 1, 1}, {0, 100, 10}},   {{-1, -1, 1}, {0, 0, 100}},
      {{0, 0, 0}, {0, 0, 0}},      {{-1, -1, -1}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    uint32_t w[3] = {99, 99, 99};
    rtc_path_weights(c.status, w);
    EXPECT_EQ(w[0], c.weight[0]) << c.status[0] << c.status[1] << c.status[2];
    EXPECT_EQ(w[1], c.weight[1]) << c.status[0] << c.status[1] << c.status[2];
    EXPECT_EQ(w[2], c.weight[2]) << c.status[0] << c.status[1] << c.status[2];
  }
}

int AllowAuth(const char*, int, const char*, int) { return 0; }

// One library instance per case; what it sends is captured (no bridge).
class Library {
 public:
  explicit Library(uint32_t max_sessions = 4, bool auth = false) {
    RtcOptions options;
    memset(&options, 0, sizeof(options));
    snprintf(options.local_id, sizeof(options.local_id), "%s", "device-1");
    options.on_signaling_mqtt = BridgeLinkSend;
    if (auth) options.on_auth = AllowAuth;
    options.max_channel_number = 4;
    options.max_session_number = max_sessions;
    options.video_bitrate_kbps = 1000;
    ok_ = orvi_p2p_rtc_init(&options) == 0;
  }
  ~Library() {
    orvi_p2p_rtc_deinit();
    BridgeLinkStop();
    TestPathUninstall();
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// A message from the app to the device.
std::string Message(const std::string& type, const std::string& session_id, cJSON* msg) {
  cJSON* root = cJSON_CreateObject();
  cJSON* header = cJSON_AddObjectToObject(root, "header");
  cJSON_AddStringToObject(header, "from", "app-1");
  cJSON_AddStringToObject(header, "to", "device-1");
  cJSON_AddStringToObject(header, "sessionid", session_id.c_str());
  cJSON_AddStringToObject(header, "type", type.c_str());
  cJSON_AddItemToObject(root, "msg", msg);
  char* text = cJSON_PrintUnformatted(root);
  std::string out = text;
  cJSON_free(text);
  cJSON_Delete(root);
  return out;
}

// An app's offer: data mode with its AES key, or WebRTC mode.
std::string Offer(const std::string& session_id, bool webrtc) {
  static orvi_p2p_sdp sdp;
  orvi_p2p_sdp_init(&sdp, session_id.c_str(), "app", webrtc ? "sha-256 00:11" : "", "abcd",
                    "abcdefghijklmnopqrstuvwx", ORVI_P2P_SDP_SETUP_ACTPASS);
  if (webrtc) {
    orvi_p2p_sdp_add_media(&sdp, "audio0", "audio");
    orvi_p2p_sdp_add_media(&sdp, "video0", "video");
    orvi_p2p_sdp_add_audio_codec(&sdp, "PCMU", 0, 0x1111, 8000, 1);
    orvi_p2p_sdp_add_video_codec(&sdp, "H264", 96, 0x2222, 90000, "42001f");
  } else {
    orvi_p2p_sdp_add_media(&sdp, "orvi0", "orvi");
    orvi_p2p_sdp_add_data_codec(&sdp, "AES/KCP", 6001, 4);
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    orvi_p2p_sdp_set_aes_key(&sdp, key, sizeof(key));
  }
  static char text[8192];
  orvi_p2p_sdp_build(&sdp, "offer", text, sizeof(text));
  cJSON* msg = cJSON_CreateObject();
  cJSON_AddStringToObject(msg, "sdp", text);
  cJSON* token = cJSON_AddArrayToObject(msg, "token");
  cJSON* server = cJSON_CreateObject();
  cJSON_AddStringToObject(server, "urls", "test:path");
  cJSON_AddItemToArray(token, server);
  if (webrtc) cJSON_AddStringToObject(msg, "mode", "webrtc");
  return Message("offer", session_id, msg);
}

void Deliver(const std::string& text) {
  ASSERT_EQ(orvi_p2p_rtc_set_signaling(0, text.c_str(), static_cast<int>(text.size())), 0);
}

int Connect(int timeout_ms) {
  std::string token = "{\"ices\":[{\"urls\":\"test:path\"}]}";
  return orvi_p2p_rtc_connect("app-1", token.c_str(), static_cast<int>(token.size()), "trace-1", 0, timeout_ms);
}

// A caller blocked in connect while its session is still connecting: the
// event (given the session id of the offer sent) ends the session, and the
// caller gets -ESRCH.
void EndWhileConnecting(const std::function<void(const std::string&)>& event) {
  TestPathInstall(TestPathOptions());
  auto result = std::async(std::launch::async, [] { return Connect(30000); });
  std::string sid;
  ASSERT_TRUE(WaitUntil([&] { return !(sid = BridgeLinkFind("offer")).empty(); }, 10000));
  event(sid);
  EXPECT_EQ(result.get(), -ESRCH);
}

// Each way a session ends, with the reason its "disconnect" carries and
// what a caller blocked in connect or listen gets.
TEST(P2pSession, CloseReasons) {
  struct Case {
    const char* name;
    std::function<void()> run;  // ends with the expectations of its caller
    int reason;
  } cases[] = {
      {"every path fails to be created",
       [] {
         TestPathUninstall();
         EXPECT_EQ(Connect(5000), -ESRCH);
       },
       10},
      {"connect time-out",
       [] {
         TestPathInstall(TestPathOptions());
         EXPECT_EQ(Connect(1000), -ESRCH);
       },
       10},
      {"peer disconnect while connecting",
       [] {
         EndWhileConnecting([](const std::string& sid) {
           cJSON* msg = cJSON_CreateObject();
           cJSON_AddNumberToObject(msg, "close_reason_local", 0);
           cJSON_AddNumberToObject(msg, "close_reason", 4);
           Deliver(Message("disconnect", sid, msg));
         });
       },
       5},
      {"local id reset while connecting",
       [] { EndWhileConnecting([](const std::string&) { orvi_p2p_rtc_reset_local_id("device-2"); }); }, 11},
      {"connect break while connecting",
       [] {
         EndWhileConnecting([](const std::string&) {
           // Nothing in the library posts it; the worker accepts it.
           RtcContext* ctx = ctx_acquire();
           ASSERT_NE(ctx, nullptr);
           std::string command = R"({"cmd":"connect_break","args":{}})";
           ctx_post(ctx, CTX_TOPIC_CONTROL, command.c_str(), command.size());
           ctx_release(ctx);
         });
       },
       3},
      {"incoming WebRTC offer without an auth callback",
       [] {
         TestPathInstall(TestPathOptions());
         test_support::JoiningThread listener([] { return orvi_p2p_rtc_listen(); },
                                              [] { orvi_p2p_rtc_listen_break(); });
         Deliver(Offer("sid-auth", true));
         ASSERT_TRUE(WaitUntil([] { return BridgeLinkHasSent("disconnect"); }, 10000));
         orvi_p2p_rtc_listen_break();
         // The failed session was closed by the listener, which went on to
         // the break.
         EXPECT_EQ(listener.get(), -EBUSY);
       },
       7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Library library;
    ASSERT_TRUE(library.ok());
    c.run();
    EXPECT_EQ(BridgeLinkCloseReason(), c.reason);
  }
}

TEST(P2pSession, AnOfferOverTheSessionLimitIsAnsweredWithReasonTwelve) {
  Library library(1);
  ASSERT_TRUE(library.ok());
  TestPathInstall(TestPathOptions());
  Deliver(Offer("sid-first", false));
  // The first offer became a session: it answers.
  ASSERT_TRUE(WaitUntil([] { return BridgeLinkHasSent("answer", "sid-first"); }, 10000));
  Deliver(Offer("sid-second", false));
  EXPECT_EQ(BridgeLinkCloseReason("sid-second"), 12);
  // A repeated offer creates nothing and is answered again, at most every 500 ms.
  size_t before = BridgeLinkSent().size();
  Deliver(Offer("sid-first", false));
  EXPECT_TRUE(WaitUntil([&] { return BridgeLinkSent().size() > before; }, 5000));
}

// A caller whose path is still checking and that has no answer sends its
// offer again 1500, 3000 and 6000 ms after the start: four offers before an
// 8000 ms time-out.
TEST(P2pSession, TheCallerRetransmitsItsOfferAtDoublingIntervals) {
  Library library;
  ASSERT_TRUE(library.ok());
  TestPathInstall(TestPathOptions());
  EXPECT_EQ(Connect(8000), -ESRCH);
  int offers = 0, candidates = 0;
  for (const std::string& text : BridgeLinkSent()) {
    if (text.find(R"("type":"offer")") != std::string::npos) offers++;
    if (text.find(R"("type":"candidate")") != std::string::npos) candidates++;
  }
  EXPECT_EQ(offers, 4);
  // Every recorded message goes again: the local candidate too.
  EXPECT_EQ(candidates, 4);
  EXPECT_EQ(BridgeLinkCloseReason(), 10);
}

// The "disconnect" sent for a session, parsed (null when none was sent).
cJSON* SentDisconnect(const std::string& session_id) {
  for (const std::string& text : BridgeLinkSent()) {
    if (text.find(R"("type":"disconnect")") == std::string::npos) continue;
    if (!session_id.empty() && text.find("\"" + session_id + "\"") == std::string::npos) continue;
    return cJSON_Parse(text.c_str());
  }
  return nullptr;
}

// Runs f with the session list held (the worker takes no command that
// needs it meanwhile) and the newest live session, or null.
void WithSessionsHeld(const std::function<void(RtcSession*)>& f) {
  RtcContext* ctx = ctx_acquire();
  if (ctx == nullptr) {
    f(nullptr);
    return;
  }
  pthread_mutex_lock(&ctx->session_mutex);
  f(ctx->sessions != nullptr ? static_cast<RtcSession*>(ctx->sessions->session) : nullptr);
  pthread_mutex_unlock(&ctx->session_mutex);
  ctx_release(ctx);
}

// A data-mode offer over the test path, answered by this library.
bool OfferAnswered(const std::string& session_id) {
  TestPathInstall(TestPathOptions());
  std::string offer = Offer(session_id, false);
  if (orvi_p2p_rtc_set_signaling(0, offer.c_str(), static_cast<int>(offer.size())) != 0) return false;
  return WaitUntil([&] { return BridgeLinkHasSent("answer", session_id); }, 10000);
}

// Two closes in one turn of the worker (the session list held meanwhile,
// so the worker takes both before the session runs): the "disconnect"
// carries the first one's local reason.
TEST(P2pSession, ASecondCloseKeepsTheFirstLocalReason) {
  Library library;
  ASSERT_TRUE(library.ok());
  ASSERT_TRUE(OfferAnswered("sid-close"));
  int handle = 0;
  WithSessionsHeld([&](RtcSession* s) {
    handle = s != nullptr ? s->entry.handle : 0;
    orvi_p2p_rtc_close(handle, 21);
    orvi_p2p_rtc_close(handle, 22);
  });
  ASSERT_GT(handle, 0);
  ASSERT_EQ(BridgeLinkCloseReason("sid-close"), 4);
  cJSON* sent = SentDisconnect("sid-close");
  ASSERT_NE(sent, nullptr);
  const cJSON* local = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(sent, "msg"),
                                                        "close_reason_local");
  EXPECT_TRUE(cJSON_IsNumber(local) && local->valueint == 21);
  cJSON_Delete(sent);
}

// A callee whose offer is repeated answers again at most every 500 ms:
// five repeats in one turn of the worker bring one more answer; a repeat
// 500 ms later another.
TEST(P2pSession, RepeatedOffersAreAnsweredAtMostEvery500Ms) {
  Library library;
  ASSERT_TRUE(library.ok());
  ASSERT_TRUE(OfferAnswered("sid-again"));
  const std::string offer = Offer("sid-again", false);
  auto answers = [] {
    int n = 0;
    for (const std::string& text : BridgeLinkSent())
      if (text.find(R"("type":"answer")") != std::string::npos) n++;
    return n;
  };
  WithSessionsHeld([&](RtcSession*) {
    for (int i = 0; i < 5; ++i) Deliver(offer);
  });
  ASSERT_TRUE(WaitUntil([&] { return answers() >= 2; }, 5000));
  // The five repeats are all taken by now (a repeat posts one command; the
  // sixth one below comes after them): still only one more answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(answers(), 2);
  Deliver(offer);
  EXPECT_TRUE(WaitUntil([&] { return answers() >= 3; }, 5000));
}

// "set_remote_online" halves the caller's retransmission interval: the
// offer goes at 0, 750, 1500, 3000 and 6000 ms, five times before an 8000
// ms time-out instead of four (whenever in the first six seconds the
// command lands, it adds exactly one sending).
TEST(P2pSession, RemoteOnlineHalvesTheRetransmissionInterval) {
  Library library;
  ASSERT_TRUE(library.ok());
  TestPathInstall(TestPathOptions());
  auto result = std::async(std::launch::async, [] { return Connect(8000); });
  ASSERT_TRUE(WaitUntil([] { return BridgeLinkHasSent("offer"); }, 5000));
  orvi_p2p_rtc_set_remote_online("app-1");
  EXPECT_EQ(result.get(), -ESRCH);
  int offers = 0;
  for (const std::string& text : BridgeLinkSent())
    if (text.find(R"("type":"offer")") != std::string::npos) offers++;
  EXPECT_EQ(offers, 5);
}

// An offer whose tokens name a path kind: "token" (ICE) or "tcp_token".
std::string OfferWith(const std::string& session_id, bool webrtc, const char* token_member) {
  std::string text = Offer(session_id, webrtc);
  cJSON* root = cJSON_Parse(text.c_str());
  cJSON* msg = cJSON_GetObjectItemCaseSensitive(root, "msg");
  cJSON* token = cJSON_DetachItemFromObjectCaseSensitive(msg, "token");
  if (strcmp(token_member, "tcp_token") == 0) {
    cJSON_Delete(token);
    token = cJSON_CreateObject();
    cJSON_AddStringToObject(token, "urls", "test:tcp");
  }
  cJSON_AddItemToObject(msg, token_member, token);
  char* printed = cJSON_PrintUnformatted(root);
  std::string out = printed;
  cJSON_free(printed);
  cJSON_Delete(root);
  return out;
}

// A stand-in TCP relay: connected as soon as the loop turns, carrying nothing.
struct TcpStandIn {
  RtcPath base;
  RtcPathEvents events;
  uv_timer_t* timer;
};

int StandInSend(RtcPath*, const uint8_t*, size_t) { return 0; }

void StandInDestroy(RtcPath* path) {
  auto* p = reinterpret_cast<TcpStandIn*>(path);
  uv_timer_stop(p->timer);
  uv_close(reinterpret_cast<uv_handle_t*>(p->timer), [](uv_handle_t* h) { free(h); });
  delete p;
}

RtcPath* StandInCreate(const RtcPathConfig* config, const RtcPathEvents* events) {
  static const RtcPathOps kOps = {StandInSend, nullptr, nullptr, StandInDestroy, nullptr, nullptr};
  auto* p = new TcpStandIn();
  p->base.ops = &kOps;
  p->events = *events;
  p->timer = static_cast<uv_timer_t*>(calloc(1, sizeof(uv_timer_t)));
  uv_timer_init(config->loop, p->timer);
  p->timer->data = p;
  uv_timer_start(p->timer, [](uv_timer_t* t) {
    auto* self = static_cast<TcpStandIn*>(t->data);
    self->events.on_status(self->events.session, RTC_PATH_TCP, 1);
  }, 0, 0);
  return &p->base;
}

// An ICE-only session whose peer signals the end of its candidates (an
// empty "candidate") fails as soon as ICE has nothing left to check,
// instead of at the 15 s connect time-out. Here the library's own agent
// has no server to gather from and the peer offers no candidate at all.
TEST(P2pSession, AnIceOnlySessionFailsOnceThePeersCandidatesAreSpent) {
  TestPathUninstall();  // init puts the library's own ICE agent in
  Library library;
  ASSERT_TRUE(library.ok());
  std::string offer = Offer("sid-spent", false);
  size_t at = offer.find(R"({"urls":"test:path"})");
  ASSERT_NE(at, std::string::npos);
  offer.erase(at, strlen(R"({"urls":"test:path"})"));  // "token":[]
  Deliver(offer);
  cJSON* msg = cJSON_CreateObject();
  cJSON_AddStringToObject(msg, "candidate", "");
  auto start = std::chrono::steady_clock::now();
  Deliver(Message("candidate", "sid-spent", msg));
  EXPECT_EQ(BridgeLinkCloseReason("sid-spent"), 10);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(),
            10000);
  // The door's own end of candidates went out too.
  bool sent_end = false;
  for (const std::string& text : BridgeLinkSent())
    sent_end = sent_end || text.find(R"("candidate":"")") != std::string::npos;
  EXPECT_TRUE(sent_end);
}

// DTLS and SRTP run over ICE only: a WebRTC session whose one path is the
// TCP relay connects and then fails in the key negotiation with reason 2.
TEST(P2pSession, AWebRtcSessionOverTheTcpRelayAloneFailsWithReasonTwo) {
  Library library(4, true);
  ASSERT_TRUE(library.ok());
  TestPathUninstall();
  rtc_path_register(RTC_PATH_TCP, StandInCreate);
  Deliver(OfferWith("sid-tcp", true, "tcp_token"));
  int reason = BridgeLinkCloseReason("sid-tcp");
  rtc_path_register(RTC_PATH_TCP, nullptr);
  EXPECT_EQ(reason, 2);
}

// The session's slab hands out blocks from slabs of 101 blocks of 1600
// bytes (100 asked for; the 4096-byte rounding gives one more).
TEST(P2pSession, ChannelBlocksComeFromSlabsOf101) {
  Library library;
  ASSERT_TRUE(library.ok());
  ASSERT_TRUE(OfferAnswered("sid-slab"));
  uint32_t total = 0;
  WithSessionsHeld([&](RtcSession* s) {
    total = s != nullptr && s->slab != nullptr ? orvi_p2p_slab_total_blocks(s->slab) : 0;
  });
  // The answer went in-band too: one slab was taken for it.
  EXPECT_EQ(total, 101u);
}

// AES callbacks whose encryption can be held, so a caller stays inside a
// per-session call as long as the test wants.
std::mutex g_hold_mutex;
std::condition_variable g_hold_cond;
bool g_hold = false, g_held = false;

int HoldCreate(void** ctx, const char*, const char*, const uint8_t*, int) {
  *ctx = &g_hold_mutex;
  return 0;
}
int HoldDestroy(void*) { return 0; }
int HoldEncrypt(void*, int len, const uint8_t*, const uint8_t* in, uint8_t* out) {
  std::unique_lock<std::mutex> lock(g_hold_mutex);
  g_held = true;
  g_hold_cond.notify_all();
  g_hold_cond.wait(lock, [] { return !g_hold; });
  memcpy(out, in, static_cast<size_t>(len));
  return 0;
}
int HoldDecrypt(void*, int len, const uint8_t*, const uint8_t* in, uint8_t* out) {
  memcpy(out, in, static_cast<size_t>(len));
  return 0;
}

// Deinit frees no session a caller still holds, however long it holds it
// (here 10 s, twice what the worker once waited before freeing it anyway):
// it returns after the caller has left.
TEST(P2pSession, DeinitWaitsForACallerInsideASessionCall) {
  LibraryStopAtEnd library;
  RtcOptions options;
  memset(&options, 0, sizeof(options));
  snprintf(options.local_id, sizeof(options.local_id), "%s", "device-1");
  options.on_signaling_mqtt = BridgeLinkSend;
  options.cb.aes = {HoldCreate, HoldDestroy, HoldEncrypt, HoldDecrypt};
  options.max_channel_number = 4;
  options.max_session_number = 4;
  TestPathInstall(TestPathOptions());
  ASSERT_EQ(orvi_p2p_rtc_init(&options), 0);
  Deliver(Offer("sid-held", false));
  // The session's own in-band messages (answer, candidate) are encrypted
  // on the worker: they are out before encryption is held.
  ASSERT_TRUE(WaitUntil([] { return BridgeLinkHasSent("candidate", "sid-held"); }, 10000));
  int handle = 0;
  WithSessionsHeld([&](RtcSession* s) { handle = s != nullptr ? s->entry.handle : 0; });
  {
    std::lock_guard<std::mutex> lock(g_hold_mutex);
    g_hold = true;
    g_held = false;
  }
  auto release = [] {
    {
      std::lock_guard<std::mutex> lock(g_hold_mutex);
      g_hold = false;
    }
    g_hold_cond.notify_all();
  };
  // Released however the case ends: a held caller would hold the case.
  test_support::JoiningThread sender([handle] { return orvi_p2p_rtc_send(handle, 1, "held", 4, 0); }, release);
  {
    std::unique_lock<std::mutex> lock(g_hold_mutex);
    ASSERT_TRUE(g_hold_cond.wait_for(lock, std::chrono::seconds(10), [] { return g_held; }));
  }
  auto deinit = std::async(std::launch::async, [] { return orvi_p2p_rtc_deinit(); });
  EXPECT_EQ(deinit.wait_for(std::chrono::seconds(10)), std::future_status::timeout);
  release();
  EXPECT_EQ(sender.get(), 4);
  EXPECT_EQ(deinit.get(), 0);
}

// A reader blocked without limit in a session that is only connecting
// cannot exist (no handle yet); once connected, closing the session lets
// it go with -EACCES. Covered by the scenario below, both ways.

TEST(P2pSession, DataModeFourChannelsBothWaysOverALossyPath) {
  const uint32_t kSeed = 31;
  const size_t kBytes = 4u << 20;
  const int kBridgePort = 4471;
  LibraryStopAtEnd library;
  test_support::Program bridge;
  ASSERT_TRUE(bridge.Start({P2P_TEST_PYTHON, std::string(P2P_TEST_SOURCE_DIR) + "/signaling_bridge.py", "--port",
                            std::to_string(kBridgePort), "--seed", "7", "--dup", "30", "--delay-ms", "40"}));
  ASSERT_TRUE(WaitUntil([&] { return UdpPortBound(kBridgePort); }, 20000));
  test_support::Program device;
  std::vector<std::string> device_argv = ProgramCommand(P2P_PEER);
  device_argv.insert(device_argv.end(), {"--role", "device", "--id", "device-1", "--remote", "app-1", "--bridge",
                                         std::to_string(kBridgePort), "--bytes", std::to_string(kBytes), "--seed",
                                         std::to_string(kSeed), "--loss", "10", "--reorder", "10"});
  ASSERT_TRUE(device.Start(device_argv));

  TestPathOptions path;
  path.loss_percent = 10;
  path.reorder_percent = 10;
  path.seed = kSeed;
  path.flip_datagram = 50;  // the device drops it: "invalid md code"
  TestPathInstall(path);
  ASSERT_TRUE(StartAppLibrary(kBridgePort));
  std::string token = "{\"ices\":[{\"urls\":\"test:path\"}]}";
  int handle = orvi_p2p_rtc_connect("device-1", token.c_str(), static_cast<int>(token.size()), "trace-1", 0, 30000);
  ASSERT_GT(handle, 0);
  RtcSessionInfo info;
  ASSERT_EQ(orvi_p2p_rtc_get_session_info(handle, &info), 0);
  EXPECT_EQ(info.is_webrtc, 0u);
  EXPECT_STREQ(info.trace_id, "trace-1");
  RtcMediaFrame frame = {};
  EXPECT_EQ(orvi_p2p_rtc_push_frame(handle, &frame), -EAGAIN);  // not a media session
  EXPECT_EQ(orvi_p2p_rtc_send(handle, 4, "x", 1, 0), -EIO);

  std::vector<ChannelResult> results = RunChannelTransfer(handle, 4, kSeed, 0, kBytes);
  for (int ch = 0; ch < 4; ++ch) {
    std::vector<uint8_t> want = TestPattern(kSeed, 100 + static_cast<uint32_t>(ch), kBytes);
    EXPECT_EQ(results[static_cast<size_t>(ch)].received, kBytes) << ch;
    EXPECT_EQ(results[static_cast<size_t>(ch)].sha256, Sha256Hex(want.data(), want.size())) << ch;
  }
  EXPECT_EQ(TestPathFlipped(), 1);
  // Everything written has been acknowledged by the device before the close.
  for (int ch = 0; ch < 4; ++ch)
    EXPECT_TRUE(WaitUntil([handle, ch] { return orvi_p2p_rtc_get_unsent_count(handle, ch) == 0; }, 60000)) << ch;
  int send_backlog = -1, recv_backlog = -1;
  EXPECT_EQ(orvi_p2p_rtc_check_buffer(handle, 1, &send_backlog, &recv_backlog), 0);
  EXPECT_EQ(send_backlog, 0);
  EXPECT_EQ(orvi_p2p_rtc_check_closed(handle), 0);

  // Closing releases a reader blocked without limit here, and the device's
  // reader through the "disconnect" it gets.
  // The close waits until the reader's thread is about to read: a loaded
  // machine may start that thread late, and a read that begins after the
  // close finds no session at all.
  std::atomic<bool> reading{false};
  auto blocked = std::async(std::launch::async, [handle, &reading] {
    uint8_t buf[16];
    int len = sizeof(buf);
    reading = true;
    return orvi_p2p_rtc_recv(handle, 2, buf, &len, -1);
  });
  EXPECT_TRUE(WaitUntil([&reading] { return reading.load(); }, 10000));
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  orvi_p2p_rtc_close(handle, 0);
  EXPECT_EQ(blocked.get(), -EACCES);
  EXPECT_EQ(BridgeLinkCloseReason(), 4);
  test_support::ProgramResult out = device.Wait(std::chrono::seconds(60));
  EXPECT_EQ(out.status, 0) << out.output.substr(out.output.size() > 4000 ? out.output.size() - 4000 : 0);
  for (int ch = 0; ch < 4; ++ch) {
    std::vector<uint8_t> want = TestPattern(kSeed, static_cast<uint32_t>(ch), kBytes);
    std::string line = "RECV " + std::to_string(ch) + " " + std::to_string(kBytes) + " " +
                       Sha256Hex(want.data(), want.size()) + " 0 0";
    EXPECT_NE(out.output.find(line), std::string::npos) << line;
  }
  EXPECT_NE(out.output.find("invalid md code"), std::string::npos);
  EXPECT_NE(out.output.find("RELEASED -13 CLOSED -13"), std::string::npos);
  // The handle is gone once the worker has let the session go.
  EXPECT_TRUE(WaitUntil([handle] { return orvi_p2p_rtc_check_closed(handle) == -EAGAIN; }, 5000));
}

// The session's own "disconnect" as an in-band frame of the extra channel
// (type 0, version 1, length, the text with path "relay", padded to 4 bytes);
// empty when the session has no information.
std::vector<uint8_t> InbandDisconnectFrame(int handle) {
  RtcSessionInfo info;
  if (orvi_p2p_rtc_get_session_info(handle, &info) != 0) return {};
  cJSON* msg = cJSON_CreateObject();
  cJSON_AddNumberToObject(msg, "close_reason_local", 0);
  cJSON_AddNumberToObject(msg, "close_reason", 4);
  std::string text = Message("disconnect", info.session_id, msg);
  size_t type_at = text.find(R"("type":"disconnect")");
  if (type_at == std::string::npos) return {};
  text.insert(type_at, R"("path":"relay",)");
  std::vector<uint8_t> frame = {0, 1, static_cast<uint8_t>(text.size() >> 8), static_cast<uint8_t>(text.size())};
  frame.insert(frame.end(), text.begin(), text.end());
  while (frame.size() % 4 != 0) frame.push_back(0);
  return frame;
}

// The UDP relay alone carries the session (ICE is not offered), and the
// extra channel carries signalling in-band: a "disconnect" written there as
// an in-band frame closes the device's session.
TEST(P2pSession, DataModeOverTheRelayAloneWithInbandSignalling) {
  const uint32_t kSeed = 32;
  const size_t kBytes = 256u << 10;
  RelayAloneScenario scenario(4472, 4473, 4474);
  int handle = scenario.Start(kSeed, kBytes);
  ASSERT_GT(handle, 0);
  std::vector<ChannelResult> results = RunChannelTransfer(handle, 4, kSeed, 0, kBytes);
  for (int ch = 0; ch < 4; ++ch) {
    std::vector<uint8_t> want = TestPattern(kSeed, 100 + static_cast<uint32_t>(ch), kBytes);
    EXPECT_EQ(results[static_cast<size_t>(ch)].sha256, Sha256Hex(want.data(), want.size())) << ch;
  }
  std::vector<uint8_t> frame = InbandDisconnectFrame(handle);
  ASSERT_FALSE(frame.empty());
  EXPECT_EQ(orvi_p2p_rtc_send_extra(handle, frame.data(), static_cast<int>(frame.size()), 1000),
            static_cast<int>(frame.size()));
  test_support::ProgramResult out = scenario.device.Wait(std::chrono::seconds(60));
  EXPECT_EQ(out.status, 0) << out.output.substr(out.output.size() > 4000 ? out.output.size() - 4000 : 0);
  EXPECT_NE(out.output.find("RELEASED -13 CLOSED -13"), std::string::npos);
  // The device's own "disconnect" reaches this side through the bridge.
  EXPECT_TRUE(WaitUntil([handle] { return orvi_p2p_rtc_check_closed(handle) == -EACCES; }, 10000));
  EXPECT_EQ(BridgeLinkCloseReason(), 5);
  orvi_p2p_rtc_close(handle, 0);
}

// With the cloud gone (the bridge ends), a session the user closes still
// tells the peer: its "disconnect" leaves in-band through the relay before
// the session lets its channels and paths go.
TEST(P2pSession, AClosedSessionsInbandDisconnectLeavesBeforeItsPaths) {
  const uint32_t kSeed = 36;
  RelayAloneScenario scenario(4494, 4495, 4496);
  int handle = scenario.Start(kSeed, 4096);
  ASSERT_GT(handle, 0);
  std::vector<ChannelResult> results = RunChannelTransfer(handle, 4, kSeed, 0, 4096);
  for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(results[static_cast<size_t>(ch)].received, 4096u) << ch;
  scenario.bridge.Wait(std::chrono::milliseconds(0));  // ends it
  orvi_p2p_rtc_close(handle, 7);
  test_support::ProgramResult out = scenario.device.Wait(std::chrono::seconds(30));
  EXPECT_NE(out.output.find("RELEASED -13 CLOSED -13"), std::string::npos)
      << out.output.substr(out.output.size() > 4000 ? out.output.size() - 4000 : 0);
  EXPECT_EQ(BridgeLinkCloseReason("", 1000), 4);
}

// The library's own relays carry data-mode sessions through the relay twin,
// each scenario in three namespaces of its own (RelayNetworks): this
// process is the app in one, the twin and the signalling bridge sit in the
// relay's, p2p_peer is the device in the third. The app's token holds one
// relay only; the device opens the same relay from the offer's token.
struct RelayCase {
  const char* name;
  const char* member;             // the token member the app gets
  std::vector<std::string> twin;  // the twin's listeners and fault switches
  size_t bytes;                   // per channel, each way
  bool hosts;                     // "relay.orvi.example" names the relay's IPv6 address
  std::vector<std::string> shown;  // twin event lines, each at least as often as listed
};

size_t CountLines(const std::string& text, const std::string& line) {
  size_t n = 0;
  for (size_t at = text.find(line + "\n"); at != std::string::npos; at = text.find(line + "\n", at + 1))
    if (at == 0 || text[at - 1] == '\n') ++n;
  return n;
}

void PrintTo(const RelayCase& c, std::ostream* os) { *os << c.name; }

const int kRelayBridgePort = 4480;

// The namespaces, the twin, the bridge and the device (given its argument
// tail) up, this process's library linked to the bridge; then the app's
// session over the case's relay. 0 when something could not start.
class RelayScenario {
 public:
  int Start(const RelayCase& c, const std::vector<std::string>& device_args) {
    if (c.hosts && !BindHostsFile(RelayNetworks::kRelay6, "relay.orvi.example")) return 0;
    TestPathUninstall();  // the relays register themselves at init
    if (!nets.Create()) return 0;
    std::vector<std::string> twin_args = c.twin;
    twin_args.insert(twin_args.end(), {"--domain", "relay.orvi.example"});
    if (!twin.Start(twin_args, nets.InRelay({}))) return 0;
    if (!bridge.Start(nets.InRelay({P2P_TEST_PYTHON, std::string(P2P_TEST_SOURCE_DIR) + "/signaling_bridge.py",
                                    "--host", RelayNetworks::kRelay4, "--port", std::to_string(kRelayBridgePort),
                                    "--seed", "9"})))
      return 0;
    if (!WaitUntil([&] { return nets.RelayUdpBound(kRelayBridgePort); }, 20000)) return 0;
    std::vector<std::string> argv = ProgramCommand(P2P_PEER);
    argv.insert(argv.end(), {"--role", "device", "--id", "device-1", "--bridge", std::to_string(kRelayBridgePort),
                             "--bridge-host", RelayNetworks::kRelay4});
    argv.insert(argv.end(), device_args.begin(), device_args.end());
    if (!device.Start(nets.InDevice(argv))) return 0;
    if (!StartAppLibrary(kRelayBridgePort, RelayNetworks::kRelay4)) return 0;
    std::string token = std::string("{\"") + c.member + "\":" + twin.Token(c.member) + "}";
    return orvi_p2p_rtc_connect("device-1", token.c_str(), static_cast<int>(token.size()), "trace-3", 0, 30000);
  }
  ~RelayScenario() {
    orvi_p2p_rtc_deinit();
    BridgeLinkStop();
  }

  RelayNetworks nets;  // first: it goes last
  RelayTwin twin;
  test_support::Program bridge;
  test_support::Program device;
};

class P2pRelaySession : public ::testing::TestWithParam<RelayCase> {};

// Four channels each way carry their test pattern whole, and everything
// written is acknowledged by the device.
void TransferOnFourChannels(int handle, uint32_t seed, size_t bytes) {
  std::vector<ChannelResult> results = RunChannelTransfer(handle, 4, seed, 0, bytes);
  for (int ch = 0; ch < 4; ++ch) {
    std::vector<uint8_t> want = TestPattern(seed, 100 + static_cast<uint32_t>(ch), bytes);
    EXPECT_EQ(results[static_cast<size_t>(ch)].received, bytes) << ch;
    EXPECT_EQ(results[static_cast<size_t>(ch)].sha256, Sha256Hex(want.data(), want.size())) << ch;
  }
  for (int ch = 0; ch < 4; ++ch)
    EXPECT_TRUE(WaitUntil([handle, ch] { return orvi_p2p_rtc_get_unsent_count(handle, ch) == 0; }, 60000)) << ch;
}

// Data goes both ways on every channel, and a "disconnect" written in-band
// on the extra channel (path "relay") closes the device's session.
TEST_P(P2pRelaySession, CarriesDataBothWaysAndInbandSignalling) {
  const RelayCase& c = GetParam();
  if (c.hosts && RanInFreshProcess()) return;
  const uint32_t kSeed = 33;
  RelayScenario scenario;
  int handle = scenario.Start(c, {"--bytes", std::to_string(c.bytes), "--seed", std::to_string(kSeed)});
  ASSERT_GT(handle, 0);
  TransferOnFourChannels(handle, kSeed, c.bytes);
  std::vector<uint8_t> frame = InbandDisconnectFrame(handle);
  ASSERT_FALSE(frame.empty());
  EXPECT_EQ(orvi_p2p_rtc_send_extra(handle, frame.data(), static_cast<int>(frame.size()), 1000),
            static_cast<int>(frame.size()));
  test_support::ProgramResult out = scenario.device.Wait(std::chrono::seconds(60));
  EXPECT_EQ(out.status, 0) << out.output.substr(out.output.size() > 4000 ? out.output.size() - 4000 : 0);
  for (int ch = 0; ch < 4; ++ch) {
    std::vector<uint8_t> want = TestPattern(kSeed, static_cast<uint32_t>(ch), c.bytes);
    std::string line = "RECV " + std::to_string(ch) + " " + std::to_string(c.bytes) + " " +
                       Sha256Hex(want.data(), want.size()) + " 0 0";
    EXPECT_NE(out.output.find(line), std::string::npos) << line;
  }
  EXPECT_NE(out.output.find("RELEASED -13 CLOSED -13"), std::string::npos);
  // The twin paired the two ends of the one relay session.
  std::string events = scenario.twin.Events();
  EXPECT_NE(events.find("paired"), std::string::npos) << events;
  for (const std::string& line : c.shown) {
    size_t listed = static_cast<size_t>(std::count(c.shown.begin(), c.shown.end(), line));
    EXPECT_GE(CountLines(events, line), listed) << line << "\n" << events;
  }
  orvi_p2p_rtc_close(handle, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Relays, P2pRelaySession,
    ::testing::Values(
        // 1 MiB a channel over TCP: every byte passes the Python twin twice
        // (record in, record out), the costliest part on a crowded machine;
        // the slow-relay case below holds the TCP copies to account.
        RelayCase{"TcpRelayOnly", "tcpRelay", {"--tcp", "203.0.113.32:7361"}, 1u << 20, false, {}},
        RelayCase{"UdpRelayOnly", "udpRelay", {"--udp", "203.0.113.32:7362"}, 4u << 20, false, {}},
        // Both ends reach both servers; the slower one's complete comes
        // late, so both ends select the other and close it (before the
        // late complete, which then never goes out).
        RelayCase{"FirstOfTwoTcpServers",
                  "tcpRelay",
                  {"--tcp", "203.0.113.32:7363", "--tcp", "203.0.113.32:7364", "--fault", "delay_complete@7363=700"},
                  256u << 10,
                  false,
                  {"complete tcp:7364 0", "complete tcp:7364 1", "closed tcp:7363", "closed tcp:7363"}},
        RelayCase{"Tcp6EntryThroughTheHostsFile", "tcpRelay", {"--tcp", "[2001:db8:32::1]:7365"}, 256u << 10, true,
                  {"complete tcp:7365 0", "complete tcp:7365 1"}}),
    [](const ::testing::TestParamInfo<RelayCase>& info) { return info.param.name; });

// A relay that reads slowly (1 MB/s each way, through a small receive
// buffer): the data waits on this side longer than the reliable transport's
// time-out, so every segment in flight times out again and again. Its
// copies must not queue up behind the first ones (once they did, tens of MB
// queued and data hardly moved): an end sends a copy over TCP only as a
// segment's 8th, 16th, 32nd... transmission, and only while nothing waits
// on its side; a copy due while something does is left off and owed (it
// goes on a later time-out that finds nothing waiting). How many copies
// go depends on how long the acknowledgements take, so on how busy the
// machine is: what is held here is the decision on each copy, as both ends
// count them.
// The device's count, from its "TCP COPIES" line.
bool DeviceTcpCopies(const std::string& output, RtcTcpCopyCounts* c) {
  size_t at = output.find("\nTCP COPIES ");
  return at != std::string::npos &&
         sscanf(output.c_str() + at, "\nTCP COPIES %" SCNu64 " %" SCNu64 " %" SCNx64 " %" SCNu64 " %" SCNu64, &c->sent,
                &c->held, &c->transmissions, &c->most_queued, &c->late) == 5;
}

// Copies on schedule only as the 8th, 16th, 32nd (or a later power of two)
// transmission (the others late, owed for one held), none behind bytes
// still waiting.
void ExpectCopiesOnSchedule(const RtcTcpCopyCounts& c, const char* end) {
  const uint64_t kDue = uint64_t{1} << 8 | uint64_t{1} << 16 | uint64_t{1} << 32 | uint64_t{1} << 63;
  EXPECT_EQ(c.transmissions & ~kDue, 0u) << end << ": transmissions 0x" << std::hex << c.transmissions;
  EXPECT_EQ(c.most_queued, 0u) << end << ": " << c.sent << " copies, " << c.late << " late";
}

TEST(P2pRelaySlowTcp, TimedOutCopiesDoNotQueueBehindTheFirst) {
  const RelayCase c{"SlowTcp", "tcpRelay", {"--tcp", "203.0.113.32:7368", "--fault", "throttle=1000000"}, 512u << 10,
                    false, {}};
  const uint32_t kSeed = 35;
  RelayScenario scenario;
  int handle = scenario.Start(c, {"--bytes", std::to_string(c.bytes), "--seed", std::to_string(kSeed)});
  ASSERT_GT(handle, 0);
  TransferOnFourChannels(handle, kSeed, c.bytes);
  RtcTcpCopyCounts app = {};
  EXPECT_EQ(rtc_session_tcp_copies(handle, &app), 0);
  orvi_p2p_rtc_close(handle, 0);  // the device's session closes with it
  test_support::ProgramResult out = scenario.device.Wait(std::chrono::seconds(60));
  std::string tail = out.output.substr(out.output.size() > 4000 ? out.output.size() - 4000 : 0);
  for (int ch = 0; ch < 4; ++ch) {
    std::vector<uint8_t> want = TestPattern(kSeed, static_cast<uint32_t>(ch), c.bytes);
    EXPECT_NE(out.output.find("RECV " + std::to_string(ch) + " " + std::to_string(c.bytes) + " " +
                              Sha256Hex(want.data(), want.size()) + " 0 0"),
              std::string::npos)
        << tail;
  }
  RtcTcpCopyCounts device = {};
  ASSERT_TRUE(DeviceTcpCopies(out.output, &device)) << tail;
  ExpectCopiesOnSchedule(app, "app");
  ExpectCopiesOnSchedule(device, "device");
  // Each end's payload went through the relay whole (a line per MiB).
  std::string events = scenario.twin.Events();
  EXPECT_GE(CountLines(events, "forwarded tcp:7368 MiB"), 4u) << events;
}

class P2pRelayHeartbeats : public ::testing::TestWithParam<RelayCase> {};

// The twin stops sending heartbeats to the app (the device keeps getting
// them, so that its "disconnect" cannot come first): the app's relay fails
// ten seconds into its stream, and with no path left the session fails with
// close reason 6 (the "disconnect" it sends says so), which closes the
// device's session.
TEST_P(P2pRelayHeartbeats, StoppingFailsTheSessionWithReason6) {
  const RelayCase& c = GetParam();
  RelayScenario scenario;
  int handle = scenario.Start(c, {"--bytes", std::to_string(c.bytes), "--seed", "34"});
  ASSERT_GT(handle, 0);
  auto connected = std::chrono::steady_clock::now();
  std::vector<ChannelResult> results = RunChannelTransfer(handle, 4, 34, 0, c.bytes);
  for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(results[static_cast<size_t>(ch)].received, c.bytes) << ch;
  ASSERT_TRUE(WaitUntil([handle] { return orvi_p2p_rtc_check_closed(handle) == -EACCES; }, 30000));
  // Not before the keepalive: the relay itself was never refused.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - connected).count(),
            9000);
  EXPECT_EQ(BridgeLinkCloseReason(), 6);
  test_support::ProgramResult out = scenario.device.Wait(std::chrono::seconds(60));
  EXPECT_EQ(out.status, 0) << out.output.substr(out.output.size() > 4000 ? out.output.size() - 4000 : 0);
  EXPECT_NE(out.output.find("RELEASED -13 CLOSED -13"), std::string::npos);
  orvi_p2p_rtc_close(handle, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Relays, P2pRelayHeartbeats,
    ::testing::Values(
        RelayCase{"Tcp", "tcpRelay", {"--tcp", "203.0.113.32:7366", "--fault", "no_heartbeat=1"}, 4096, false, {}},
        RelayCase{"Udp", "udpRelay", {"--udp", "203.0.113.32:7367", "--fault", "no_heartbeat=1"}, 4096, false, {}}),
    [](const ::testing::TestParamInfo<RelayCase>& info) { return info.param.name; });

}  // namespace
