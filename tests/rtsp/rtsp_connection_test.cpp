// RTSP connection against a test client: answers and their errors, digest
// authentication per credential set, teardown, talk-back frames and
// "Force IFrame" from the talking monitor only, and the fan-out to many
// clients.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "RtspTestClient.h"
#include "TestServer.h"
#include "TestWait.h"
#include "rtsp/Md5.h"
#include "rtsp/RtspConnection.h"

using namespace rtsp;
using rtsp_test::TestServer;
using rtsp_test::WaitFor;
using test_support::InterleavedPacket;
using test_support::RtspResponse;
using test_support::RtspTestClient;
using test_support::TalkbackFrame;
using test_support::VideoCodec;

namespace {

constexpr const char* kButton = "7d3f0a52-9c1e-4b6a-8e2d-1f5c3b9a7e64-MainStream";
constexpr auto kQuiet = std::chrono::milliseconds(150);

uint32_t Address(const char* dotted) {
  struct in_addr address = {};
  inet_pton(AF_INET, dotted, &address);
  return address.s_addr;
}

std::string Pcm(char fill) { return std::string(RtspConnection::kTalkbackPcmBytes, fill); }

class RtspConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = server_.AddStream(kButton, VideoCodec::kH264, true);
    public_ = server_.AddStream("01/main", VideoCodec::kH264, true);
    ASSERT_TRUE(session_ && public_);
  }
  void Open(RtspTestClient& client, const std::string& bind_ip = "") {
    if (!started_) {
      ASSERT_TRUE(server_.Start());
    }
    started_ = true;
    ASSERT_TRUE(client.Connect("127.0.0.1", server_.port(), bind_ip));
  }

  TestServer server_;
  std::shared_ptr<MediaSession> session_, public_;
  bool started_ = false;
};

TEST_F(RtspConnectionTest, AnswersOptionsAndTheErrorsOfMissingThings) {
  RtspTestClient client;
  Open(client);
  RtspResponse options = client.Request("OPTIONS", client.Url(kButton));
  EXPECT_EQ(
      options.text,
      "RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY\r\n\r\n");
  EXPECT_EQ(client.Request("DESCRIBE", client.Url("nothing"), "Accept: application/sdp\r\n").text,
            "RTSP/1.0 404 Stream Not Found\r\nCSeq: 2\r\n\r\n");
  // SETUP before any DESCRIBE: no session on this connection.
  EXPECT_EQ(client
                .Request("SETUP", client.Url(kButton) + "/track0",
                         "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")
                .status,
            500);
  RtspResponse describe =
      client.Request("DESCRIBE", client.Url(kButton), "Accept: application/sdp\r\n");
  ASSERT_EQ(describe.status, 200);
  EXPECT_EQ(describe.Header("Content-Type"), "application/sdp");
  EXPECT_EQ(describe.Header("Content-Base"), client.Url(kButton) + "/");
  EXPECT_EQ(client
                .Request("SETUP", client.Url(kButton) + "/track0",
                         "Transport: RTP/SAVP;unicast;client_port=5000-5001\r\n")
                .text,
            "RTSP/1.0 461 Unsupported transport\r\nCSeq: 5\r\n\r\n");
  EXPECT_EQ(client.Request("GET_PARAMETER", client.Url(kButton)).status, 200);
}

TEST_F(RtspConnectionTest, UnparsableRequestGets400WithItsCSeqAndTheNextIsServed) {
  RtspTestClient client;
  Open(client);
  ASSERT_TRUE(
      client.SendRaw("FETCH rtsp://127.0.0.1/x RTSP/1.0\r\nCSeq: 7\r\n\r\n"
                     "garbage\r\n\r\n"
                     "OPTIONS rtsp://127.0.0.1/x RTSP/1.0\r\nCSeq: 9\r\n\r\n"
                     "OPTIONS rtsp://127.0.0.1/x RTSP/1.0\r\nCSeq: 10\r\n\r\n"));
  EXPECT_EQ(client.ReadResponse().text, "RTSP/1.0 400 Bad Request\r\nCSeq: 7\r\n\r\n");
  EXPECT_EQ(client.ReadResponse().text, "RTSP/1.0 400 Bad Request\r\nCSeq: 0\r\n\r\n");
  // Requests that came in one read are all answered, in order.
  EXPECT_EQ(client.ReadResponse().Header("CSeq"), "9");
  EXPECT_EQ(client.ReadResponse().Header("CSeq"), "10");
}

