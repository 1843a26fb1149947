// The connection record: what a closed session reports through the log
// callback, and how the async task cuts long records into pieces.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "JoiningThread.h"
#include "WaitUntil.h"
#include "bridge_link.h"
#include "channel_transfer.h"
#include "orvi_p2p_rtc.h"
#include "rtc/orvi_p2p_ctx.h"
#include "relay_alone.h"
#include "rtc/orvi_p2p_sdp.h"
#include "test_path.h"

namespace {

// g_pieces collects every string the library passes to the log callback. g_lock guards it because
// the callback may run on library threads while the test reads.
std::mutex g_lock;
std::vector<std::string> g_pieces;

// Copies exactly len bytes, so a piece need not end with a NUL.
void KeepLog(const char* text, int len) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_pieces.emplace_back(text, static_cast<size_t>(len));
}

// Returns a copy so callers can iterate without holding the lock.
std::vector<std::string> Pieces() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_pieces;
}

// A record is recognised by the compact "type":"connection" text; for a record cut into pieces,
// only the piece with its start matches.
bool HasRecord() {
  for (const std::string& piece : Pieces()) {
    if (piece.find("\"type\":\"connection\"") != std::string::npos) return true;
  }
  return false;
}

// The first connection record handed over, parsed; null while none came.
cJSON* Record() {
  for (const std::string& piece : Pieces()) {
    if (piece.find("\"type\":\"connection\"") == std::string::npos) continue;
    return cJSON_Parse(piece.c_str());
  }
  return nullptr;
}

class ConnLog : public ::testing::Test {
 protected:
  // Each test starts with an empty log and the library set up as device-1, with four channels and
  // four sessions, signalling through BridgeLinkSend and log text through KeepLog.
  void SetUp() override {
    {
      std::lock_guard<std::mutex> guard(g_lock);
      g_pieces.clear();
    }
    RtcOptions options;
    // Zeroing first leaves every option and callback not set below at zero or null.
    memset(&options, 0, sizeof(options));
    snprintf(options.local_id, sizeof(options.local_id), "%s", "device-1");
    options.on_signaling_mqtt = BridgeLinkSend;
    options.on_log = KeepLog;
    options.max_channel_number = 4;
    options.max_session_number = 4;
    options.video_bitrate_kbps = 1000;
    ASSERT_EQ(0, orvi_p2p_rtc_init(&options));
  }
  // Deinit comes before the bridge stops and the test path is removed.
  void TearDown() override {
    orvi_p2p_rtc_deinit();
    BridgeLinkStop();
    TestPathUninstall();
  }
};

// Follows the keys in order; a missing key gives null, and each later lookup passes that null on.
const cJSON* At(const cJSON* obj, std::initializer_list<const char*> path) {
  for (const char* key : path) obj = cJSON_GetObjectItemCaseSensitive(obj, key);
  return obj;
}

// -999 marks a value that is missing or not a number, so it cannot be confused with the -1 the
// record uses for steps that never happened.
double Number(const cJSON* obj, std::initializer_list<const char*> path) {
  const cJSON* item = At(obj, path);
  return cJSON_IsNumber(item) ? item->valuedouble : -999;
}

