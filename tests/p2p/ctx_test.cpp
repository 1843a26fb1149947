// The library context: option clamps, secret masking, the decrypt hook,
// init and deinit rounds, connect and listen results, signalling out.
#include <gtest/gtest.h>
#include <mbedtls/aes.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "JoiningThread.h"
#include "ThreadsNamed.h"
#include "WaitUntil.h"
#include "orvi_p2p_rtc.h"
#include "rtc/orvi_p2p_chan_crypto.h"
#include "rtc/orvi_p2p_ctx.h"
#include "rtc/orvi_p2p_srtp.h"
#include "util/orvi_p2p_log.h"

namespace {

// Baseline options that pass as given: four channels and four sessions, 819200-byte buffers on
// each of the four channels and 1000 kbps, with every callback null.
RtcOptions Options() {
  RtcOptions o;
  memset(&o, 0, sizeof(o));
  strcpy(o.local_id, "device0001");
  o.max_channel_number = 4;
  o.max_session_number = 4;
  for (int i = 0; i < 4; ++i) o.max_send_buffer_size[i] = o.max_recv_buffer_size[i] = 819200;
  o.video_bitrate_kbps = 1000;
  return o;
}

TEST(P2pCtxOptions, ClampTable) {
  RtcOptions o = Options();
  o.max_channel_number = 20;
  o.max_session_number = 5000;
  o.video_bitrate_kbps = 100;
  // Clamps in place. 20 channels become 8, 5000 sessions become 1024, and 100 kbps is raised to
  // 600.
  ctx_clamp_options(&o);
  EXPECT_EQ(o.max_channel_number, 8u);
  EXPECT_EQ(o.max_session_number, 1024u);
  EXPECT_EQ(o.video_bitrate_kbps, 600u);
  // Clamping the same struct again checks the upper bitrate bound: 9000 comes down to 4000.
  o.video_bitrate_kbps = 9000;
  ctx_clamp_options(&o);
  EXPECT_EQ(o.video_bitrate_kbps, 4000u);

  RtcOptions b = Options();
  uint32_t send[8] = {4096, 132422, 132422, 132422, 900000, 1, 2, 3};
  uint32_t recv[8] = {4096, 1024, 32768, 1024, 5, 6, 7, 8};
  memcpy(b.max_send_buffer_size, send, sizeof(send));
  memcpy(b.max_recv_buffer_size, recv, sizeof(recv));
  // With four channels, entries 4..7 come out zero whatever they held. The first four are changed
  // as the table lists: on channel 0, 4096 becomes 51200, while 132422 is kept on channel 2.
  ctx_clamp_options(&b);
  uint32_t want_send[8] = {51200, 512000, 132422, 512000, 0, 0, 0, 0};
  uint32_t want_recv[8] = {51200, 512000, 51200, 512000, 0, 0, 0, 0};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(b.max_send_buffer_size[i], want_send[i]) << i;
    EXPECT_EQ(b.max_recv_buffer_size[i], want_recv[i]) << i;
  }
  // With all eight channels in use, every 2000000 entry is brought down to 819200.
  RtcOptions c = Options();
  c.max_channel_number = 8;
  for (int i = 0; i < 8; ++i) c.max_send_buffer_size[i] = 2000000;
  ctx_clamp_options(&c);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(c.max_send_buffer_size[i], 819200u);
}

TEST(P2pCtxMask, SecretsNeverReachTheLog) {
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {R"({"aesKey":"00112233445566778899aabbccddeeff","x":1})", R"({"aesKey":"***","x":1})"},
      {R"({"icePassword" : "secretpw", "iceUfrag":"abcd"})", R"({"icePassword" : "***", "iceUfrag":"abcd"})"},
      {R"({"credential":"a\"b","username":"u"})", R"({"credential":"***","username":"u"})"},
      {"{\"sdp\":\"v=0\\r\\na=ice-pwd:pw123\\r\\na=aes-key:00ff\\r\\n\"}",
       "{\"sdp\":\"v=0\\r\\na=ice-pwd:***\\r\\na=aes-key:***\\r\\n\"}"},
      {"a=ice-pwd:raw\r\nnext", "a=ice-pwd:***\r\nnext"},
      {R"({"aesKey":)", R"({"aesKey":)"},
      {"", ""},
  };
  // The function returns the masked length. Values of known secret JSON keys and SDP attribute
  // lines become "***" and everything else is copied unchanged. An escaped quote stays inside the
  // masked value, while a key with no value and an empty input pass through as they are.
  for (const auto& c : cases) {
    char out[512];
    size_t n = ctx_mask_secrets(c.in.data(), c.in.size(), out, sizeof(out));
    EXPECT_EQ(std::string(out, n), c.out) << c.in;
  }
}