// A line that does not parse costs that line only: the request or the
// talk-back frames sent behind it in the same write are served.
TEST_F(RtspConnectionTest, JunkLineThenRequestOrTalkbackInOneWrite) {
  ASSERT_TRUE(server_.Start());
  started_ = true;
  RtspTestClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", server_.port(), "127.0.0.2"));
  ASSERT_TRUE(client.SendRaw("hello\r\nOPTIONS rtsp://127.0.0.1/x RTSP/1.0\r\nCSeq: 9\r\n\r\n"));
  EXPECT_EQ(client.ReadResponse().text, "RTSP/1.0 400 Bad Request\r\nCSeq: 0\r\n\r\n");
  RtspResponse options = client.ReadResponse();
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.Header("CSeq"), "9");

  server_.SetTalkingMonitor("127.0.0.2");
  const uint32_t me = Address("127.0.0.2");
  std::string frames;
  for (char fill = 'a'; fill < 'a' + 8; ++fill) frames += TalkbackFrame(me, 0, Pcm(fill));
  ASSERT_TRUE(client.SendRaw("hello\r\n" + frames));
  EXPECT_EQ(client.ReadResponse().status, 400);
  ASSERT_TRUE(WaitFor([&] { return server_.Talkback().size() == 8; }));
  EXPECT_EQ(server_.Talkback()[0].payload, Pcm('a'));
  EXPECT_EQ(server_.Talkback()[7].payload, Pcm('h'));
}

TEST_F(RtspConnectionTest, InterleavedDataAndLongJunkAreDiscarded) {
  RtspTestClient client;
  Open(client);
  std::string rtcp = std::string("$\x01\x00\x04", 4) + "abcd";
  ASSERT_TRUE(client.SendRaw(rtcp + "OPTIONS rtsp://127.0.0.1/x RTSP/1.0\r\nCSeq: 3\r\n\r\n"));
  EXPECT_EQ(client.ReadResponse().Header("CSeq"), "3");
  // 2049 bytes and more without a line end are thrown away whole.
  ASSERT_TRUE(client.SendRaw(std::string(3000, 'z')));
  EXPECT_TRUE(client.NoResponseWithin(kQuiet));
  ASSERT_TRUE(client.SendRaw("OPTIONS rtsp://127.0.0.1/x RTSP/1.0\r\nCSeq: 4\r\n\r\n"));
  RtspResponse next = client.ReadResponse();
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.Header("CSeq"), "4");
}

TEST_F(RtspConnectionTest, EachCredentialSetIsAskedForAndPassedOnItsOwn) {
  server_.UsePrivateCredentials("panel");
  server_.UsePublicCredentials("viewer", "pilot527");
  RtspTestClient client;
  Open(client);
  const std::string accept = "Accept: application/sdp\r\n";

  RtspResponse challenge = client.Request("DESCRIBE", client.Url(kButton), accept);
  ASSERT_EQ(challenge.status, 401);
  EXPECT_NE(challenge.Header("WWW-Authenticate").find(std::string("realm=\"") + TestServer::kRealm),
            std::string::npos);
  client.SetCredentials("viewer", "pilot527");  // the public set does not open a button stream
  EXPECT_EQ(client.Request("DESCRIBE", client.Url(kButton), accept).status, 401);
  client.SetCredentials("admin", "panels");
  EXPECT_EQ(client.Request("DESCRIBE", client.Url(kButton), accept).status, 401);
  client.SetCredentials("admin", "panel");
  EXPECT_EQ(client.Request("DESCRIBE", client.Url(kButton), accept).status, 200);
  // Passed once, the set stays passed on this connection.
  client.SetCredentials("", "");
  EXPECT_EQ(client.Request("DESCRIBE", client.Url(kButton), accept).status, 200);
  // ... but it does not authorise the public stream.
  EXPECT_EQ(client.Request("DESCRIBE", client.Url("01/main"), accept).status, 401);
  client.SetCredentials("admin", "panel");
  EXPECT_EQ(client.Request("DESCRIBE", client.Url("01/main"), accept).status, 401);
  client.SetCredentials("viewer", "pilot527");
  EXPECT_EQ(client.Request("DESCRIBE", client.Url("01/main"), accept).status, 200);
}

