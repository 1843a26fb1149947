// The door station's RTSP service in a private network: its sessions and
// credentials, the video and audio pushes with their routing, the client
// counts, and talk-back from the talking monitor only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Common/NetWork.h"
#include "BindEntries.h"
#include "Common/DeviceBind.h"
#include "Common/DeviceEvent.h"
#include "Common/Global.h"
#include "Common/SystemInit.h"
#include "Media/Video.h"
#include "Media/VideoStream.h"
#include "PrivateNetwork.h"
#include "RTSPServer/KeyFrameRequest.h"
#include "RTSPServer/RTSPServerInterface.h"
#include "RtspTestClient.h"
#include "SaidOnceAPeriod.h"
#include "StdoutLines.h"
#include "TestRoot.h"
#include "WaitUntil.h"
#include "orvi/OrviG711.h"
#include "rtsp/RtspServer.h"

using test_support::InterleavedPacket;
using test_support::RtspTestClient;
using test_support::TalkbackFrame;

namespace {

constexpr const char* kDoor = "10.77.4.2";
constexpr auto kQuiet = std::chrono::milliseconds(150);
const char* const kEvidence[4] = {
    "0a1b2c3d-0000-4000-8000-00000000000a", "0a1b2c3d-1111-4111-8111-11111111111b",
    "0a1b2c3d-2222-4222-8222-22222222222c", "0a1b2c3d-3333-4333-8333-33333333333d"};

void Bind(int ring) { SetBindEntry(ring, kEvidence[ring], "", 0, kBindFlagBound); }

// H.265 NAL headers (the codec of the tests' sessions): an IDR picture, whose
// unit starts a client's video, and an ordinary picture.
const std::string kIdr("\x26\x01", 2);
const std::string kTrail("\x02\x01", 2);
void PushH265(void (*push)(int, const uint8_t*, size_t), const std::string& nal) {
  push(kVideoCodecH265, reinterpret_cast<const uint8_t*>(nal.data()), nal.size());
}
// A unit as the stream pump pushes it, with the codec of its encoder.
void PushUnit(void (*push)(int, const uint8_t*, size_t), int codec, const std::string& nal) {
  push(codec, reinterpret_cast<const uint8_t*>(nal.data()), nal.size());
}

// Key-frame requests, counted per encoder channel, on a clock the test moves.
int key_requests[kKeyFrameEncoders];
int64_t key_clock_ms = 0;
void CountKeyRequest(int encoder) { ++key_requests[encoder]; }
int64_t KeyClock() { return key_clock_ms; }

std::string Suffix(int ring, const char* kind) { return std::string(kEvidence[ring]) + "-" + kind; }

std::mutex talkback_mutex;
std::vector<std::string> talkback_heard;
void RecordTalkback(uint8_t kind, const uint8_t* payload, uint32_t size) {
  std::lock_guard<std::mutex> lock(talkback_mutex);
  talkback_heard.push_back(std::string(1, static_cast<char>(kind)) +
                           std::string(reinterpret_cast<const char*>(payload), size));
}

class RtspServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!EnterPrivateNetwork("10.77.4.2/24")) GTEST_SKIP() << "needs root for a private network";
    SetNetworkReadyForTest(1);
    SetVideoEncodeType(1);
    for (int& count : key_requests) count = 0;
    key_clock_ms = 100000;
    KeyFrameRequestSetForTest(CountKeyRequest, KeyClock);
    UserSetting* setting = GetUserSetting();
    SetPublicRtspEnabled(1);
    strcpy(setting->PublicRTSPUsername, "admin");
    strcpy(setting->PublicRTSPPassword, "pilot527");
    std::lock_guard<std::mutex> lock(talkback_mutex);
    talkback_heard.clear();
  }
  void TearDown() override {
    KeyFrameRequestSetForTest(nullptr, nullptr);
    // Talk-back goes to the loudspeaker again, as in a fresh process.
    RTSPSetTalkbackOutputForTest(nullptr);
  }
  void Start() {
    // A server of an earlier test may still be there: wait for this one's.
    const std::shared_ptr<rtsp::RtspServer> earlier = RTSPGetServer();
    ASSERT_EQ(RTSPServerStart(), 0);
    ASSERT_TRUE(WaitUntil([&] { return RTSPGetServer() != nullptr && RTSPGetServer() != earlier; }));
    server_ = RTSPGetServer();
  }
  // A client that has authenticated for the stream and plays it.
  void Play(RtspTestClient& client, const std::string& suffix, const std::string& bind_ip = "") {
    ASSERT_TRUE(client.Connect(bind_ip.empty() ? kDoor : "127.0.0.1", kRtspPort, bind_ip));
    bool is_public = suffix.rfind("01/", 0) == 0;
    client.SetCredentials("admin", is_public ? "pilot527" : kDefaultPrivateRtspPassword);
    ASSERT_TRUE(client.PlayOverTcp(suffix));
  }

  TestRoot root_;
  std::shared_ptr<rtsp::RtspServer> server_;
};