// Builds a segment as a 16-byte IV (bytes 0, 7, 14, ...) followed by the AES-128-CBC encryption of
// plain. mbedtls adds no padding, so plain must be a multiple of 16 bytes: 32 bytes give a 48-byte
// segment.
std::vector<uint8_t> Segment(const uint8_t key[16], const std::vector<uint8_t>& plain) {
  std::vector<uint8_t> seg(16 + plain.size());
  for (int i = 0; i < 16; ++i) seg[i] = static_cast<uint8_t>(i * 7);
  uint8_t iv[16];
  memcpy(iv, seg.data(), 16);
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  mbedtls_aes_setkey_enc(&aes, key, 128);
  mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, plain.size(), iv, plain.data(), seg.data() + 16);
  mbedtls_aes_free(&aes);
  return seg;
}

// The last plaintext byte is the pad count, and the result is the plaintext length minus the pad:
// 32 with 4 gives 28, and 16 with 15 gives 1. A pad of 0, or one above 16 (17 or 255), gives 0.
TEST(P2pCtxDecrypt, PadCountsTable) {
  RtcChannelCipher chan;
  memset(&chan, 0, sizeof(chan));
  for (int i = 0; i < 16; ++i) chan.key[i] = static_cast<uint8_t>(0xA0 + i);
  struct {
    size_t plain_len;
    uint8_t pad;
    int result;
  } cases[] = {{32, 4, 28}, {32, 16, 16}, {32, 1, 31}, {32, 0, 0}, {32, 17, 0}, {16, 16, 0}, {16, 15, 1}, {32, 255, 0}};
  for (const auto& c : cases) {
    std::vector<uint8_t> plain(c.plain_len, 0x55);
    plain.back() = c.pad;
    std::vector<uint8_t> seg = Segment(chan.key, plain);
    std::vector<uint8_t> out(seg.size());
    EXPECT_EQ(ctx_session_chan_process_pkt(&chan, static_cast<int>(seg.size()), seg.data(), out.data()), c.result)
        << c.plain_len << "/" << int(c.pad);
  }
  // Segments whose length is not a multiple of 16 (40, 10), or that hold only the 16-byte IV, give
  // -1.
  std::vector<uint8_t> odd(40, 0), out(40);
  EXPECT_EQ(ctx_session_chan_process_pkt(&chan, 40, odd.data(), out.data()), -1);
  EXPECT_EQ(ctx_session_chan_process_pkt(&chan, 16, odd.data(), out.data()), -1);
  EXPECT_EQ(ctx_session_chan_process_pkt(&chan, 10, odd.data(), out.data()), -1);
}

class P2pCtx : public ::testing::Test {
 protected:
  // Resetting in TearDown stops a case that fails midway from leaving the library up or debug
  // logging on for the next case.
  void TearDown() override {
    orvi_p2p_rtc_deinit();
    orvi_p2p_log_set_level(0);
  }
};

TEST_F(P2pCtx, InitDeinitRoundsLeaveNoThread) {
  RtcOptions o = Options();
  // libsrtp2 held here stays up: the rounds do not run its self-tests again.
  ASSERT_EQ(rtc_srtp_global_init(), 0);
  // 100 init/deinit rounds must leave no thread with any of the library's thread names, and a
  // final deinit with nothing up still returns 0.
  for (int round = 0; round < 100; ++round) {
    ASSERT_EQ(orvi_p2p_rtc_init(&o), 0) << round;
    ASSERT_EQ(orvi_p2p_rtc_deinit(), 0);
  }
  rtc_srtp_global_deinit();
  EXPECT_EQ(ThreadsNamed("orvi_p2p"), 0);
  EXPECT_EQ(ThreadsNamed("orvi_p2p_async_task"), 0);
  EXPECT_EQ(ThreadsNamed("orvi_p2p_mqtt_task"), 0);
  EXPECT_EQ(ThreadsNamed("orvi_p2p_lan_task"), 0);
  EXPECT_EQ(orvi_p2p_rtc_deinit(), 0);
}