TEST_F(RtspConnectionTest, UpperCaseDigestIsRefused) {
  server_.UsePrivateCredentials("panel");
  RtspTestClient client;
  Open(client);
  const std::string url = client.Url(kButton);
  RtspResponse challenge = client.Request("DESCRIBE", url, "Accept: application/sdp\r\n");
  std::string text = challenge.Header("WWW-Authenticate");
  std::string nonce = text.substr(text.find("nonce=\"") + 7, 32);
  std::string ha1 = Md5::Hex(std::string("admin:") + TestServer::kRealm + ":panel");
  std::string digest = Md5::Hex(ha1 + ":" + nonce + ":" + Md5::Hex("DESCRIBE:" + url));
  for (char& c : digest) c = static_cast<char>(toupper(c));
  std::string headers =
      "Accept: application/sdp\r\nAuthorization: Digest username=\"admin\", realm=\"" +
      std::string(TestServer::kRealm) + "\", nonce=\"" + nonce + "\", uri=\"" + url +
      "\", response=\"" + digest + "\"\r\n";
  EXPECT_EQ(client.Request("DESCRIBE", url, headers).status, 401);
}

// A client behind a proxy may name another uri in its Authorization header
// than in its request line: the public set computes the digest over the
// header's uri, the private set always over the request URL.
TEST_F(RtspConnectionTest, EachCredentialSetDigestsItsOwnUri) {
  server_.UsePrivateCredentials("panel");
  server_.UsePublicCredentials("viewer", "pilot527");
  struct Case {
    const char* what;
    const char* suffix;
    const char* user;
    const char* password;
    bool over_header_uri;  // else over the request URL
    int status;
  };
  const Case cases[] = {
      {"private set, request URL", kButton, "admin", "panel", false, 200},
      {"private set, header's uri", kButton, "admin", "panel", true, 401},
      {"public set, header's uri", "01/main", "viewer", "pilot527", true, 200},
      {"public set, request URL", "01/main", "viewer", "pilot527", false, 401},
  };
  for (const Case& c : cases) {
    RtspTestClient client;  // a set passed stays passed on its connection
    Open(client);
    const std::string url = client.Url(c.suffix);
    const std::string header_uri = client.Url("proxied/stream");
    const std::string accept = "Accept: application/sdp\r\n";
    RtspResponse challenge = client.Request("DESCRIBE", url, accept);
    ASSERT_EQ(challenge.status, 401) << c.what;
    std::string text = challenge.Header("WWW-Authenticate");
    std::string nonce = text.substr(text.find("nonce=\"") + 7, 32);
    std::string ha1 = Md5::Hex(std::string(c.user) + ":" + TestServer::kRealm + ":" + c.password);
    std::string ha2 = Md5::Hex("DESCRIBE:" + (c.over_header_uri ? header_uri : url));
    std::string headers = accept + "Authorization: Digest username=\"" + c.user + "\", realm=\"" +
                          TestServer::kRealm + "\", nonce=\"" + nonce + "\", uri=\"" + header_uri +
                          "\", response=\"" + Md5::Hex(ha1 + ":" + nonce + ":" + ha2) + "\"\r\n";
    EXPECT_EQ(client.Request("DESCRIBE", url, headers).status, c.status) << c.what;
  }
}

TEST_F(RtspConnectionTest, TeardownIsAnsweredAndEndsTheMediaButNotTheConnection) {
  auto counts = rtsp_test::ClientCountLog::Attach(session_);
  RtspTestClient client;
  Open(client);
  ASSERT_TRUE(client.PlayOverTcp(kButton));
  EXPECT_TRUE(WaitFor([&] { return server_.KeyRequests() == 1; }));  // PLAY asks for a key frame
  const uint32_t id = session_->GetMediaSessionId();
  server_.server().PushFrame(id, 0, TestServer::MakeFrame("\x65one", kFrameVideo, 3600));
  InterleavedPacket packet;
  ASSERT_TRUE(client.ReadPacket(&packet));

  RtspResponse teardown =
      client.Request("TEARDOWN", client.Url(kButton), "Session: " + client.session() + "\r\n");
  EXPECT_EQ(teardown.status, 200);
  EXPECT_EQ(teardown.Header("Session"), client.session());
  EXPECT_EQ(session_->GetNumClient(), 0u);
  server_.server().PushFrame(id, 0, TestServer::MakeFrame("\x65two", kFrameVideo, 7200));
  EXPECT_FALSE(client.ReadPacket(&packet, kQuiet));
  EXPECT_EQ(client.Request("OPTIONS", client.Url(kButton)).status, 200);
  EXPECT_EQ(counts->Counts(), (std::vector<uint32_t>{1, 0}));
}

TEST_F(RtspConnectionTest, ClosedConnectionLeavesItsSession) {
  RtspTestClient client;
  Open(client);
  ASSERT_TRUE(client.PlayOverTcp(kButton));
  EXPECT_EQ(session_->GetNumClient(), 1u);
  client.Close();
  EXPECT_TRUE(WaitFor([&] { return session_->GetNumClient() == 0; }));
}