TEST_F(RtspServiceTest, WithoutBindingOnlyThePublicSessionsExist) {
  Start();
  EXPECT_STREQ(RTSPGetStreamSuffix(1), "01/main");
  EXPECT_STREQ(RTSPGetStreamSuffix(0), "01/sub");
  ASSERT_NE(server_->FindSessionBySuffix("01/main"), nullptr);
  ASSERT_NE(server_->FindSessionBySuffix("01/sub"), nullptr);
  EXPECT_EQ(server_->FindSessionBySuffix(Suffix(0, "MainStream")), nullptr);
  EXPECT_NE(server_->FindSessionBySuffix("01/sub")->GetSource(1), nullptr);  // sub has audio

  RtspTestClient client;
  Play(client, "01/main");
  InterleavedPacket packet;
  SetPublicRtspEnabled(0);  // the sessions stay but get nothing
  PushH265(RTSPPushMainVideoFrame, kIdr + "off");
  EXPECT_FALSE(client.ReadPacket(&packet, kQuiet));
  SetPublicRtspEnabled(1);
  PushH265(RTSPPushMainVideoFrame, kIdr + "on");
  ASSERT_TRUE(client.ReadPacket(&packet));
  EXPECT_EQ(packet.Payload(), kIdr + "on");
  EXPECT_EQ(RTSPGetTotalClientCount(), 1u);
  EXPECT_EQ(RTSPGetBindClientCount(), 0u);
}

TEST_F(RtspServiceTest, BoundButtonGetsThreeSessionsWithPrivateCredentials) {
  Bind(1);
  Start();
  BindInfo* entry = GetBindInfo(1);
  auto main = server_->FindSessionBySuffix(Suffix(1, "MainStream"));
  auto sub = server_->FindSessionBySuffix(Suffix(1, "SubStream"));
  auto third = server_->FindSessionBySuffix(Suffix(1, "ThirdStream"));
  ASSERT_TRUE(main && sub && third);
  EXPECT_EQ(entry->MainSessionId, main->GetMediaSessionId());
  EXPECT_EQ(entry->SubSessionId, sub->GetMediaSessionId());
  EXPECT_EQ(entry->ThirdSessionId, third->GetMediaSessionId());
  EXPECT_NE(main->GetSource(1), nullptr);
  EXPECT_EQ(sub->GetSource(1), nullptr);  // the sub stream has no audio
  EXPECT_NE(third->GetSource(1), nullptr);

  RtspTestClient client;
  ASSERT_TRUE(client.Connect(kDoor, kRtspPort));
  EXPECT_EQ(
      client.Request("DESCRIBE", client.Url(Suffix(1, "SubStream")), "Accept: application/sdp\r\n")
          .status,
      401);
  client.SetCredentials("admin", "pilot527");  // the public password opens no button stream
  EXPECT_EQ(
      client.Request("DESCRIBE", client.Url(Suffix(1, "SubStream")), "Accept: application/sdp\r\n")
          .status,
      401);
  client.SetCredentials("admin", kDefaultPrivateRtspPassword);
  auto describe =
      client.Request("DESCRIBE", client.Url(Suffix(1, "SubStream")), "Accept: application/sdp\r\n");
  ASSERT_EQ(describe.status, 200);
  EXPECT_EQ(describe.body.find("m=audio"), std::string::npos);

  RTSPRemoveBindStreams(1);
  EXPECT_EQ(server_->FindSessionBySuffix(Suffix(1, "MainStream")), nullptr);
  EXPECT_EQ(entry->MainSessionId, main->GetMediaSessionId());  // ids are kept
  RTSPRemoveBindStreams(4);                                    // out of range: ignored
}