// libsrtp2 is up while the library is (its "srtp" debug module is known only
// then), and another user of it keeps it up past the library's deinit.
TEST_F(P2pCtx, LibSrtpIsShutDownWithTheLastUser) {
  // srtp_up is true only while the "srtp" debug module can be set.
  auto srtp_up = [] { return srtp_set_debug_module("srtp", 0) == srtp_err_status_ok; };
  RtcOptions o = Options();
  struct Step {
    int library;  // 1 init, -1 deinit
    int other;    // 1 init, -1 deinit (another user of libsrtp2), 0 nothing
    bool up;
  } steps[] = {{1, 0, true}, {-1, 0, false}, {1, 0, true}, {-1, 0, false},
               {1, 1, true}, {-1, 0, true},  {0, -1, false}};
  EXPECT_FALSE(srtp_up());
  for (const Step& s : steps) {
    if (s.library > 0) {
      ASSERT_EQ(orvi_p2p_rtc_init(&o), 0);
    } else if (s.library < 0) {
      ASSERT_EQ(orvi_p2p_rtc_deinit(), 0);
    }
    if (s.other > 0) {
      ASSERT_EQ(rtc_srtp_global_init(), 0);
    } else if (s.other < 0) {
      rtc_srtp_global_deinit();
    }
    EXPECT_EQ(s.up, srtp_up()) << s.library << " " << s.other;
  }
}

TEST_F(P2pCtx, SecondInitKeepsTheFirstOptions) {
  RtcOptions o = Options();
  ASSERT_EQ(orvi_p2p_rtc_init(&o), 0);
  // Each thread names itself once it runs.
  EXPECT_TRUE(WaitUntil([] {
    return ThreadsNamed("orvi_p2p") == 1 && ThreadsNamed("orvi_p2p_async_task") == 1 &&
           ThreadsNamed("orvi_p2p_mqtt_task") == 1 && ThreadsNamed("orvi_p2p_lan_task") == 1;
  }));
  RtcOptions other = Options();
  other.max_channel_number = 2;
  // A second init while the library is up returns 0, but the options from the first init, with 4
  // channels, remain.
  EXPECT_EQ(orvi_p2p_rtc_init(&other), 0);
  EXPECT_EQ(ctx_get()->options.max_channel_number, 4u);
  EXPECT_EQ(orvi_p2p_rtc_get_api_version(), 0xF4030301u);
  EXPECT_EQ(orvi_p2p_rtc_get_p2p_skill(), 3);
  // Half-set AES callbacks are a caller error.
  orvi_p2p_rtc_deinit();
  RtcOptions broken = Options();
  // Only on_create is set among the AES callbacks, so init fails and leaves no context.
  broken.cb.aes.on_create = [](void**, const char*, const char*, const uint8_t*, int) { return 0; };
  EXPECT_EQ(orvi_p2p_rtc_init(&broken), -1);
  EXPECT_EQ(ctx_get(), nullptr);
}

// Each entry point returns -1 while the library is not up.
TEST_F(P2pCtx, CallsBeforeInitReturnMinusOne) {
  EXPECT_EQ(orvi_p2p_rtc_connect("app", "{}", 2, "t", 0, 1000), -1);
  EXPECT_EQ(orvi_p2p_rtc_listen(), -1);
  EXPECT_EQ(orvi_p2p_rtc_close(1, 0), -1);
  EXPECT_EQ(orvi_p2p_rtc_set_signaling(0, "{}", 2), -1);
  EXPECT_EQ(orvi_p2p_rtc_check_closed(1), -1);
  int len = 10;
  char buf[10];
  EXPECT_EQ(orvi_p2p_rtc_recv(1, 0, buf, &len, 0), -1);
}