// A caller that never hears an answer: data mode, four channels, its ICE
// server credentials kept out of the record.
TEST_F(ConnLog, ACallerWithoutAnswerReportsItsSetUp) {
  TestPathInstall(TestPathOptions());
  std::string token = R"({"ices":[{"urls":"test:path","username":"u-1","credential":"cred-secret-77"}]})";
  EXPECT_EQ(-ESRCH, orvi_p2p_rtc_connect("app-1", token.c_str(), static_cast<int>(token.size()), "trace-9", 0, 1000));
  ASSERT_TRUE(WaitUntil(HasRecord, 10000));
  // Every logged piece is searched for the credential, not only the record.
  for (const std::string& piece : Pieces()) EXPECT_EQ(std::string::npos, piece.find("cred-secret-77"));
  cJSON* r = Record();
  ASSERT_NE(nullptr, r);
  EXPECT_STREQ("kcp", cJSON_GetStringValue(At(r, {"connection_type"})));
  EXPECT_STREQ("caller", cJSON_GetStringValue(At(r, {"role"})));
  EXPECT_STREQ("device-1", cJSON_GetStringValue(At(r, {"local_id"})));
  EXPECT_STREQ("app-1", cJSON_GetStringValue(At(r, {"remote_id"})));
  EXPECT_STREQ("trace-9", cJSON_GetStringValue(At(r, {"trace_id"})));
  EXPECT_STREQ("orvi_p2p_sdk_v3.3.1", cJSON_GetStringValue(At(r, {"sdk_version"})));
  // The ICE token is logged masked as "***", while no tcp_token key appears at all.
  EXPECT_STREQ("***", cJSON_GetStringValue(At(r, {"open", "ice_token"})));
  EXPECT_EQ(nullptr, At(r, {"open", "tcp_token"}));
  EXPECT_EQ(1000, Number(r, {"open", "connect_limit_time_ms"}));
  // The buffer arrays have one entry for each of the four configured channels.
  EXPECT_EQ(4, cJSON_GetArraySize(At(r, {"open", "max_send_buffer_size"})));
  EXPECT_EQ(4, cJSON_GetArraySize(At(r, {"open", "max_recv_buffer_size"})));
  EXPECT_EQ(-1, Number(r, {"handshake", "time", "answer"}));
  EXPECT_EQ(-1, Number(r, {"handshake", "time", "dtls_handshake"}));
  EXPECT_EQ(-1, Number(r, {"handshake", "time", "connected"}));
  EXPECT_GE(cJSON_GetArraySize(At(r, {"handshake", "local_candidates"})), 1);
  EXPECT_EQ(10, Number(r, {"close", "close_reason"}));
  EXPECT_GE(Number(r, {"close", "close_time_ms"}), 0);
  for (const char* key : {"write_bytes", "recv_bytes", "first_data_time_ms"})
    EXPECT_EQ(5, cJSON_GetArraySize(At(r, {"close", "channel_info", key}))) << key;
  cJSON_Delete(r);
}

// An on_auth callback that refuses every proof.
int RefuseAuth(const char*, int, const char*, int) { return -1; }