// Main and sub streams of a button go to that ring's monitors only; the third
// stream to every client.
TEST_F(RtspServiceTest, ButtonMainStreamOnlyForListedMonitors) {
  Bind(2);
  Start();
  RtspTestClient main_client, third_client;
  Play(main_client, Suffix(2, "MainStream"));
  Play(third_client, Suffix(2, "ThirdStream"));
  PushH265(RTSPPushMainVideoFrame, kIdr + "main");
  PushH265(RTSPPushThirdVideoFrame, kIdr + "third");
  InterleavedPacket packet;
  ASSERT_TRUE(third_client.ReadPacket(&packet));
  EXPECT_EQ(packet.Payload(), kIdr + "third");
  EXPECT_FALSE(main_client.ReadPacket(&packet, kQuiet));
}

// Clients that start playing close together cost one key frame of the
// encoder that feeds their stream, and no other encoder is asked. The merged
// requests go out a second later with that encoder's next picture, unless a
// key picture came first.
TEST_F(RtspServiceTest, BurstOfPlaysAsksEachStreamsEncoderOnce) {
  Start();
  const int main_encoder = GetNetworkMode() == 0 ? 1 : 0;
  RtspTestClient clients[6];
  for (int i = 0; i < 6; ++i) Play(clients[i], i < 4 ? "01/main" : "01/sub");
  // Served in turn on the one RTSP thread: every PLAY's request is made.
  ASSERT_EQ(clients[5].Request("OPTIONS", clients[5].Url("01/sub")).status, 200);
  int expected[kKeyFrameEncoders] = {0, 0, 0};
  expected[main_encoder] = 1;
  expected[2] = 1;
  EXPECT_EQ(std::vector<int>(key_requests, key_requests + 3), std::vector<int>(expected, expected + 3));

  key_clock_ms += kKeyFrameMergeMs - 1;
  PushH265(RTSPPushMainVideoFrame, kTrail + "early");  // still within the second
  EXPECT_EQ(key_requests[main_encoder], 1);
  key_clock_ms += 1;
  PushH265(RTSPPushSubVideoFrame, kIdr + "key");  // the waiting sub clients start here
  PushH265(RTSPPushSubVideoFrame, kTrail + "next");
  PushH265(RTSPPushMainVideoFrame, kTrail + "late");
  expected[main_encoder] = 2;
  EXPECT_EQ(std::vector<int>(key_requests, key_requests + 3), std::vector<int>(expected, expected + 3));
}

TEST(RtspServiceAudio, RoutingByMediaStatus) {
  struct Case {
    int status, current, call, entry, expected;
  };
  const Case cases[] = {
      {TALKING_SIP, -1, 2, 2, 0},
      {TALKING_SIP, 2, 2, 2, 0},
      {TALKING_MONITOR, 1, 2, 1, 1},
      {TALKING_MONITOR, 1, 2, 2, 0},
      {TALKING_MONITOR, -1, 2, 3, 1},
      {TALKING_CLOUD, 3, 0, 3, 1},
      {TALKING_CLOUD, 3, 0, 0, 0},
      {RING, 1, 2, 2, 1},
      {RING, 2, 1, 2, 0},
      {LvMsg, -1, 0, 0, 1},
      {LvMsg, -1, 0, 1, 0},
      {NORMAL, 2, 2, 0, 1},
      {MONITOR, -1, 0, 3, 1},
      {7, -1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RTSPAudioGoesToEntry(c.status, c.current, c.call, c.entry), c.expected)
        << c.status << " " << c.current << " " << c.call << " " << c.entry;
  }
}