// Calls on a handle no session has return -EAGAIN, and recv also sets len to 0.
TEST_F(P2pCtx, CallsOnUnknownHandlesReturnEagain) {
  RtcOptions o = Options();
  ASSERT_EQ(orvi_p2p_rtc_init(&o), 0);
  RtcSessionInfo info;
  RtcMediaFrame frame;
  memset(&frame, 0, sizeof(frame));
  uint8_t data[16];
  frame.data = data;
  frame.capacity = sizeof(data);
  int len = 16;
  EXPECT_EQ(orvi_p2p_rtc_get_session_info(7, &info), -EAGAIN);
  EXPECT_EQ(orvi_p2p_rtc_check_closed(7), -EAGAIN);
  EXPECT_EQ(orvi_p2p_rtc_push_frame(7, &frame), -EAGAIN);
  EXPECT_EQ(orvi_p2p_rtc_recv_frame(7, &frame), -EAGAIN);
  EXPECT_EQ(orvi_p2p_rtc_send(7, 0, data, 16, 100), -EAGAIN);
  EXPECT_EQ(orvi_p2p_rtc_recv(7, 0, data, &len, 100), -EAGAIN);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(orvi_p2p_rtc_check_buffer(7, 0, nullptr, nullptr), -EAGAIN);
  EXPECT_EQ(orvi_p2p_rtc_get_unsent_count(7, 0), -EAGAIN);
  // With zero capacity, recv_frame returns 0 even on the unknown handle.
  frame.capacity = 0;
  EXPECT_EQ(orvi_p2p_rtc_recv_frame(7, &frame), 0);
  // A close for an unknown handle is ignored.
  EXPECT_EQ(orvi_p2p_rtc_close(7, 1), 0);
}

TEST_F(P2pCtx, ConnectResults) {
  RtcOptions o = Options();
  ASSERT_EQ(orvi_p2p_rtc_init(&o), 0);
  // Tokens that are not JSON, or whose session is not an object with the expected fields, give
  // -EIO. The well-formed ones all end in -ESRCH.
  struct {
    std::string token;
    int result;
  } cases[] = {
      {"not json", -EIO},
      {R"({"session":{"sessionId":5}})", -EIO},
      {R"({"session":"x"})", -EIO},
      // Well formed, but no server token: refused by the worker.
      {R"({"session":{"uid":"","devId":"","sessionId":"s1","iceUfrag":"abcd","icePassword":"p","aesKey":"00112233445566778899aabbccddeeff"}})",
       -ESRCH},
      // An aesKey that is not 32 hex digits fails the session.
      {R"({"session":{"uid":"","devId":"","sessionId":"s2","iceUfrag":"abcd","icePassword":"p","aesKey":"short"},"ices":[]})",
       -ESRCH},
      // Complete, and the session layer is what refuses it.
      {R"({"ices":[{"urls":"stun:192.0.2.1:3478"}]})", -ESRCH},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orvi_p2p_rtc_connect("app01", c.token.data(), static_cast<int>(c.token.size()), "trace", 0, 200),
              c.result)
        << c.token;
  }
}

TEST_F(P2pCtx, ConnectPostsClampedTimeoutAndMasksSecrets) {
  RtcOptions o = Options();
  ASSERT_EQ(orvi_p2p_rtc_init(&o), 0);
  orvi_p2p_log_set_level(ORVI_P2P_LOG_DEBUG);
  const std::string secret_pw = "VerySecretIcePassword123";
  std::string token = R"({"ices":[],"session":{"uid":"u","devId":"d","sessionId":"sid-1","iceUfrag":"abcd","icePassword":")" +
                      secret_pw + R"(","aesKey":"00112233445566778899aabbccddeeff"}})";
  // At debug level the library's log goes to stderr, where the posted requests can be read.
  testing::internal::CaptureStderr();
  int short_result = orvi_p2p_rtc_connect("app01", token.data(), static_cast<int>(token.size()), "trace", 0, 200);
  int long_result = orvi_p2p_rtc_connect("app01", token.data(), static_cast<int>(token.size()), "trace", 0, 60000);
  std::string no_session = R"({"ices":[]})";
  orvi_p2p_rtc_connect("app02", no_session.data(), static_cast<int>(no_session.size()), "trace", 0, 5000);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(short_result, -ESRCH);
  EXPECT_EQ(long_result, -ESRCH);
  // The 200 ms limit is posted as 1000 and the 60000 ms limit as 30000.
  EXPECT_NE(log.find("\"timeout_ms\":1000"), std::string::npos) << log;
  EXPECT_NE(log.find("\"timeout_ms\":30000"), std::string::npos);
  EXPECT_EQ(log.find(secret_pw), std::string::npos);
  EXPECT_EQ(log.find("00112233445566778899aabbccddeeff"), std::string::npos);
  EXPECT_NE(log.find("\"aesKey\":\"***\""), std::string::npos);
  // The generated session: a 32-character id and a 4-character ufrag.
  size_t at = log.find("\"remote_id\":\"app02\"");
  ASSERT_NE(at, std::string::npos);
  size_t sid = log.find("\"sessionId\":\"", at);
  ASSERT_NE(sid, std::string::npos);
  EXPECT_EQ(log.find('"', sid + 13) - (sid + 13), 32u);
  size_t ufrag = log.find("\"iceUfrag\":\"", at);
  ASSERT_NE(ufrag, std::string::npos);
  EXPECT_EQ(log.find('"', ufrag + 12) - (ufrag + 12), 4u);
}

