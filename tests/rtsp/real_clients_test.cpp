// The RTSP server against real clients on loopback: ffprobe and ffmpeg pull
// H.264 and H.265 sessions over TCP and UDP with right and wrong
// credentials, and GStreamer's rtspsrc plays and tears down.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "ProgramRunner.h"
#include "TestServer.h"
#include "TestWait.h"

using test_support::ProgramResult;
using test_support::RunProgram;
using test_support::VideoCodec;

namespace {

constexpr const char* kPrivateSuffix = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0-MainStream";
// The clients' time limit, stretched on a crowded machine: a client's first
// start may load its plugins or libraries for seconds there.
std::chrono::milliseconds ClientDeadline() {
  return std::chrono::milliseconds(ScaledTestMs(20000));
}

struct PullCase {
  VideoCodec codec;
  const char* transport;  // "tcp" or "udp"
  bool public_session;
  bool right_credentials;
};

std::string CaseName(const ::testing::TestParamInfo<PullCase>& info) {
  const PullCase& c = info.param;
  return std::string(c.codec == VideoCodec::kH265 ? "H265" : "H264") + "_" + c.transport + "_" +
         (c.public_session ? "Public" : "Private") + "_" +
         (c.right_credentials ? "Right" : "Wrong");
}

// Both kinds of session on one server, each fed the test video and a tone.
class PullTest : public ::testing::TestWithParam<PullCase> {
 protected:
  void SetUp() override {
    server_.UsePrivateCredentials("panel");
    server_.UsePublicCredentials("viewer", "pilot527");
    auto main = server_.AddStream("01/main", GetParam().codec, true);
    auto button = server_.AddStream(kPrivateSuffix, GetParam().codec, true);
    ASSERT_TRUE(main && button);
    ASSERT_TRUE(server_.Start());
    ASSERT_TRUE(server_.Feed(main->GetMediaSessionId(), GetParam().codec));
    ASSERT_TRUE(server_.Feed(button->GetMediaSessionId(), GetParam().codec));
  }

  std::string Url() {
    const PullCase& c = GetParam();
    std::string user = c.public_session ? "viewer" : "admin";
    std::string password = c.public_session ? "pilot527" : "panel";
    if (!c.right_credentials) password += "x";
    return "rtsp://" + user + ":" + password + "@127.0.0.1:" + std::to_string(server_.port()) +
           "/" + (c.public_session ? "01/main" : kPrivateSuffix);
  }

  rtsp_test::TestServer server_;
};

TEST_P(PullTest, FfprobeSeesBothTracksOnlyWithTheRightCredentials) {
  ProgramResult result =
      RunProgram({"ffprobe", "-v", "error", "-rtsp_transport", GetParam().transport,
                  "-show_entries", "stream=codec_name", "-of", "csv=p=0", Url()},
                 ClientDeadline());
  ASSERT_TRUE(result.started);
  ASSERT_FALSE(result.timed_out) << result.output;
  if (GetParam().right_credentials) {
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find(GetParam().codec == VideoCodec::kH265 ? "hevc" : "h264"),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("pcm_alaw"), std::string::npos) << result.output;
  } else {
    EXPECT_NE(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("401"), std::string::npos) << result.output;
  }
}

INSTANTIATE_TEST_SUITE_P(RtspServer, PullTest,
                         ::testing::Values(PullCase{VideoCodec::kH264, "tcp", true, true},
                                           PullCase{VideoCodec::kH264, "tcp", true, false},
                                           PullCase{VideoCodec::kH264, "tcp", false, true},
                                           PullCase{VideoCodec::kH264, "tcp", false, false},
                                           PullCase{VideoCodec::kH264, "udp", true, true},
                                           PullCase{VideoCodec::kH264, "udp", true, false},
                                           PullCase{VideoCodec::kH264, "udp", false, true},
                                           PullCase{VideoCodec::kH264, "udp", false, false},
                                           PullCase{VideoCodec::kH265, "tcp", true, true},
                                           PullCase{VideoCodec::kH265, "tcp", true, false},
                                           PullCase{VideoCodec::kH265, "tcp", false, true},
                                           PullCase{VideoCodec::kH265, "tcp", false, false},
                                           PullCase{VideoCodec::kH265, "udp", true, true},
                                           PullCase{VideoCodec::kH265, "udp", true, false},
                                           PullCase{VideoCodec::kH265, "udp", false, true},
                                           PullCase{VideoCodec::kH265, "udp", false, false}),
                         CaseName);

}  // namespace