// While button 2 rings, its third stream hears the microphone (as captured)
// and button 1's does not; the public streams get A-law.
TEST_F(RtspServiceTest, MicrophoneAudioFollowsTheRingingButton) {
  Bind(1);
  Bind(2);
  Start();
  RtspTestClient ring1, ring2, viewer;
  Play(ring1, Suffix(1, "ThirdStream"));
  Play(ring2, Suffix(2, "ThirdStream"));
  Play(viewer, "01/main");
  SetCallRing(2);
  SetCurrentRing(-1);
  SetMediaStatus(RING);
  std::vector<int16_t> pcm(320);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(i * 97 - 15000);
  RTSPPushAudioFrame(pcm.data(), 640);

  InterleavedPacket packet;
  ASSERT_TRUE(ring2.ReadPacket(&packet));
  EXPECT_EQ(packet.channel, 2);
  EXPECT_EQ(packet.PayloadType(), 8);
  EXPECT_EQ(packet.Payload(), std::string(reinterpret_cast<const char*>(pcm.data()), 640));
  ASSERT_TRUE(viewer.ReadPacket(&packet));
  uint8_t alaw[320];
  uint32_t length = 0;
  orvi_g711_encode(0, pcm.data(), 640, alaw, &length);
  EXPECT_EQ(packet.Payload(), std::string(reinterpret_cast<const char*>(alaw), 320));
  EXPECT_FALSE(ring1.ReadPacket(&packet, kQuiet));

  // A SIP call: no button stream hears the microphone, the public ones still do.
  SetMediaStatus(TALKING_SIP);
  RTSPPushAudioFrame(pcm.data(), 640);
  ASSERT_TRUE(viewer.ReadPacket(&packet));
  EXPECT_FALSE(ring2.ReadPacket(&packet, kQuiet));
  SetMediaStatus(NORMAL);
}

TEST_F(RtspServiceTest, ButtonCountIsTheLastReportOfItsSessions) {
  Bind(1);
  Start();
  EXPECT_EQ(RTSPGetBindSlotClientCount(4), 0u);
  EXPECT_EQ(RTSPGetBindSlotClientCount(-1), 0u);
  RtspTestClient main_client;
  Play(main_client, Suffix(1, "MainStream"));
  EXPECT_EQ(RTSPGetBindSlotClientCount(1), 1u);
  {
    RtspTestClient sub_client;
    Play(sub_client, Suffix(1, "SubStream"));
    EXPECT_EQ(RTSPGetBindSlotClientCount(1), 1u);
  }
  // The sub stream's client left: its count (0) is what the entry holds now.
  EXPECT_TRUE(WaitUntil([] { return RTSPGetBindSlotClientCount(1) == 0; }));
  RtspTestClient viewer;
  Play(viewer, "01/sub");
  EXPECT_EQ(RTSPGetBindClientCount(), 0u);
  EXPECT_EQ(RTSPGetTotalClientCount(), 1u);
}

TEST_F(RtspServiceTest, NewPublicPasswordAppliesToLaterConnections) {
  Start();
  strcpy(GetUserSetting()->PublicRTSPPassword, "newpass1");
  RTSPSetAuthInfo();
  RtspTestClient client;
  ASSERT_TRUE(client.Connect(kDoor, kRtspPort));
  client.SetCredentials("admin", "pilot527");
  EXPECT_EQ(client.Request("DESCRIBE", client.Url("01/main"), "Accept: application/sdp\r\n").status,
            401);
  client.SetCredentials("admin", "newpass1");
  EXPECT_EQ(client.Request("DESCRIBE", client.Url("01/main"), "Accept: application/sdp\r\n").status,
            200);
}