// Talk-back is taken only from the talking monitor's own connection, with
// its own address in the frame, and in whole frames.
TEST_F(RtspConnectionTest, TalkbackOnlyFromTheTalkingMonitor) {
  server_.SetTalkingMonitor("127.0.0.2");
  RtspTestClient monitor, other;
  Open(monitor, "127.0.0.2");
  Open(other, "127.0.0.3");
  const uint32_t me = Address("127.0.0.2"), someone = Address("127.0.0.3");

  struct Case {
    RtspTestClient* from;
    uint32_t claimed;
    uint8_t kind;
    std::string payload;
    bool delivered;
  };
  const std::string aac = "\xff\xf1\x6c\x40" + std::string(700, 'a');
  const Case cases[] = {
      {&monitor, me, 0, Pcm('1'), true},
      {&other, me, 0, Pcm('2'), false},                   // another connection claiming the address
      {&other, someone, 0, Pcm('3'), false},              // another monitor
      {&monitor, someone, 0, Pcm('4'), false},            // the frame names another address
      {&monitor, me, 0, std::string(700, '5'), false},    // PCM of another length
      {&monitor, me, 'x', std::string(700, '6'), false},  // unknown kind
      {&monitor, me, 'a', aac, true},
  };
  size_t expected = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(c.from->SendRaw(TalkbackFrame(c.claimed, c.kind, c.payload)));
    // An OPTIONS after the frame shows when the frame has been dealt with.
    ASSERT_TRUE(c.from->SendRaw("OPTIONS rtsp://127.0.0.1/x RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
    ASSERT_EQ(c.from->ReadResponse().status, 200);
    if (c.delivered) ++expected;
    auto records = server_.Talkback();
    ASSERT_EQ(records.size(), expected) << c.payload.substr(0, 1);
    if (c.delivered) {
      EXPECT_EQ(records.back().kind, c.kind);
      EXPECT_EQ(records.back().payload, c.payload);
    }
  }
  server_.SetTalkingMonitor("0.0.0.0");  // nobody talks: nothing plays
  ASSERT_TRUE(monitor.SendRaw(TalkbackFrame(0, 0, Pcm('7')) + TalkbackFrame(me, 0, Pcm('8')) +
                              "OPTIONS rtsp://127.0.0.1/x RTSP/1.0\r\nCSeq: 2\r\n\r\n"));
  ASSERT_EQ(monitor.ReadResponse().status, 200);
  EXPECT_EQ(server_.Talkback().size(), expected);
}

TEST_F(RtspConnectionTest, TalkbackFrameWaitsUntilItIsWhole) {
  server_.SetTalkingMonitor("127.0.0.2");
  RtspTestClient monitor;
  Open(monitor, "127.0.0.2");
  const uint32_t me = Address("127.0.0.2");
  std::string frame = TalkbackFrame(me, 0, Pcm('p'));
  ASSERT_EQ(frame.size(), 656u);
  ASSERT_TRUE(monitor.SendRaw(frame.substr(0, 600)));
  EXPECT_TRUE(monitor.NoResponseWithin(kQuiet));
  EXPECT_TRUE(server_.Talkback().empty());
  ASSERT_TRUE(monitor.SendRaw(frame.substr(600)));
  EXPECT_TRUE(WaitFor([&] { return server_.Talkback().size() == 1; }));

  // A frame longer than what has come is read only once all of it is there.
  std::string long_aac = TalkbackFrame(me, 'a', std::string(1000, 'L'));
  ASSERT_TRUE(monitor.SendRaw(long_aac.substr(0, 700)));
  EXPECT_TRUE(monitor.NoResponseWithin(kQuiet));
  EXPECT_EQ(server_.Talkback().size(), 1u);
  ASSERT_TRUE(monitor.SendRaw(long_aac.substr(700)));
  ASSERT_TRUE(WaitFor([&] { return server_.Talkback().size() == 2; }));
  EXPECT_EQ(server_.Talkback()[1].payload, std::string(1000, 'L'));

  // A length too short for the header drops the bytes it claims; the next frame plays.
  ASSERT_TRUE(monitor.SendRaw(std::string("#\0\0\x04....", 8) + TalkbackFrame(me, 0, Pcm('q'))));
  ASSERT_TRUE(WaitFor([&] { return server_.Talkback().size() == 3; }));
  EXPECT_EQ(server_.Talkback()[2].payload, Pcm('q'));

  // A whole frame shorter than a PCM frame, come alone, still waits until
  // as many bytes as a PCM frame are there: it plays when the next one comes.
  const std::string short_payload = "\xff\xf1\x6c\x40" + std::string(96, 's');
  ASSERT_TRUE(monitor.SendRaw(TalkbackFrame(me, 'a', short_payload)));
  EXPECT_TRUE(monitor.NoResponseWithin(kQuiet));
  EXPECT_EQ(server_.Talkback().size(), 3u);
  ASSERT_TRUE(monitor.SendRaw(TalkbackFrame(me, 0, Pcm('r'))));
  ASSERT_TRUE(WaitFor([&] { return server_.Talkback().size() == 5; }));
  EXPECT_EQ(server_.Talkback()[3].payload, short_payload);
  EXPECT_EQ(server_.Talkback()[4].payload, Pcm('r'));
}

TEST_F(RtspConnectionTest, ForceIFrameOnlyFromTheTalkingMonitorAndUnanswered) {
  server_.SetTalkingMonitor("127.0.0.2");
  RtspTestClient monitor, other;
  Open(monitor, "127.0.0.2");
  Open(other, "127.0.0.3");
  ASSERT_TRUE(other.SendRaw("Force IFrame\r\n"));
  EXPECT_TRUE(other.NoResponseWithin(kQuiet));
  EXPECT_EQ(server_.KeyRequests(), 0);
  ASSERT_TRUE(monitor.SendRaw("Force IFrame\r\n"));
  EXPECT_TRUE(monitor.NoResponseWithin(kQuiet));
  EXPECT_EQ(server_.KeyRequests(), 1);
  ASSERT_TRUE(monitor.SendRaw("OPTIONS rtsp://127.0.0.1/x RTSP/1.0\r\nCSeq: 5\r\n\r\n"));
  EXPECT_EQ(monitor.ReadResponse().Header("CSeq"), "5");
  EXPECT_EQ(server_.KeyRequests(), 1);
}

// Eight clients, two schedulers: each gets every packet of every frame,
// large frames in fragments, in order.
TEST(RtspFanOut, EightClientsReceiveEveryFrame) {
  TestServer server(3);
  auto session = server.AddStream("01/main", VideoCodec::kH264, true);
  ASSERT_TRUE(server.Start());
  constexpr int kClients = 8;
  constexpr int kFrames = 60;
  RtspTestClient clients[kClients];
  for (RtspTestClient& client : clients) {
    ASSERT_TRUE(client.Connect("127.0.0.1", server.port()));
    ASSERT_TRUE(client.PlayOverTcp("01/main"));
  }
  const uint32_t id = session->GetMediaSessionId();
  std::vector<std::string> sent;
  for (int i = 0; i < kFrames; ++i) {
    std::string nal =
        std::string(1, i % 25 == 0 ? '\x65' : '\x41') +
        std::string(i % 25 == 0 ? 20000 : 300 + 37 * i, static_cast<char>('a' + i % 26));
    sent.push_back(nal);
    ASSERT_TRUE(
        server.server().PushFrame(id, 0, TestServer::MakeFrame(nal, kFrameVideo, 3600 * (i + 1))));
    ASSERT_TRUE(server.server().PushFrame(
        id, 1, TestServer::MakeFrame(std::string(320, 'x'), kFrameAudio, 320 * (i + 1))));
  }
  for (RtspTestClient& client : clients) {
    int frames = 0, audio = 0;
    uint16_t expected_sequence = 0;
    bool first = true;
    std::string assembled;
    while (frames < kFrames || audio < kFrames) {
      InterleavedPacket packet;
      ASSERT_TRUE(client.ReadPacket(&packet)) << frames << " video, " << audio << " audio";
      if (packet.channel == 2) {
        ++audio;
        continue;
      }
      ASSERT_EQ(packet.channel, 0);
      if (!first) {
        EXPECT_EQ(packet.Sequence(), expected_sequence);
      }
      first = false;
      expected_sequence = static_cast<uint16_t>(packet.Sequence() + 1);
      std::string payload = packet.Payload();
      if ((payload[0] & 0x1F) == 28) {  // FU-A: rebuild the NAL unit
        if (payload[1] & 0x80)
          assembled = std::string(1, static_cast<char>((payload[0] & 0xE0) | (payload[1] & 0x1F)));
        assembled += payload.substr(2);
      } else {
        assembled = payload;
      }
      if (packet.Marker()) {
        ASSERT_LT(frames, kFrames);
        EXPECT_EQ(assembled, sent[frames]) << "frame " << frames;
        EXPECT_EQ(packet.Timestamp(), 3600u * (frames + 1));
        ++frames;
      }
    }
  }
}

}  // namespace