namespace {

struct DecodeCase {
  VideoCodec codec;
  const char* transport;
};

class FfmpegPullTest : public ::testing::TestWithParam<DecodeCase> {};

// ffmpeg decodes 20 pictures and a second of audio from a per-button session.
TEST_P(FfmpegPullTest, DecodesVideoAndAudio) {
  rtsp_test::TestServer server;
  server.UsePrivateCredentials("panel");
  auto session = server.AddStream(kPrivateSuffix, GetParam().codec, true);
  ASSERT_TRUE(session);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.Feed(session->GetMediaSessionId(), GetParam().codec));
  std::string url =
      "rtsp://admin:panel@127.0.0.1:" + std::to_string(server.port()) + "/" + kPrivateSuffix;
  ProgramResult result =
      RunProgram({"ffmpeg", "-v", "error", "-nostdin", "-rtsp_transport", GetParam().transport,
                  "-i", url, "-frames:v", "20", "-f", "null", "-"},
                 ClientDeadline());
  ASSERT_FALSE(result.timed_out) << result.output;
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_GE(server.KeyRequests(), 1);  // PLAY asked for a key frame
  EXPECT_TRUE(rtsp_test::WaitFor([&] { return session->GetNumClient() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    RtspServer, FfmpegPullTest,
    ::testing::Values(DecodeCase{VideoCodec::kH264, "tcp"}, DecodeCase{VideoCodec::kH264, "udp"},
                      DecodeCase{VideoCodec::kH265, "tcp"}, DecodeCase{VideoCodec::kH265, "udp"}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) {
      return std::string(info.param.codec == VideoCodec::kH265 ? "H265" : "H264") + "_" +
             info.param.transport;
    });

struct GstCase {
  VideoCodec codec;
  const char* protocols;  // rtspsrc's lower transports
  bool audio;
};

class GstreamerTest : public ::testing::TestWithParam<GstCase> {};

// rtspsrc plays until each branch has its buffers, then the pipeline ends and
// the source tears the session down: the answer comes within rtspsrc's
// time-out for it (without one rtspsrc gives up and logs none) and the
// client is gone from the session. The video's caps show what GStreamer
// took from the SDP: the packing mode and the parameter sets.
TEST_P(GstreamerTest, RtspsrcPlaysAndTearsDown) {
  const GstCase& c = GetParam();
  rtsp_test::TestServer server;
  server.UsePrivateCredentials("panel");
  server.UsePublicCredentials("viewer", "pilot527");
  auto session = server.AddStream("01/main", c.codec, c.audio);
  ASSERT_TRUE(session);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.Feed(session->GetMediaSessionId(), c.codec));
  std::string url = "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/01/main";
  const char* depay = c.codec == VideoCodec::kH265 ? "rtph265depay" : "rtph264depay";
  // rtspsrc's own time limits, stretched like the test's: the wait for the
  // first UDP packets (in microseconds) and for the TEARDOWN's answer (in
  // nanoseconds).
  std::string udp_timeout = "timeout=" + std::to_string(ScaledTestMs(5000) * 1000LL);
  std::string teardown_timeout =
      "teardown-timeout=" + std::to_string(ScaledTestMs(2000) * 1000000LL);
  std::vector<std::string> argv = {"gst-launch-1.0",
                                   "-v",
                                   "rtspsrc",
                                   "name=src",
                                   "location=" + url,
                                   "user-id=viewer",
                                   "user-pw=pilot527",
                                   "latency=0",
                                   std::string("protocols=") + c.protocols,
                                   udp_timeout,
                                   teardown_timeout,
                                   "src.",
                                   "!",
                                   depay,
                                   "!",
                                   "identity",
                                   "eos-after=20",
                                   "!",
                                   "fakesink"};
  if (c.audio) {
    argv.insert(argv.end(),
                {"src.", "!", "rtppcmadepay", "!", "identity", "eos-after=20", "!", "fakesink"});
  }
  // rtspsrc's log shows each request and the code of its answer.
  setenv("GST_DEBUG", "rtspsrc:6", 1);
  setenv("GST_DEBUG_NO_COLOR", "1", 1);
  ProgramResult result = RunProgram(argv, ClientDeadline());
  ASSERT_FALSE(result.timed_out) << result.output;
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find("ERROR"), std::string::npos) << result.output.substr(0, 4000);
  size_t teardown = result.output.find("method: 'TEARDOWN'");
  ASSERT_NE(teardown, std::string::npos);
  size_t code = result.output.find("code:", teardown);
  ASSERT_NE(code, std::string::npos) << "TEARDOWN not answered within rtspsrc's time-out";
  EXPECT_EQ(result.output.substr(code, 13), "code:   '200'");
  EXPECT_TRUE(rtsp_test::WaitFor([&] { return session->GetNumClient() == 0; }));

  // The caps rtspsrc made of the video's SDP, as its RTP session takes them
  // in: printed once SETUP is answered, whether or not the first video
  // buffers reached the depayloader before the audio branch ended the run
  // (which happens on a loaded machine).
  size_t caps = result.output.find(": caps = application/x-rtp, media=(string)video");
  ASSERT_NE(caps, std::string::npos) << result.output.substr(0, 4000);
  std::string sink_caps = result.output.substr(caps, result.output.find('\n', caps) - caps);
  std::vector<std::string> wanted = {"packetization-mode=(string)1",
                                     "profile-level-id=(string)", "sprop-parameter-sets=(string)"};
  if (c.codec == VideoCodec::kH265) {
    wanted = {"sprop-vps=(string)", "sprop-sps=(string)", "sprop-pps=(string)"};
  }
  for (const std::string& field : wanted) {
    EXPECT_NE(sink_caps.find(field), std::string::npos) << field << " not in " << sink_caps;
  }
}

INSTANTIATE_TEST_SUITE_P(RtspServer, GstreamerTest,
                         ::testing::Values(GstCase{VideoCodec::kH264, "tcp", true},
                                           GstCase{VideoCodec::kH264, "udp", true},
                                           GstCase{VideoCodec::kH265, "tcp", false}),
                         [](const ::testing::TestParamInfo<GstCase>& info) {
                           return std::string(info.param.codec == VideoCodec::kH265 ? "H265"
                                                                                    : "H264") +
                                  "_" + info.param.protocols + (info.param.audio ? "_Audio" : "");
                         });

}  // namespace