// The clients of the old streams are closed at once, so that they connect
// again and get the new codec, and the counts drop to 0 meanwhile.
TEST_F(RtspServiceTest, ReloadTakesTheNewCodec) {
  SetVideoEncodeType(0);
  Bind(0);
  Start();
  const uint32_t old_id = GetBindInfo(0)->MainSessionId;
  RtspTestClient client, old_button;
  Play(client, "01/main");
  Play(old_button, Suffix(0, "ThirdStream"));
  EXPECT_NE(client.sdp().find("H264/90000"), std::string::npos);
  EXPECT_EQ(RTSPGetTotalClientCount(), 2u);
  SetVideoEncodeType(1);
  EXPECT_EQ(RTSPReloadStreams(), 0);
  EXPECT_NE(GetBindInfo(0)->MainSessionId, old_id);
  EXPECT_EQ(RTSPGetTotalClientCount(), 0u);
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_TRUE(old_button.WaitClosed());
  RtspTestClient later;
  Play(later, "01/main");
  EXPECT_NE(later.sdp().find("H265/90000"), std::string::npos);
  RtspTestClient button;
  Play(button, Suffix(0, "ThirdStream"));
  EXPECT_NE(button.sdp().find("H265/90000"), std::string::npos);
  EXPECT_EQ(RTSPGetTotalClientCount(), 2u);
}

// A codec change rebuilds the encoders, then the sessions: until the reload
// the new encoder's units reach the old sessions, and a unit of the old
// encoder that the stream pump still held reaches the new ones. No session
// takes a unit of the other codec: the old players get nothing of the new
// codec, and the new sessions learn no parameter set from an old unit (an
// H.264 slice reads as an H.265 VPS) and send none in front of their first
// key picture.
TEST_F(RtspServiceTest, UnitsOfTheOtherCodecReachNoSessionAcrossAReload) {
  SetVideoEncodeType(0);
  Bind(0);
  Start();
  RtspTestClient old_player;
  Play(old_player, "01/main");
  ASSERT_NE(old_player.sdp().find("H264/90000"), std::string::npos);
  SetVideoEncodeType(1);
  PushUnit(RTSPPushMainVideoFrame, kVideoCodecH265, kIdr + "new encoder");
  InterleavedPacket packet;
  EXPECT_FALSE(old_player.ReadPacket(&packet, kQuiet)) << "an H.265 unit reached an H.264 player";

  EXPECT_EQ(RTSPReloadStreams(), 0);
  EXPECT_TRUE(old_player.WaitClosed());
  const std::string old_slice("\x41\x9a\x22\x10", 4);
  PushUnit(RTSPPushMainVideoFrame, kVideoCodecH264, old_slice);  // nobody watches yet
  PushUnit(RTSPPushThirdVideoFrame, kVideoCodecH264, old_slice);
  RtspTestClient player, button;
  Play(player, "01/main");
  Play(button, Suffix(0, "ThirdStream"));
  for (RtspTestClient* client : {&player, &button}) {
    EXPECT_NE(client->sdp().find("H265/90000"), std::string::npos) << client->sdp();
    EXPECT_EQ(client->sdp().find("sprop-vps"), std::string::npos) << client->sdp();
  }
  PushUnit(RTSPPushMainVideoFrame, kVideoCodecH264, old_slice);  // watched now
  PushUnit(RTSPPushThirdVideoFrame, kVideoCodecH264, old_slice);
  PushUnit(RTSPPushMainVideoFrame, kVideoCodecH265, kIdr + "main");
  PushUnit(RTSPPushThirdVideoFrame, kVideoCodecH265, kIdr + "third");
  ASSERT_TRUE(player.ReadPacket(&packet));
  EXPECT_EQ(packet.Payload(), kIdr + "main") << "the key picture comes first, nothing old in front";
  ASSERT_TRUE(button.ReadPacket(&packet));
  EXPECT_EQ(packet.Payload(), kIdr + "third");
}

