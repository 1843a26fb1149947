// The media scenario: the device takes a WebRTC-mode offer (RTX offered)
// and becomes the DTLS client of openssl s_server over the test path, which
// hands DTLS records to openssl and SRTP to this test. An ffmpeg-made H.264
// stream (fixed GOP) is pushed into the session; the test unprotects it with
// libsrtp2 and openssl's exported keys and forwards the plain RTP to ffmpeg,
// whose framemd5 must equal the source's. A NACK from the test brings the
// packet again in RFC 4588 form.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>

#include "JoiningThread.h"
#include "MediaFixture.h"
#include "ProgramRunner.h"
#include "TestRoot.h"
#include "WaitUntil.h"
#include "bridge_link.h"
#include "orvi_p2p_rtc.h"
#include "rtc/orvi_p2p_ctx.h"
#include "rtc/orvi_p2p_dtls.h"
#include "rtc/orvi_p2p_path.h"
#include "rtc/orvi_p2p_sdp.h"
#include "rtc/orvi_p2p_session.h"
#include "rtc/orvi_p2p_srtp.h"
#include "test_path.h"
#include "test_peers.h"

namespace {

const uint32_t kAppAudioSsrc = 0x1111, kAppVideoSsrc = 0x2222, kAppRtxSsrc = 0x3333;
const int kRtxPt = 97;

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string WebRtcOffer(const std::string& session_id, const std::string& fingerprint) {
  static orvi_p2p_sdp sdp;
  orvi_p2p_sdp_init(&sdp, session_id.c_str(), "app", fingerprint.c_str(), "abcd", "abcdefghijklmnopqrstuvwx",
                    ORVI_P2P_SDP_SETUP_ACTPASS);
  orvi_p2p_sdp_add_media(&sdp, "audio0", "audio");
  orvi_p2p_sdp_add_media(&sdp, "video0", "video");
  orvi_p2p_sdp_add_audio_codec(&sdp, "PCMU", 0, kAppAudioSsrc, 8000, 1);
  orvi_p2p_sdp_add_video_codec(&sdp, "H264", 96, kAppVideoSsrc, 90000, "42001f");
  orvi_p2p_sdp_add_rtx_codec(&sdp, kRtxPt, 96, kAppRtxSsrc, 90000);
  static char text[8192];
  orvi_p2p_sdp_build(&sdp, "offer", text, sizeof(text));
  cJSON* root = cJSON_CreateObject();
  cJSON* header = cJSON_AddObjectToObject(root, "header");
  cJSON_AddStringToObject(header, "from", "app-1");
  cJSON_AddStringToObject(header, "to", "device-1");
  cJSON_AddStringToObject(header, "sessionid", session_id.c_str());
  cJSON_AddStringToObject(header, "type", "offer");
  cJSON* msg = cJSON_AddObjectToObject(root, "msg");
  cJSON_AddStringToObject(msg, "sdp", text);
  cJSON* server = cJSON_CreateObject();
  cJSON_AddStringToObject(server, "urls", "test:path");
  cJSON_AddItemToArray(cJSON_AddArrayToObject(msg, "token"), server);
  cJSON_AddStringToObject(msg, "mode", "webrtc");
  cJSON_AddStringToObject(msg, "auth", "app-proof");
  cJSON_AddNumberToObject(msg, "stream_type", 1);
  char* printed = cJSON_PrintUnformatted(root);
  std::string out = printed;
  cJSON_free(printed);
  cJSON_Delete(root);
  return out;
}

int InitDevice() { return BridgeLinkInitDevice("device-1"); }

// The device behind the test path (DTLS records to s_server, the rest to
// this test); the caller stops it with a LibraryStopAtEnd.
bool StartDevice(int dtls_port, int media_port) {
  TestPathOptions path;
  path.dtls_port = dtls_port;
  path.media_port = media_port;
  TestPathInstall(path);
  return InitDevice() == 0;
}

// The app's side of the media: SRTP in, plain RTP out to ffmpeg, NACKs out.
struct App {
  int fd = -1;
  struct sockaddr_in device = {};  // where the device's path sends from
  bool have_device = false;
  RtcSrtp srtp = {};
  std::atomic<bool> keyed{false};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::map<uint16_t, std::vector<uint8_t>> video;  // first sendings by sequence number
  std::vector<std::vector<uint8_t>> rtx;           // retransmissions, plain
  uint32_t video_ssrc = 0;
  int ffmpeg_port = 0;
  int out_fd = -1;

  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App() {
    rtc_srtp_free(&srtp);
    if (fd >= 0) close(fd);
    if (out_fd >= 0) close(out_fd);
  }
};

void Receive(App* app) {
  struct sockaddr_in ffmpeg = {};
  ffmpeg.sin_family = AF_INET;
  ffmpeg.sin_port = htons(static_cast<uint16_t>(app->ffmpeg_port));
  inet_pton(AF_INET, "127.0.0.1", &ffmpeg.sin_addr);
  while (!app->stop) {
    struct pollfd p = {app->fd, POLLIN, 0};
    if (poll(&p, 1, 50) != 1) continue;
    uint8_t buf[2048];
    struct sockaddr_in from;
    socklen_t from_len = sizeof(from);
    ssize_t got = recvfrom(app->fd, buf, sizeof(buf), 0, reinterpret_cast<struct sockaddr*>(&from), &from_len);
    if (got < 12 || !app->keyed) continue;
    std::lock_guard<std::mutex> lock(app->mutex);
    app->device = from;
    app->have_device = true;
    int pt = buf[1] & 0x7F;
    if (pt >= 72 && pt <= 79) continue;  // RTCP from the device
    int n = rtc_srtp_unprotect(&app->srtp, buf, static_cast<int>(got));
    if (n < 12) continue;
    uint16_t seq = static_cast<uint16_t>(buf[2] << 8 | buf[3]);
    if (pt == 96) {
      app->video_ssrc = static_cast<uint32_t>(buf[8]) << 24 | buf[9] << 16 | buf[10] << 8 | buf[11];
      app->video[seq].assign(buf, buf + n);
      sendto(app->out_fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<struct sockaddr*>(&ffmpeg), sizeof(ffmpeg));
    } else if (pt == kRtxPt) {
      app->rtx.emplace_back(buf, buf + n);
    }
  }
}

// A generic NACK (RFC 4585) for one sequence number, SRTCP-protected.
std::vector<uint8_t> Nack(App* app, uint16_t seq) {
  uint8_t packet[64] = {0x81, 205, 0, 3};
  auto put32 = [&](int at, uint32_t v) {
    packet[at] = static_cast<uint8_t>(v >> 24);
    packet[at + 1] = static_cast<uint8_t>(v >> 16);
    packet[at + 2] = static_cast<uint8_t>(v >> 8);
    packet[at + 3] = static_cast<uint8_t>(v);
  };
  put32(4, kAppAudioSsrc);
  put32(8, app->video_ssrc);
  packet[12] = static_cast<uint8_t>(seq >> 8);
  packet[13] = static_cast<uint8_t>(seq);
  int n = rtc_srtp_protect_rtcp(&app->srtp, packet, 16, sizeof(packet));
  return n > 0 ? std::vector<uint8_t>(packet, packet + n) : std::vector<uint8_t>();
}

TEST(P2pSessionMedia, WebRtcSessionStreamsToFfmpegAndAnswersNacks) {
  std::vector<test_support::AccessUnit> units = test_support::LoadAccessUnits(test_support::VideoCodec::kH264);
  ASSERT_FALSE(units.empty());
  std::vector<std::string> want = SourceFrameHashes(test_support::VideoFixture(test_support::VideoCodec::kH264));
  ASSERT_EQ(want.size(), units.size());

  const int kDtlsPort = 4480, kMediaPort = 4481, kFfmpegPort = 5008;
  DtlsIdentity server_id;
  ASSERT_EQ(ctx_make_identity(&server_id), 0);
  TestRoot root;
  OpensslServer server;
  ASSERT_TRUE(StartDtlsServer(&server, &root, server_id, kDtlsPort));
  ASSERT_TRUE(WaitUntil([&] { return UdpPortBound(kDtlsPort); }, 20000));
  test_support::Program ffmpeg;
  ASSERT_TRUE(StartFfmpegReceiver(&ffmpeg, &root, kFfmpegPort, units.size())) << "ffmpeg never listened";

  // Declared in the order they go in reverse: the listener first, then the
  // receiver, the app's keys and sockets, and the library last (the app's
  // SRTP goes while the library still holds libsrtp).
  LibraryStopAtEnd library;
  App app;
  app.ffmpeg_port = kFfmpegPort;
  app.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  app.out_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in self = {};
  self.sin_family = AF_INET;
  self.sin_port = htons(kMediaPort);
  inet_pton(AF_INET, "127.0.0.1", &self.sin_addr);
  ASSERT_EQ(bind(app.fd, reinterpret_cast<struct sockaddr*>(&self), sizeof(self)), 0);
  test_support::JoiningThread receiver([&app] { Receive(&app); }, [&app] { app.stop = true; });

  ASSERT_TRUE(StartDevice(kDtlsPort, kMediaPort));
  // A case that ends before the listener returned breaks its listen.
  test_support::JoiningThread listener([] { return orvi_p2p_rtc_listen(); }, [] { orvi_p2p_rtc_listen_break(); });
  std::string offer = WebRtcOffer("sid-media", "sha-256 " + Upper(std::string(server_id.fingerprint + 8)));
  ASSERT_EQ(orvi_p2p_rtc_set_signaling(0, offer.c_str(), static_cast<int>(offer.size())), 0);
  ASSERT_EQ(listener.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  int handle = listener.get();
  ASSERT_GT(handle, 0);
  RtcSessionInfo info;
  ASSERT_EQ(orvi_p2p_rtc_get_session_info(handle, &info), 0);
  EXPECT_EQ(info.is_webrtc, 1u);
  EXPECT_EQ(info.stream_type, 1);
  EXPECT_EQ(orvi_p2p_rtc_send(handle, 0, "x", 1, 0), -EAGAIN);  // no channels in WebRTC mode

  // openssl's exported keys: the app's SRTP.
  ASSERT_TRUE(server.WaitFor("Keying material: ", 10000));
  std::string output = server.Finish();
  size_t at = output.find("Keying material: ");
  ASSERT_NE(at, std::string::npos);
  uint8_t keying[RTC_DTLS_KEYING_LEN];
  for (int i = 0; i < RTC_DTLS_KEYING_LEN; ++i)
    keying[i] = static_cast<uint8_t>(std::stoi(output.substr(at + 17 + 2 * static_cast<size_t>(i), 2), nullptr, 16));
  uint32_t app_ssrcs[1] = {kAppAudioSsrc};
  ASSERT_EQ(rtc_srtp_create(&app.srtp, keying, 1, app_ssrcs, 1), 0);
  app.keyed = true;

  // A non-key frame first is dropped (its length returned); then the
  // stream from its key frame, at 50 frames a second as a camera pushes.
  ForEachSourceFrame(units, [&](size_t i, RtcMediaFrame& frame) {
    if (i == 0) {
      RtcMediaFrame early = frame;
      early.frame_type = 1;
      // A fresh session waits for a key frame.
      EXPECT_EQ(orvi_p2p_rtc_push_frame(handle, &early), static_cast<int>(early.length));
    }
    ASSERT_EQ(orvi_p2p_rtc_push_frame(handle, &frame), static_cast<int>(frame.length)) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  test_support::ProgramResult result = ffmpeg.Wait(std::chrono::seconds(60));
  std::vector<std::string> got = FrameHashes(result.output);
  ASSERT_EQ(got.size(), want.size()) << result.output;
  EXPECT_EQ(got, want);

  // A NACK for a packet sent lately brings it again as RTX: the original
  // sequence number, then the original payload.
  uint16_t lost = 0;
  std::vector<uint8_t> original;
  {
    std::lock_guard<std::mutex> lock(app.mutex);
    ASSERT_TRUE(app.have_device);
    ASSERT_GT(app.video.size(), 20u);
    auto it = app.video.rbegin();
    std::advance(it, 10);
    lost = it->first;
    original = it->second;
    std::vector<uint8_t> nack = Nack(&app, lost);
    ASSERT_FALSE(nack.empty());
    sendto(app.fd, nack.data(), nack.size(), 0, reinterpret_cast<struct sockaddr*>(&app.device), sizeof(app.device));
  }
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(app.mutex);
    return !app.rtx.empty();
  }, 10000));
  {
    std::lock_guard<std::mutex> lock(app.mutex);
    const std::vector<uint8_t>& rtx = app.rtx.front();
    ASSERT_GE(rtx.size(), 14u);
    EXPECT_EQ(rtx[1] & 0x7F, kRtxPt);
    EXPECT_EQ(rtx[12] << 8 | rtx[13], lost);
    EXPECT_EQ(std::vector<uint8_t>(rtx.begin() + 14, rtx.end()),
              std::vector<uint8_t>(original.begin() + 12, original.end()));
    // Same timestamp, the retransmission stream's own SSRC.
    EXPECT_EQ(std::vector<uint8_t>(rtx.begin() + 4, rtx.begin() + 8),
              std::vector<uint8_t>(original.begin() + 4, original.begin() + 8));
    EXPECT_NE(std::vector<uint8_t>(rtx.begin() + 8, rtx.begin() + 12),
              std::vector<uint8_t>(original.begin() + 8, original.begin() + 12));
  }
  orvi_p2p_rtc_close(handle, 0);
  EXPECT_TRUE(WaitUntil([handle] { return orvi_p2p_rtc_check_closed(handle) == -EAGAIN; }, 5000));
}

// An ICE path that takes every datagram but the n-th (counting from 1),
// keeping the ones it took.
struct RefusingPath {
  RtcPath base;
  int refuse_at = 0;
  int calls = 0;
  std::vector<std::vector<uint8_t>> sent;
};

int RefusingSend(RtcPath* path, const uint8_t* data, size_t len) {
  auto* p = reinterpret_cast<RefusingPath*>(path);
  if (++p->calls == p->refuse_at) return -1;
  p->sent.emplace_back(data, data + len);
  return 0;
}

// A video packet that ICE refuses ends the run's video step, and the rest
// of its frame goes on the next run (the refused one stays indexed, so the
// peer's NACK for the gap finds it): once, everything after it was lost.
TEST(P2pSessionMedia, AVideoPacketRefusedByIceLeavesTheRestOfItsFrameForTheNextRun) {
  ASSERT_EQ(rtc_srtp_global_init(), 0);
  auto* s = static_cast<RtcSession*>(calloc(1, sizeof(RtcSession)));
  ASSERT_NE(s, nullptr);
  s->params.webrtc = 1;
  s->params.role = 1;
  pthread_mutex_init(&s->media_mutex, nullptr);
  orvi_p2p_sdp_init(&s->local_sdp, "sid-v", "device-1", "", "abcd", "abcdefghijklmnopqrstuvwx",
                    ORVI_P2P_SDP_SETUP_ACTIVE);
  ASSERT_EQ(rtc_media_create(s, 1000), 0);
  uint8_t keying[RTC_DTLS_KEYING_LEN] = {};
  uint32_t ssrcs[3] = {orvi_p2p_rtp_session_ssrc(&s->rtp_audio), orvi_p2p_rtp_session_ssrc(&s->rtp_video),
                       orvi_p2p_rtp_session_ssrc(&s->rtp_rtx)};
  ASSERT_EQ(rtc_srtp_create(&s->srtp, keying, 0, ssrcs, 3), 0);
  s->srtp_ready = 1;
  s->last_report_ms = orvi_p2p_time_ms();  // no report in this short run
  static const RtcPathOps kOps = {RefusingSend, nullptr, nullptr, nullptr, nullptr, nullptr};
  RefusingPath path;
  path.base.ops = &kOps;
  path.refuse_at = 2;
  s->paths[RTC_PATH_ICE] = &path.base;

  // One key frame of one NAL unit: five FU-A packets.
  std::vector<uint8_t> picture = {0, 0, 0, 1, 0x65};
  for (int i = 0; i < 5000; ++i) picture.push_back(static_cast<uint8_t>(i * 7 + 1));
  RtcMediaFrame frame = {};
  frame.data = picture.data();
  frame.length = static_cast<uint32_t>(picture.size());
  frame.frame_type = 2;
  frame.pts = 40000;
  ASSERT_EQ(rtc_media_push_frame(s, &frame), static_cast<int>(frame.length));
  rtc_media_work(s);
  EXPECT_EQ(path.sent.size(), 1u);  // the second was refused: the step ended
  rtc_media_work(s);
  ASSERT_EQ(path.sent.size(), 4u);
  // Five sequence numbers spent in order, one gap; the last packet ends the
  // picture. The refused one is there for a NACK.
  auto seq = [](const std::vector<uint8_t>& p) { return static_cast<uint16_t>(p[2] << 8 | p[3]); };
  uint16_t first = seq(path.sent[0]);
  EXPECT_EQ(seq(path.sent[1]), static_cast<uint16_t>(first + 2));
  EXPECT_EQ(seq(path.sent[3]), static_cast<uint16_t>(first + 4));
  EXPECT_EQ(path.sent[3][1] & 0x80, 0x80);
  EXPECT_NE(orvi_p2p_rtc_frame_list_find_packet(s->video, static_cast<uint16_t>(first + 1)), nullptr);
  rtc_media_destroy(s);
  pthread_mutex_destroy(&s->media_mutex);
  free(s);
  rtc_srtp_global_deinit();
}

// The peer's certificate must match the offer's fingerprint: anyone on the
// path could hold the SRTP keys otherwise.
TEST(P2pSessionMedia, ACertificateUnlikeTheOffersFingerprintEndsTheSessionWithReasonNine) {
  const int kDtlsPort = 4482, kMediaPort = 4483;
  DtlsIdentity server_id, other;
  ASSERT_EQ(ctx_make_identity(&server_id), 0);
  ASSERT_EQ(ctx_make_identity(&other), 0);
  TestRoot root;
  OpensslServer server;
  ASSERT_TRUE(StartDtlsServer(&server, &root, server_id, kDtlsPort));
  ASSERT_TRUE(WaitUntil([&] { return UdpPortBound(kDtlsPort); }, 20000));
  LibraryStopAtEnd library;
  ASSERT_TRUE(StartDevice(kDtlsPort, kMediaPort));
  // A case that ends before the listener returned breaks its listen.
  test_support::JoiningThread listener([] { return orvi_p2p_rtc_listen(); }, [] { orvi_p2p_rtc_listen_break(); });
  std::string offer = WebRtcOffer("sid-mismatch", other.fingerprint);
  ASSERT_EQ(orvi_p2p_rtc_set_signaling(0, offer.c_str(), static_cast<int>(offer.size())), 0);
  EXPECT_EQ(BridgeLinkCloseReason("sid-mismatch"), 9);
  orvi_p2p_rtc_listen_break();
  EXPECT_EQ(listener.get(), -EBUSY);
}

}  // namespace