// An app's WebRTC offer refused by the proof check: the callee's record has
// the offer's SDP applied and no channel figures.
TEST_F(ConnLog, ARefusedWebRtcOfferIsReportedByTheCallee) {
  // The fixture's instance is shut down so the library can start again with on_auth set.
  orvi_p2p_rtc_deinit();
  RtcOptions options;
  memset(&options, 0, sizeof(options));
  snprintf(options.local_id, sizeof(options.local_id), "%s", "device-1");
  options.on_signaling_mqtt = BridgeLinkSend;
  options.on_log = KeepLog;
  options.on_auth = RefuseAuth;
  options.max_channel_number = 4;
  options.max_session_number = 4;
  ASSERT_EQ(0, orvi_p2p_rtc_init(&options));
  TestPathInstall(TestPathOptions());

  static orvi_p2p_sdp sdp;
  orvi_p2p_sdp_init(&sdp, "sid-w", "app", "sha-256 00:11", "abcd", "abcdefghijklmnopqrstuvwx",
                    ORVI_P2P_SDP_SETUP_ACTPASS);
  orvi_p2p_sdp_add_media(&sdp, "audio0", "audio");
  orvi_p2p_sdp_add_media(&sdp, "video0", "video");
  orvi_p2p_sdp_add_audio_codec(&sdp, "PCMU", 0, 0x1111, 8000, 1);
  orvi_p2p_sdp_add_video_codec(&sdp, "H264", 96, 0x2222, 90000, "42001f");
  static char text[8192];
  // A positive result is the length of the built offer text.
  ASSERT_GT(orvi_p2p_sdp_build(&sdp, "offer", text, sizeof(text)), 0);
  std::string offer = std::string(R"({"header":{"from":"app-1","to":"device-1","sessionid":"sid-w","type":"offer",)") +
                      R"("moto_id":"m-1"},"msg":{"mode":"webrtc","auth":"bad","token":[{"urls":"test:path",)" +
                      R"("credential":"turn-pass-55"}],"sdp":)";
  // Printing a cJSON string item gives it quoted and escaped, so the SDP's line breaks survive
  // inside the offer's JSON.
  cJSON* sdp_text = cJSON_CreateString(text);
  char* quoted = cJSON_PrintUnformatted(sdp_text);
  offer += std::string(quoted) + "}}";
  cJSON_free(quoted);
  cJSON_Delete(sdp_text);
  // listen runs on its own thread. The second callable breaks it if the case ends before the
  // explicit break below.
  test_support::JoiningThread listener([] { return orvi_p2p_rtc_listen(); }, [] { orvi_p2p_rtc_listen_break(); });
  ASSERT_EQ(0, orvi_p2p_rtc_set_signaling(0, offer.c_str(), static_cast<int>(offer.size())));
  ASSERT_TRUE(WaitUntil(HasRecord, 10000));
  // The listener is broken and joined before the record is inspected.
  orvi_p2p_rtc_listen_break();
  listener.get();
  for (const std::string& piece : Pieces()) EXPECT_EQ(std::string::npos, piece.find("turn-pass-55"));
  cJSON* r = Record();
  ASSERT_NE(nullptr, r);
  EXPECT_STREQ("webrtc", cJSON_GetStringValue(At(r, {"connection_type"})));
  EXPECT_STREQ("callee", cJSON_GetStringValue(At(r, {"role"})));
  EXPECT_STREQ("sid-w", cJSON_GetStringValue(At(r, {"session_id"})));
  EXPECT_STREQ("m-1", cJSON_GetStringValue(At(r, {"moto_id"})));
  // The offer came in on signalling path 0, which the record lists as mqtt; the lan time stays -1.
  EXPECT_GE(Number(r, {"handshake", "time", "signaling", "mqtt"}), 0);
  EXPECT_EQ(-1, Number(r, {"handshake", "time", "signaling", "lan"}));
  EXPECT_EQ(7, Number(r, {"close", "close_reason"}));
  // A refused offer leaves both the buffer arrays and the channel arrays empty.
  EXPECT_EQ(0, cJSON_GetArraySize(At(r, {"open", "max_send_buffer_size"})));
  EXPECT_EQ(0, cJSON_GetArraySize(At(r, {"close", "channel_info", "write_bytes"})));
  cJSON_Delete(r);
}