TEST_F(RtspServiceTest, TalkbackReachesTheSpeakerOnlyFromTheTalkingMonitor) {
  RTSPSetTalkbackOutputForTest(RecordTalkback);
  Start();
  struct in_addr door = {}, other = {};
  inet_pton(AF_INET, kDoor, &door);
  inet_pton(AF_INET, "127.0.0.1", &other);
  SetTalkingMonitor(door.s_addr);
  RtspTestClient monitor, stranger;
  ASSERT_TRUE(monitor.Connect(kDoor, kRtspPort));
  ASSERT_TRUE(stranger.Connect("127.0.0.1", kRtspPort, "127.0.0.1"));
  const std::string options = "OPTIONS rtsp://x/01/main RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  ASSERT_TRUE(stranger.SendRaw(TalkbackFrame(door.s_addr, 0, std::string(640, 's')) +
                               TalkbackFrame(other.s_addr, 0, std::string(640, 't')) + options));
  ASSERT_EQ(stranger.ReadResponse().status, 200);
  std::string aac = "\xff\xf1\x6c\x40\x2e\x1f\xfc" + std::string(700, 'a');
  ASSERT_TRUE(monitor.SendRaw(TalkbackFrame(door.s_addr, 0, std::string(640, 'p')) +
                              TalkbackFrame(door.s_addr, 'a', aac) + options));
  ASSERT_EQ(monitor.ReadResponse().status, 200);
  std::lock_guard<std::mutex> lock(talkback_mutex);
  ASSERT_EQ(talkback_heard.size(), 2u);
  EXPECT_EQ(talkback_heard[0], std::string(1, '\0') + std::string(640, 'p'));
  EXPECT_EQ(talkback_heard[1], "a" + aac);
}

}  // namespace

namespace {

// A button's streams made a second time (binding while the server starts)
// keep the ids of the sessions that exist, so frames still reach them.
TEST_F(RtspServiceTest, StreamsMadeTwiceKeepTheirIds) {
  Bind(3);
  Start();
  const uint32_t third = GetBindInfo(3)->ThirdSessionId;
  ASSERT_NE(third, 0u);
  RTSPAddBindStreams(3);
  EXPECT_EQ(GetBindInfo(3)->ThirdSessionId, third);
  RTSPAddDefaultStreams();  // removes the public ones first: new ids, still there
  EXPECT_NE(server_->FindSessionBySuffix("01/main"), nullptr);
  RtspTestClient client;
  Play(client, Suffix(3, "ThirdStream"));
  PushH265(RTSPPushThirdVideoFrame, kIdr + "again");
  InterleavedPacket packet;
  ASSERT_TRUE(client.ReadPacket(&packet));
  EXPECT_EQ(packet.Payload(), kIdr + "again");
}

}  // namespace

// A client that passes DESCRIBE and leaves, as often as it likes: the client
// count lines of the streams (watched, left) are said once a period with a
// count, as are the other lines the client sets off.
TEST_F(RtspServiceTest, ClientCountLinesOfAFloodAreSaidOnceAPeriodWithACount) {
  Start();
  for (const char* line : {"[rtsp://10.77.4.2/01/main] Online: 1", "[rtsp://10.77.4.2/01/main] Online: 0"}) {
    SCOPED_TRACE(line);
    ExpectSaidOnceAPeriod(
        StdoutLinesOf,
        [&] {
          RtspTestClient client;
          ASSERT_TRUE(client.Connect(kDoor, kRtspPort));
          client.SetCredentials("admin", "pilot527");
          EXPECT_EQ(client.Request("DESCRIBE", client.Url("01/main"), "Accept: application/sdp\r\n").status, 200);
          EXPECT_EQ(RTSPGetTotalClientCount(), 1u);
          client.Close();
          ASSERT_TRUE(
              WaitUntil([] { return RTSPGetTotalClientCount() == 0 && RTSPGetServer()->ConnectionCount() == 0; }));
        },
        line);
  }
}