TEST_F(P2pCtx, ListenBreakReleasesOneListener) {
  RtcOptions o = Options();
  ASSERT_EQ(orvi_p2p_rtc_init(&o), 0);
  std::atomic<int> done{0};
  std::atomic<int> busy{0};
  // Deinit releases a listener still waiting however the case ends.
  auto listen = [&] {
    if (orvi_p2p_rtc_listen() == -EBUSY) busy++;
    done++;
  };
  test_support::JoiningThread a(listen, [] { orvi_p2p_rtc_deinit(); });
  test_support::JoiningThread b(listen, [] { orvi_p2p_rtc_deinit(); });
  // One break lets exactly one listen call return, and that one or an earlier one returned -EBUSY;
  // the other call stays blocked until deinit.
  ASSERT_EQ(orvi_p2p_rtc_listen_break(), 0);
  EXPECT_TRUE(WaitUntil([&] { return done.load() == 1; }));
  EXPECT_EQ(busy.load(), 1);
  // The other listener is released by deinit.
  orvi_p2p_rtc_deinit();
  a.Join();
  b.Join();
  EXPECT_EQ(done.load(), 2);
}

// One outgoing signalling message as a callback saw it: the route name, the target and the text.
struct Sent {
  std::string path;
  std::string target;
  std::string text;
};
std::mutex g_sent_mutex;
std::vector<Sent> g_sent;

// Records one delivery under the mutex; the callbacks may run on a library thread.
void Record(const char* path, const char* target, const char* msg, int len) {
  std::lock_guard<std::mutex> lock(g_sent_mutex);
  g_sent.push_back({path, target, std::string(msg, static_cast<size_t>(len))});
}

