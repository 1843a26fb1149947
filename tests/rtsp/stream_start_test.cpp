// How a client's stream starts: the SDP's fmtp line names the packetization
// mode, the profile and the stream's current parameter sets (libavcodec
// decodes a key picture with nothing but them), and a new client's first
// video unit is a key picture with its parameter sets in front, over TCP and
// over UDP.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "RtspTestClient.h"
#include "TestServer.h"
#include "TestWait.h"
#include "UdpReceiver.h"
#include "rtsp/Base64.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/base64.h>
}

using test_support::AccessUnit;
using test_support::VideoCodec;

namespace {

const char* CodecName(VideoCodec codec) { return codec == VideoCodec::kH265 ? "H265" : "H264"; }

int NalType(VideoCodec codec, const std::string& nal) {
  const uint8_t header = static_cast<uint8_t>(nal[0]);
  return codec == VideoCodec::kH265 ? (header >> 1) & 0x3F : header & 0x1F;
}

// The key picture of the test video, split into its parameter sets (in the
// order a client needs them) and the rest.
struct KeyUnit {
  std::vector<std::string> parameter_sets;
  std::string picture;
  std::string next_picture;  // the first picture after it, not a key one
};

KeyUnit FirstKeyUnit(VideoCodec codec) {
  KeyUnit found;
  std::vector<AccessUnit> units = test_support::LoadAccessUnits(codec);
  for (size_t i = 0; i + 1 < units.size(); ++i) {
    if (!units[i].key) continue;
    for (const std::string& nal : units[i].nals) {
      const int type = NalType(codec, nal);
      const bool set = codec == VideoCodec::kH265 ? type >= 32 && type <= 34 : type == 7 || type == 8;
      if (set) found.parameter_sets.push_back(nal);
      if (!set && (codec == VideoCodec::kH265 ? type < 32 : type == 5)) found.picture = nal;
    }
    found.next_picture = units[i + 1].nals.back();
    break;
  }
  return found;
}

std::map<std::string, std::string> FmtpOf(const std::string& sdp) {
  std::map<std::string, std::string> values;
  const std::string marker = "a=fmtp:96 ";
  size_t at = sdp.find(marker);
  if (at == std::string::npos) return values;
  at += marker.size();
  const std::string line = sdp.substr(at, sdp.find("\r\n", at) - at);
  size_t start = 0;
  while (start < line.size()) {
    size_t end = line.find(';', start);
    if (end == std::string::npos) end = line.size();
    const std::string item = line.substr(start, end - start);
    const size_t equals = item.find('=');
    if (equals != std::string::npos) values[item.substr(0, equals)] = item.substr(equals + 1);
    start = end + 1;
  }
  return values;
}

std::string Base64Decode(const std::string& text) {
  std::vector<uint8_t> out(text.size());
  const int size = av_base64_decode(out.data(), text.c_str(), static_cast<int>(out.size()));
  return size < 0 ? "" : std::string(reinterpret_cast<const char*>(out.data()), size);
}

std::string AnnexB(const std::vector<std::string>& nals) {
  std::string stream;
  for (const std::string& nal : nals) stream += std::string("\0\0\0\1", 4) + nal;
  return stream;
}

// Decodes the key picture alone, with the parameter sets as the decoder's
// extra data: true when a picture of the test video's size comes out.
bool DecodesWith(VideoCodec codec, const std::vector<std::string>& parameter_sets,
                 const std::string& picture) {
  const AVCodec* decoder =
      avcodec_find_decoder(codec == VideoCodec::kH265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  if (decoder == nullptr) return false;
  AVCodecContext* context = avcodec_alloc_context3(decoder);
  const std::string extradata = AnnexB(parameter_sets);
  context->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  memcpy(context->extradata, extradata.data(), extradata.size());
  context->extradata_size = static_cast<int>(extradata.size());
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  bool decoded = false;
  if (avcodec_open2(context, decoder, nullptr) == 0) {
    const std::string bytes = AnnexB({picture});
    av_new_packet(packet, static_cast<int>(bytes.size()));
    memcpy(packet->data, bytes.data(), bytes.size());
    avcodec_send_packet(context, packet);
    avcodec_send_packet(context, nullptr);
    decoded = avcodec_receive_frame(context, frame) == 0 && frame->width == 320 && frame->height == 240;
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  return decoded;
}

rtsp::RtspFrame Frame(VideoCodec codec, const std::string& nal, uint32_t timestamp) {
  return rtsp_test::TestServer::MakeFrame(nal, rtsp_test::TestServer::VideoFrameType(codec, nal),
                                          timestamp);
}

class SdpTest : public ::testing::TestWithParam<VideoCodec> {};

// The fmtp line, parsed back: the mode and profile for H.264, and parameter
// sets that decode the stream's key picture; a new parameter set changes it.
TEST_P(SdpTest, FmtpLineCarriesTheCurrentParameterSets) {
  const VideoCodec codec = GetParam();
  const KeyUnit unit = FirstKeyUnit(codec);
  ASSERT_EQ(unit.parameter_sets.size(), codec == VideoCodec::kH265 ? 3u : 2u);
  ASSERT_FALSE(unit.picture.empty());
  rtsp_test::TestServer server;
  auto session = server.AddStream("01/main", codec, true);
  ASSERT_TRUE(session);
  const uint32_t id = session->GetMediaSessionId();

  // Nothing seen yet: H.264 still names its mode, H.265 has nothing to say.
  std::map<std::string, std::string> fmtp = FmtpOf(session->GetSdp(""));
  if (codec == VideoCodec::kH264) {
    EXPECT_EQ(fmtp, (std::map<std::string, std::string>{{"packetization-mode", "1"}}));
  } else {
    EXPECT_TRUE(fmtp.empty());
  }

  // Nobody watches: the frames are not sent, the parameter sets are kept.
  for (const std::string& set : unit.parameter_sets) {
    EXPECT_FALSE(server.server().PushFrame(id, 0, Frame(codec, set, 3600)));
  }
  EXPECT_FALSE(server.server().PushFrame(id, 0, Frame(codec, unit.picture, 3600)));
  const std::string sdp = session->GetSdp("");
  fmtp = FmtpOf(sdp);
  std::vector<std::string> announced;
  if (codec == VideoCodec::kH264) {
    EXPECT_EQ(fmtp["packetization-mode"], "1");
    char profile[7];
    snprintf(profile, sizeof(profile), "%02x%02x%02x", uint8_t(unit.parameter_sets[0][1]),
             uint8_t(unit.parameter_sets[0][2]), uint8_t(unit.parameter_sets[0][3]));
    EXPECT_EQ(fmtp["profile-level-id"], profile);
    const std::string sets = fmtp["sprop-parameter-sets"];
    const size_t comma = sets.find(',');
    ASSERT_NE(comma, std::string::npos) << sdp;
    announced = {Base64Decode(sets.substr(0, comma)), Base64Decode(sets.substr(comma + 1))};
  } else {
    EXPECT_EQ(fmtp.count("packetization-mode"), 0u);
    announced = {Base64Decode(fmtp["sprop-vps"]), Base64Decode(fmtp["sprop-sps"]),
                 Base64Decode(fmtp["sprop-pps"])};
  }
  EXPECT_EQ(announced, unit.parameter_sets) << sdp;
  EXPECT_TRUE(DecodesWith(codec, announced, unit.picture)) << sdp;

  // The same sets again leave the SDP as it was; a new one is announced.
  EXPECT_FALSE(server.server().PushFrame(id, 0, Frame(codec, unit.parameter_sets.back(), 7200)));
  EXPECT_EQ(session->GetSdp(""), sdp);
  std::string changed = unit.parameter_sets.back() + std::string("\x80", 1);
  EXPECT_FALSE(server.server().PushFrame(id, 0, Frame(codec, changed, 7200)));
  const std::string later = session->GetSdp("");
  EXPECT_NE(later, sdp);
  EXPECT_NE(later.find(rtsp::Base64Encode(changed)), std::string::npos) << later;
}

INSTANTIATE_TEST_SUITE_P(RtspServer, SdpTest, ::testing::Values(VideoCodec::kH264, VideoCodec::kH265),
                         [](const ::testing::TestParamInfo<VideoCodec>& info) {
                           return std::string(CodecName(info.param));
                         });

struct StartCase {
  VideoCodec codec;
  bool udp;
};

class StreamStartTest : public ::testing::TestWithParam<StartCase> {};

// Pictures pushed before the key picture never reach the new client: its
// first video unit is the key picture with the parameter sets in front, one
// time stamp, the marker on its last packet only; the next picture follows.
TEST_P(StreamStartTest, FirstVideoUnitIsAKeyPictureWithItsParameterSets) {
  const StartCase& c = GetParam();
  const KeyUnit unit = FirstKeyUnit(c.codec);
  ASSERT_FALSE(unit.picture.empty());
  rtsp_test::TestServer server;
  auto session = server.AddStream("01/main", c.codec, false);
  ASSERT_TRUE(session && server.Start());
  const uint32_t id = session->GetMediaSessionId();

  test_support::RtspTestClient client;
  rtsp_test::UdpReceiver udp;
  ASSERT_TRUE(client.Connect("127.0.0.1", server.port()));
  if (c.udp) {
    ASSERT_TRUE(udp.Play(client, "01/main"));
  } else {
    ASSERT_TRUE(client.PlayOverTcp("01/main"));
  }
  ASSERT_TRUE(rtsp_test::WaitFor([&] { return server.KeyRequests() == 1; }));
  EXPECT_EQ(server.RequestedSessions(), 1u << (id % 32));  // for this session's stream

  EXPECT_TRUE(server.server().PushFrame(id, 0, Frame(c.codec, unit.next_picture, 3600)));
  for (const std::string& set : unit.parameter_sets) {
    EXPECT_TRUE(server.server().PushFrame(id, 0, Frame(c.codec, set, 7200)));
  }
  EXPECT_TRUE(server.server().PushFrame(id, 0, Frame(c.codec, unit.picture, 7200)));
  EXPECT_TRUE(server.server().PushFrame(id, 0, Frame(c.codec, unit.next_picture, 10800)));

  auto read = [&](test_support::InterleavedPacket* packet) {
    return c.udp ? udp.Read(packet) : client.ReadPacket(packet);
  };
  test_support::InterleavedPacket packet;
  for (const std::string& set : unit.parameter_sets) {
    ASSERT_TRUE(read(&packet));
    EXPECT_EQ(packet.Payload(), set);
    EXPECT_EQ(packet.Timestamp(), 7200u);
    EXPECT_FALSE(packet.Marker());
  }
  // The key picture: whole or in fragments, ending with the marker.
  std::string picture;
  do {
    ASSERT_TRUE(read(&packet));
    EXPECT_EQ(packet.Timestamp(), 7200u);
    const std::string payload = packet.Payload();
    ASSERT_GE(payload.size(), 3u);
    const uint8_t first = uint8_t(payload[0]);
    if (c.codec == VideoCodec::kH264 && (first & 0x1F) == 28) {
      const uint8_t fu = uint8_t(payload[1]);
      if (fu & 0x80) picture += char((first & 0xE0) | (fu & 0x1F));
      picture += payload.substr(2);
    } else if (c.codec == VideoCodec::kH265 && ((first >> 1) & 0x3F) == 49) {
      const uint8_t fu = uint8_t(payload[2]);
      if (fu & 0x80) picture += std::string{char((first & 0x81) | ((fu & 0x3F) << 1)), payload[1]};
      picture += payload.substr(3);
    } else {
      picture += payload;
    }
  } while (!packet.Marker());
  EXPECT_TRUE(picture == unit.picture) << picture.size() << " bytes, sent " << unit.picture.size();
  ASSERT_TRUE(read(&packet));
  EXPECT_EQ(packet.Timestamp(), 10800u);
}

INSTANTIATE_TEST_SUITE_P(RtspServer, StreamStartTest,
                         ::testing::Values(StartCase{VideoCodec::kH264, false},
                                           StartCase{VideoCodec::kH264, true},
                                           StartCase{VideoCodec::kH265, false},
                                           StartCase{VideoCodec::kH265, true}),
                         [](const ::testing::TestParamInfo<StartCase>& info) {
                           return std::string(CodecName(info.param.codec)) +
                                  (info.param.udp ? "_udp" : "_tcp");
                         });

}  // namespace