// A data session that moved bytes both ways on every channel: the record
// counts them per channel (user bytes, transport bytes, tagged packets on
// the paths) with the first moment of each step, and its "dtls_handshake"
// (the stream beginning) comes with or after "connected".
TEST_F(ConnLog, ADataSessionReportsItsChannelFiguresAndTimes) {
  // The fixture's instance is shut down first. The scenario is given KeepLog, so its records still
  // reach g_pieces.
  orvi_p2p_rtc_deinit();
  // 64 KiB, 65536 bytes on each channel.
  const size_t kBytes = 64u << 10;
  RelayAloneScenario scenario(4491, 4492, 4493);
  int handle = scenario.Start(37, kBytes, KeepLog);
  ASSERT_GT(handle, 0);
  std::vector<ChannelResult> results = RunChannelTransfer(handle, 4, 37, 0, kBytes);
  // Each of the four channels must have received all kBytes.
  for (int ch = 0; ch < 4; ++ch) ASSERT_EQ(results[static_cast<size_t>(ch)].received, kBytes) << ch;
  // Closing only once nothing is left unsent on any channel keeps the byte counts complete when
  // the record is written.
  for (int ch = 0; ch < 4; ++ch)
    EXPECT_TRUE(WaitUntil([handle, ch] { return orvi_p2p_rtc_get_unsent_count(handle, ch) == 0; }, 30000)) << ch;
  orvi_p2p_rtc_close(handle, 0);
  ASSERT_TRUE(WaitUntil(HasRecord, 10000));
  cJSON* r = Record();
  ASSERT_NE(nullptr, r);
  double connected = Number(r, {"handshake", "time", "connected"});
  EXPECT_GE(connected, 0);
  EXPECT_GE(Number(r, {"handshake", "time", "dtls_handshake"}), connected);
  const cJSON* info = At(r, {"close", "channel_info"});
  // Reads one channel's entry from a per-channel array under channel_info, or -999 if it is
  // missing.
  auto entry = [info](const char* key, int ch) {
    const cJSON* item = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(info, key), ch);
    return cJSON_IsNumber(item) ? item->valuedouble : -999;
  };
  for (const char* key : {"write_bytes", "send_bytes", "socket_send_bytes", "first_send_time_ms"})
    EXPECT_EQ(5, cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(info, key))) << key;
  for (int ch = 0; ch < 4; ++ch) {
    SCOPED_TRACE(ch);
    EXPECT_EQ(kBytes, entry("write_bytes", ch));
    EXPECT_EQ(kBytes, entry("read_bytes", ch));
    // Every chunk goes with its IV, padding and segment header; each packet
    // with its tag; acknowledgements come back.
    EXPECT_GT(entry("send_bytes", ch), kBytes);
    EXPECT_GE(entry("socket_send_bytes", ch), entry("send_bytes", ch) + 20);
    EXPECT_GT(entry("recv_bytes", ch), kBytes);
    EXPECT_GE(entry("socket_recv_bytes", ch), entry("recv_bytes", ch) + 20);
    for (const char* key : {"first_send_time_ms", "first_write_time_ms", "first_read_try_time_ms",
                            "first_data_time_ms"})
      EXPECT_GE(entry(key, ch), 0) << key;
    // The first successful read comes no earlier than the first read attempt.
    EXPECT_GE(entry("first_read_time_ms", ch), entry("first_read_try_time_ms", ch));
  }
  // The extra channel carried nothing written by the user.
  EXPECT_EQ(0, entry("write_bytes", 4));
  // -1 marks a first write that never happened.
  EXPECT_EQ(-1, entry("first_write_time_ms", 4));
  cJSON_Delete(r);
}

// A record longer than a piece reaches the callback as 8191 bytes and the rest.
TEST_F(ConnLog, LongRecordsArriveInPieces) {
  const std::string head = "{\"type\":\"connection\",\"pad\":\"";
  // The padding length leaves room for the closing quote and brace: 9000 - head.size() - 2 bytes
  // of 'x' make the record exactly 9000 bytes.
  std::string record = head + std::string(9000 - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(9000u, record.size());
  // The record is pushed straight onto the context's log queue, outside any session; acquire and
  // release bracket the use of the context.
  RtcContext* ctx = ctx_acquire();
  ASSERT_NE(nullptr, ctx);
  orvi_p2p_msg_queue_push(ctx->log_queue, CTX_TOPIC_LOG, record.data(), static_cast<uint32_t>(record.size()));
  ctx_release(ctx);
  ASSERT_TRUE(WaitUntil([] {
    size_t total = 0;
    // A piece belongs to this record if it contains "pad" or starts with 'x'; the wait ends once
    // such pieces add up to 9000 bytes.
    for (const std::string& p : Pieces()) total += p.find("\"pad\"") != std::string::npos || p[0] == 'x' ? p.size() : 0;
    return total >= 9000;
  }, 10000));
  std::vector<std::string> pieces;
  for (const std::string& p : Pieces()) {
    if (p.find("\"pad\"") != std::string::npos || p[0] == 'x') pieces.push_back(p);
  }
  // Exactly two pieces: 8191 bytes, then 9000 - 8191 = 809, which concatenate back to the record.
  ASSERT_EQ(2u, pieces.size());
  EXPECT_EQ(8191u, pieces[0].size());
  EXPECT_EQ(809u, pieces[1].size());
  EXPECT_EQ(record, pieces[0] + pieces[1]);
}

}  // namespace