TEST_F(P2pCtx, SignalingOutPathsAndOverLongMessages) {
  {
    std::lock_guard<std::mutex> lock(g_sent_mutex);
    g_sent.clear();
  }
  RtcOptions o = Options();
  o.on_signaling_mqtt = [](const char* to, const char* msg, int len) {
    Record("mqtt", to, msg, len);
    return 0;
  };
  o.on_signaling_moto = [](const char* moto, const char* msg, int len) {
    Record("moto", moto, msg, len);
    return 0;
  };
  o.on_signaling_lan = [](const char* to, const char* msg, int len) {
    Record("lan", to, msg, len);
    return 0;
  };
  ASSERT_EQ(orvi_p2p_rtc_init(&o), 0);
  RtcContext* ctx = ctx_get();
  std::string big = R"({"header":{"to":"app"},"msg":{"sdp":")" + std::string(70000, 'x') + "\"}}";
  std::string to_app = R"({"header":{"to":"app","type":"offer"},"msg":{}})";
  std::string to_moto = R"({"header":{"to":"app","moto_id":"moto7"},"msg":{}})";
  std::string nowhere = R"({"header":{"to":""},"msg":{}})";
  // Every post returns a positive value, even for messages that are never delivered, so drops show
  // only in what the callbacks receive.
  EXPECT_GT(ctx_post_signaling_out(ctx, 0, big.data(), big.size()), 0);
  EXPECT_GT(ctx_post_signaling_out(ctx, 0, nowhere.data(), nowhere.size()), 0);
  EXPECT_GT(ctx_post_signaling_out(ctx, 0, to_app.data(), to_app.size()), 0);
  EXPECT_GT(ctx_post_signaling_out(ctx, 0, to_moto.data(), to_moto.size()), 0);
  // Five posts, three deliveries: the 70000-byte one and the one with an empty "to" never arrive.
  // Path 0 goes to mqtt, a moto_id goes to the moto callback with that id as target, and path 1
  // goes to lan.
  EXPECT_GT(ctx_post_signaling_out(ctx, 1, to_app.data(), to_app.size()), 0);
  ASSERT_TRUE(WaitUntil([] {
    std::lock_guard<std::mutex> lock(g_sent_mutex);
    return g_sent.size() >= 3;
  }));
  // The count is checked after deinit, so a delivery arriving after the first three would still be
  // counted.
  orvi_p2p_rtc_deinit();
  std::lock_guard<std::mutex> lock(g_sent_mutex);
  ASSERT_EQ(g_sent.size(), 3u);
  int mqtt = 0, moto = 0, lan = 0;
  for (const Sent& s : g_sent) {
    EXPECT_LT(s.text.size(), 1000u);  // the over-long one was dropped whole
    if (s.path == "mqtt") {
      mqtt++;
      EXPECT_EQ(s.target, "app");
      EXPECT_NE(s.text.find("\"path\":\"mqtt\""), std::string::npos) << s.text;
    } else if (s.path == "moto") {
      moto++;
      EXPECT_EQ(s.target, "moto7");
    } else {
      lan++;
      EXPECT_NE(s.text.find("\"path\":\"lan\""), std::string::npos) << s.text;
    }
  }
  EXPECT_EQ(mqtt, 1);
  EXPECT_EQ(moto, 1);
  EXPECT_EQ(lan, 1);
}

TEST_F(P2pCtx, InboxReadsLongMessagesWholeAndKeepsUserStrings) {
  RtcOptions o = Options();
  ASSERT_EQ(orvi_p2p_rtc_init(&o), 0);
  std::string msg = R"({"header":{"from":"app","to":"device0001","sessionid":"abc123","type":"offer"},"msg":{"sdp":")" + std::string(20000, 'a') + "\"}}";
  testing::internal::CaptureStderr();
  // The message is about 20 KB. It is given with path 0 and user string "user-7".
  ASSERT_EQ(orvi_p2p_rtc_set_signaling_v2(0, msg.data(), static_cast<int>(msg.size()), "user-7"), 0);
  // Read whole, the offer parses: it is refused for want of a server token.
  std::string expect = "invalid signaling: invalid json, no token field";
  // The inbox is read in order: once a later connect has its answer, the
  // worker has handled the signalling message.
  std::string token = R"({"ices":[]})";
  EXPECT_EQ(orvi_p2p_rtc_connect("app", token.data(), static_cast<int>(token.size()), "t", 0, 1000), -ESRCH);
  orvi_p2p_rtc_deinit();
  std::string log = testing::internal::GetCapturedStderr();
  // Finding the no-token refusal, and not "not a json", shows the worker parsed the whole message
  // rather than a cut one.
  EXPECT_NE(log.find(expect), std::string::npos) << log.substr(0, 2000);
  EXPECT_EQ(log.find("not a json"), std::string::npos);

  // The library is started again so the user string stored with the message can be looked up.
  ASSERT_EQ(orvi_p2p_rtc_init(&o), 0);
  ASSERT_EQ(orvi_p2p_rtc_set_signaling_v2(0, msg.data(), static_cast<int>(msg.size()), "user-7"), 0);
  char user[64];
  EXPECT_EQ(orvi_p2p_rtc_get_signaling_user_string(0, msg.data(), static_cast<int>(msg.size()), user, sizeof(user)), 0);
  EXPECT_STREQ(user, "user-7");
  std::string other = R"({"header":{"from":"app","sessionid":"zzz","type":"candidate"}})";
  // A message for another session gives an empty user string, and text that is not JSON also
  // returns 0.
  EXPECT_EQ(orvi_p2p_rtc_get_signaling_user_string(0, other.data(), static_cast<int>(other.size()), user, sizeof(user)), 0);
  EXPECT_STREQ(user, "");
  EXPECT_EQ(orvi_p2p_rtc_get_signaling_user_string(0, "nope", 4, user, sizeof(user)), 0);
}

}  // namespace
