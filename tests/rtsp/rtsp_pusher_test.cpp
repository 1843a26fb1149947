// RTSP pusher: URL checks, connect failures, and a session published to
// ffmpeg listening as an RTSP server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "FrameFeeder.h"
#include "ProgramRunner.h"
#include "TestServer.h"
#include "TestWait.h"
#include "rtsp/RtspPusher.h"

using namespace rtsp;
using test_support::VideoCodec;

namespace {

// Gets an unused loopback port by binding to port 0 and reading back the port the kernel chose,
// then closes the socket so nothing listens there until some other program takes it.
uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero from the empty initialiser, which is what lets the kernel pick the
  // port.
  bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// The cases are, in order: the wrong scheme, no path, an empty path, no host, a port above 65535,
// a port that is not a number, and an empty string.
TEST(RtspPusher, BadUrlsAreRefused) {
  EventLoop loop;
  auto pusher = RtspPusher::CreatePusher(&loop);
  for (const char* url : {"http://127.0.0.1/x", "rtsp://127.0.0.1", "rtsp://127.0.0.1/",
                          "rtsp:///x", "rtsp://127.0.0.1:99999/x", "rtsp://127.0.0.1:ab/x", ""}) {
    EXPECT_EQ(pusher->OpenUrl(url, 100), -1) << url;
  }
  EXPECT_FALSE(pusher->IsConnected());
}

// The parts of the URL are kept whether the connect succeeds or not; a URL
// without a port names the RTSP port, 554.
TEST(RtspPusher, UrlPartsAreKept) {
  struct Case {
    std::string url;
    std::string host;
    uint16_t port;
    std::string suffix;
  };
  // Connecting to this port is refused, yet host, port and suffix must still be recorded.
  const uint16_t closed = FreePort();
  const Case cases[] = {
      {"rtsp://127.0.0.1:" + std::to_string(closed) + "/live/door", "127.0.0.1", closed,
       "live/door"},
      {"rtsp://127.0.0.1/live/door", "127.0.0.1", 554, "live/door"},
  };
  EventLoop loop;
  for (const Case& c : cases) {
    auto pusher = RtspPusher::CreatePusher(&loop);
    // The result is ignored here because only the recorded URL parts are checked.
    pusher->OpenUrl(c.url, 500);
    EXPECT_EQ(pusher->GetHost(), c.host) << c.url;
    EXPECT_EQ(pusher->GetPort(), c.port) << c.url;
    EXPECT_EQ(pusher->GetSuffix(), c.suffix) << c.url;
  }
}

// With a 1000 ms limit, a refused connect must return -1 in under 1500 ms, which leaves 500 ms of
// slack.
TEST(RtspPusher, ConnectFailureReturnsWithinTheTimeout) {
  EventLoop loop;
  auto pusher = RtspPusher::CreatePusher(&loop);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(pusher->OpenUrl("rtsp://127.0.0.1:" + std::to_string(FreePort()) + "/live", 1000), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  EXPECT_FALSE(pusher->IsConnected());
}

// PushFrame fails while not connected, whether or not a session is set.
TEST(RtspPusher, PushBeforeOpenDoesNothing) {
  EventLoop loop;
  auto pusher = RtspPusher::CreatePusher(&loop);
  EXPECT_FALSE(pusher->PushFrame(0, rtsp_test::TestServer::MakeFrame("\x65x", kFrameVideo, 1)));
  auto session = MediaSession::CreateSession("live");
  session->AddSource(0, H264Source::CreateNew(25));
  pusher->SetSession(session);
  EXPECT_FALSE(pusher->PushFrame(0, rtsp_test::TestServer::MakeFrame("\x65x", kFrameVideo, 1)));
  // The id 12345 was never assigned, yet the lookup still returns the one session set; after
  // ClearSession the lookup returns null.
  EXPECT_EQ(pusher->FindSessionById(12345), session);
  pusher->ClearSession();
  EXPECT_EQ(pusher->FindSessionById(0), nullptr);
}

// ffmpeg takes the announced session and writes 25 pictures of it.
TEST(RtspPusher, PublishesToFfmpegListening) {
  EventLoop loop;
  const uint16_t port = FreePort();
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/door";
  std::string output =
      std::string(DOORPANEL_TEST_FIXTURES) + "/pushed-" + std::to_string(getpid()) + ".h264";
  // ffmpeg's start, its wait for our connection (seconds) and its whole run
  // are bounded by limits that stretch on a crowded machine, where loading
  // its libraries alone can take seconds.
  const int limit_ms = ScaledTestMs(15000);
  test_support::Program ffmpeg;
  // Listening, ffmpeg acts as the RTSP server; it copies only the video stream without re-encoding
  // and stops after 25 pictures; -timeout gets limit_ms in whole seconds, 15 when unscaled.
  ASSERT_TRUE(ffmpeg.Start({"ffmpeg", "-v", "error", "-nostdin", "-rtsp_flags", "listen", "-timeout",
                            std::to_string(limit_ms / 1000), "-i", url, "-map", "0:v", "-c", "copy",
                            "-frames:v", "25", "-f", "h264", "-y", output}));

  auto pusher = RtspPusher::CreatePusher(&loop);
  auto session = MediaSession::CreateSession("door");
  session->AddSource(0, H264Source::CreateNew(25));
  // Channel 0 carries video and channel 1 audio; the audio is announced but never written to the
  // output file.
  session->AddSource(1, G711ASource::CreateNew());
  pusher->SetSession(session);
  // ffmpeg needs a moment to listen: connecting is retried until it does.
  ASSERT_TRUE(rtsp_test::WaitFor([&] { return pusher->OpenUrl(url, 200) == 0; },
                                 std::chrono::milliseconds(15000)));
  ASSERT_TRUE(rtsp_test::WaitFor([&] { return session->GetNumClient() == 1; }));  // recording

  test_support::FrameFeeder feeder(
      test_support::LoadAccessUnits(VideoCodec::kH264),
      [&](const std::string& nal, uint32_t timestamp) {
        pusher->PushFrame(0, rtsp_test::TestServer::MakeFrame(nal, kFrameVideo, timestamp));
      },
      [&](const std::string& tone, uint32_t timestamp) {
        pusher->PushFrame(1, rtsp_test::TestServer::MakeFrame(tone, kFrameAudio, timestamp));
      });
  feeder.Start();
  // The wait allows 5 s (scaled) more than ffmpeg's own limit, so ffmpeg's timeout should run out
  // first and report its own error.
  test_support::ProgramResult result = ffmpeg.Wait(std::chrono::milliseconds(limit_ms + ScaledTestMs(5000)));
  feeder.Stop();
  ASSERT_FALSE(result.timed_out) << result.output;
  EXPECT_EQ(result.status, 0) << result.output;
  struct stat info = {};
  ASSERT_EQ(stat(output.c_str(), &info), 0);
  // An output file larger than 1000 bytes is taken as proof that the pushed pictures arrived.
  EXPECT_GT(info.st_size, 1000);
  unlink(output.c_str());
  pusher.reset();
}

}  // namespace