// Whatever the order in which clients come and go, and whether the stream
// ends with them (removed, or its server restarted), the last count line of
// a stream says how many watch it, and none of an ended stream comes later.
TEST_F(RtspServiceTest, TheLastClientCountLineOfAStreamIsItsTrueCount) {
  struct Case {
    const char* what;
    // "+a" joins client a, "-a" makes it leave, "~" lets 0.6 of a period
    // pass (lines said apart, so that their periods end apart).
    std::vector<std::string> steps;
    const char* end;                 // "", "remove" (the streams made anew) or "restart"
  };
  const Case cases[] = {
      {"a second client joins and leaves before the first", {"+a", "+b", "-b", "-a"}, ""},
      {"a count held back is the true one", {"+a", "+b", "-b", "-a", "+a"}, ""},
      {"clients come and go in a flood", {"+a", "-a", "+b", "-b", "+c", "-c"}, ""},
      {"the stream is made anew while counts are held back", {"+a", "-a", "+a", "+b"}, "remove"},
      // Watched said after left: the end's count is held back by the left
      // line's period when the stream goes, and is said then.
      {"the stream is made anew right after a count is said", {"+a", "~", "-a", "~", "+a"}, "remove"},
      {"the server restarts while a count is held back", {"+a", "+b"}, "restart"},
      // Watched said again a period after its first line, left just before:
      // the stop's count is held back by the left line's period, and only the
      // stop says it.
      {"the server stops while the count it ends with is held back", {"+a", "~", "~", "-a", "+a"}, "restart"},
  };
  const std::string stream = "[rtsp://10.77.4.2/01/main] Online: ";
  const std::string ended = "--- the stream has ended";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start();
    LogThrottleSite::ResetAll();
    LogThrottleSite::SetPeriodOfAll(1000);
    std::vector<std::string> lines;
    uint32_t watching = 0;
    {
      StdoutCapture printed;
      std::map<std::string, RtspTestClient> clients;
      for (const std::string& step : c.steps) {
        if (step == "~") {
          std::this_thread::sleep_for(std::chrono::milliseconds(600));
          continue;
        }
        RtspTestClient& client = clients[step.substr(1)];
        if (step[0] == '+') {
          ASSERT_TRUE(client.Connect(kDoor, kRtspPort));
          client.SetCredentials("admin", "pilot527");
          ASSERT_EQ(client.Request("DESCRIBE", client.Url("01/main"), "Accept: application/sdp\r\n").status, 200);
          ++watching;
        } else {
          client.Close();
          --watching;
        }
        ASSERT_TRUE(WaitUntil([&] { return RTSPGetTotalClientCount() == watching; }));
      }
      rtsp::EventLoop* loop = server_->GetEventLoop();
      if (strcmp(c.end, "remove") == 0) {
        RTSPAddDefaultStreams();
        watching = 0;
      } else if (strcmp(c.end, "restart") == 0) {
        RTSPServerStop();
        watching = 0;
      }
      if (c.end[0] != '\0') printf("%s\n", ended.c_str());
      // A follow-up due is on this loop's timers, before one added now for
      // two periods.
      std::atomic<bool> passed{false};
      ASSERT_NE(loop->AddTimer(
                    [&passed] {
                      passed = true;
                      return false;
                    },
                    2000),
                0u);
      ASSERT_TRUE(WaitUntil([&] { return passed.load(); }));
      if (strcmp(c.end, "restart") == 0) Start();
      lines = printed.Lines();
    }
    RTSPServerStop();  // the next case starts a server of its own
    std::vector<std::string> counts;
    bool after_end = false;
    for (const std::string& line : lines) {
      if (line == ended) after_end = true;
      if (line.rfind(stream, 0) != 0) continue;
      EXPECT_FALSE(after_end) << "a line of the ended stream: " << line;
      const std::string count = line.substr(stream.size(), line.find(' ', stream.size()) - stream.size());
      EXPECT_TRUE(counts.empty() || counts.back() != count) << "said again: " << line;
      counts.push_back(count);
    }
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.back(), std::to_string(watching)) << testing::PrintToString(lines);
  }
  LogThrottleSite::ResetAll();
}
