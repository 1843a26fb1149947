// Media sources: SDP lines, FU-A and H.265 FU fragmentation at the packet
// boundaries, audio packets and their limits.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtsp/AACSource.h"
#include "rtsp/G711ASource.h"
#include "rtsp/H264Source.h"
#include "rtsp/H265Source.h"
#include "rtsp/PCMSource.h"

using namespace rtsp;

namespace {

// The default first byte makes an H.264 IDR picture, labelled as the glue does.
RtspFrame MakeFrame(uint32_t size, uint32_t timestamp = 1234, uint8_t first_byte = 0x65,
                    uint8_t type = kFrameVideoKey) {
  RtspFrame frame;
  frame.data = MakeSharedBytes(size == 0 ? 1 : size);
  for (uint32_t i = 0; i < size; ++i) frame.data[i] = static_cast<uint8_t>(i * 7 + 3);
  if (size > 0) frame.data[0] = first_byte;
  if (size > 1 && first_byte == 0x26) frame.data[1] = 0x01;  // H.265 IDR header
  frame.size = size;
  frame.timestamp = timestamp;
  frame.type = type;
  return frame;
}

std::vector<RtpPacket> Collect(MediaSource& source, const RtspFrame& frame, bool* result) {
  std::vector<RtpPacket> packets;
  source.SetSendFrameCallback([&](uint32_t channel, RtpPacket packet) {
    EXPECT_EQ(channel, 1u);
    packets.push_back(packet);
    return true;
  });
  *result = source.HandleFrame(1, frame);
  return packets;
}

const uint8_t* Payload(const RtpPacket& packet) { return packet.data.get() + kRtpPayloadOffset; }
uint32_t PayloadSize(const RtpPacket& packet) { return packet.size - kRtpPayloadOffset; }

void CheckCommon(const std::vector<RtpPacket>& packets, const RtspFrame& frame) {
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].index, i);
    EXPECT_EQ(packets[i].last, i + 1 == packets.size() ? 1 : 0);
    EXPECT_EQ(packets[i].timestamp, frame.timestamp);
    EXPECT_EQ(packets[i].type, frame.type);
    EXPECT_LE(packets[i].size, 1436u);
    for (uint32_t b = 0; b < kRtpPayloadOffset; ++b) EXPECT_EQ(packets[i].data[b], 0) << b;
  }
}

// Sends an audio frame, which goes whole into one packet: a refused frame
// makes no packet, an accepted one exactly one. That packet, if there is one
// to look at.
std::optional<RtpPacket> OnePacket(MediaSource& source, const RtspFrame& frame, bool accepted) {
  bool result = false;
  auto packets = Collect(source, frame, &result);
  EXPECT_EQ(result, accepted) << frame.size;
  if (!accepted) {
    EXPECT_TRUE(packets.empty());
    return std::nullopt;
  }
  EXPECT_EQ(packets.size(), 1u);
  if (packets.size() != 1) return std::nullopt;
  CheckCommon(packets, frame);
  return packets[0];
}

// How a codec fragments a NAL unit: each fragment starts with a head of
// head_size bytes whose last byte is the FU header.
struct FuLayout {
  uint32_t head_size;
  uint8_t nal_type;  // in the FU header, beside the start and end bits
  // Checks the bytes in front of the FU header.
  std::function<void(const uint8_t* head)> check_payload_header;
  // The NAL unit's header, rebuilt from the first fragment's head.
  std::function<std::string(const uint8_t* head)> nal_header;
};

// Sends the frame through the source and checks the packets' payload sizes
// (headers included), the head of every fragment, and that the payloads put
// back together give the NAL unit again.
void CheckFragmentation(MediaSource& source, const RtspFrame& frame,
                        const std::vector<uint32_t>& payload_sizes, const FuLayout& layout) {
  bool result = false;
  auto packets = Collect(source, frame, &result);
  EXPECT_TRUE(result);
  ASSERT_EQ(packets.size(), payload_sizes.size()) << frame.size;
  CheckCommon(packets, frame);
  std::string rebuilt;
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(PayloadSize(packets[i]), payload_sizes[i]) << frame.size << " packet " << i;
    const uint8_t* payload = Payload(packets[i]);
    if (packets.size() == 1) {
      rebuilt.assign(reinterpret_cast<const char*>(payload), PayloadSize(packets[i]));
      continue;
    }
    layout.check_payload_header(payload);
    uint8_t expected_header = layout.nal_type;
    if (i == 0) expected_header |= 0x80;
    if (i + 1 == packets.size()) expected_header |= 0x40;
    EXPECT_EQ(payload[layout.head_size - 1], expected_header) << i;
    if (i == 0) rebuilt = layout.nal_header(payload);
    rebuilt.append(reinterpret_cast<const char*>(payload + layout.head_size),
                   PayloadSize(packets[i]) - layout.head_size);
  }
  EXPECT_EQ(rebuilt, std::string(reinterpret_cast<const char*>(frame.data.get()), frame.size));
}

}  // namespace

TEST(MediaSource, DescriptionsAndClocks) {
  struct Case {
    std::unique_ptr<MediaSource> source;
    uint32_t media_type, payload_type, clock;
    std::string m_line, a_lines;
  };
  Case cases[] = {
      {std::unique_ptr<MediaSource>(H264Source::CreateNew(25)), 96, 96, 90000,
       "m=video 0 RTP/AVP 96", "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1"},
      {std::unique_ptr<MediaSource>(H265Source::CreateNew(25)), 265, 96, 90000,
       "m=video 0 RTP/AVP 96", "a=rtpmap:96 H265/90000"},
      {std::unique_ptr<MediaSource>(G711ASource::CreateNew()), 8, 8, 8000,
       "m=audio 0 RTP/AVP 8", "a=rtpmap:8 PCMA/8000/1"},
      {std::unique_ptr<MediaSource>(PCMSource::CreateNew()), 0, 0, 8000, "m=audio 0 RTP/AVP 0",
       "a=rtpmap:0 L16/8000/1"},
      {std::unique_ptr<MediaSource>(AACSource::CreateNew(48000, 1, true)), 37, 97, 48000,
       "m=audio 0 RTP/AVP 97",
       "a=rtpmap:97 MPEG4-GENERIC/48000/1\r\na=fmtp:97 profile-level-id=1;mode=AAC-hbr;"
       "sizelength=13;indexlength=3;indexdeltalength=3;config=1188"},
  };
  for (Case& c : cases) {
    EXPECT_EQ(c.source->GetMediaType(), c.media_type);
    EXPECT_EQ(c.source->GetPayloadType(), c.payload_type);
    EXPECT_EQ(c.source->GetClockRate(), c.clock);
    EXPECT_EQ(c.source->GetMediaDescription(0), c.m_line);
    EXPECT_EQ(c.source->GetAttribute(), c.a_lines);
  }
  H264Source h264;
  EXPECT_EQ(h264.GetMediaDescription(5004), "m=video 5004 RTP/AVP 96");
}

// During a codec change units of both codecs are under way, and one codec's
// unit read as the other's is nonsense: an H.264 slice header reads as an
// H.265 VPS (the door once logged such a slice as an oversized H.265
// parameter set), an H.265 IDR header as an H.264 PPS. A track refuses a
// unit tagged with the other codec, small or large: nothing kept for the
// SDP, nothing sent, one quiet log line per track however many come. Units
// of its own codec, tagged or not, go on as before.
TEST(VideoSource, RefusesUnitsOfTheOtherCodec) {
  struct Case {
    std::unique_ptr<MediaSource> source;
    uint32_t own, other;  // MediaType tags
    std::string alien;    // a unit of the other codec that reads as a parameter set here
    std::string own_set;  // a parameter set of the track's own codec
  };
  Case cases[] = {
      {std::unique_ptr<MediaSource>(H265Source::CreateNew(25)), H265, H264,
       std::string("\x41\x9a\x22\x10", 4), std::string("\x40\x01\x0c\x01", 4)},
      {std::unique_ptr<MediaSource>(H264Source::CreateNew(25)), H264, H265,
       std::string("\x28\x01\xaf\x08", 4), std::string("\x67\x42\x00\x1f", 4)},
  };
  auto unit = [](const std::string& nal, uint32_t codec) {
    RtspFrame frame = CopyFrame(nal.data(), static_cast<uint32_t>(nal.size()), kFrameVideo, 1234);
    frame.codec = codec;
    return frame;
  };
  for (Case& c : cases) {
    const std::string attribute = c.source->GetAttribute();
    const std::string large = c.alien + std::string(1500, '\x55');
    testing::internal::CaptureStdout();
    for (int i = 0; i < 20; ++i) {
      for (const std::string& alien : {c.alien, large}) {
        EXPECT_FALSE(c.source->KeepParameterSet(unit(alien, c.other)));
        bool result = true;
        EXPECT_TRUE(Collect(*c.source, unit(alien, c.other), &result).empty());
        EXPECT_FALSE(result);
      }
    }
    const std::string log = testing::internal::GetCapturedStdout();
    size_t lines = 0;
    for (size_t at = log.find("another codec"); at != std::string::npos;
         at = log.find("another codec", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_EQ(log.find("parameter set"), std::string::npos) << log;
    EXPECT_EQ(c.source->GetAttribute(), attribute) << "nothing learnt from the other codec";
    EXPECT_EQ(c.source->GetParameterSetsVersion(), 0u);

    EXPECT_TRUE(c.source->KeepParameterSet(unit(c.own_set, c.own)));
    EXPECT_EQ(c.source->GetParameterSetsVersion(), 1u);
    const std::string untagged = c.own_set + "\x01";
    EXPECT_TRUE(c.source->KeepParameterSet(unit(untagged, 0)));
    EXPECT_EQ(c.source->GetParameterSetsVersion(), 2u);
  }
}

TEST(AACSource, AudioSpecificConfigByRateAndChannels) {
  struct Case {
    uint32_t rate, channels;
    std::string config;
  };
  const Case cases[] = {{48000, 1, "1188"}, {44100, 2, "1210"}, {8000, 1, "1588"},
                        {96000, 2, "1010"}, {7350, 1, "1608"}};
  for (const Case& c : cases) {
    AACSource source(c.rate, c.channels, true);
    std::string attribute = source.GetAttribute();
    EXPECT_EQ(attribute.substr(attribute.size() - 4), c.config) << c.rate;
  }
  AACSource odd(50000, 1, true);
  EXPECT_EQ(odd.GetAttribute(), "");
}

TEST(H264Source, FuABoundaries) {
  struct Case {
    uint32_t nal_size;
    std::vector<uint32_t> payload_sizes;  // per packet, headers included
  };
  const Case cases[] = {
      {1, {1}},
      {1420, {1420}},
      {1421, {1420, 4}},          // 1418 + 2 bytes, each after indicator and header
      {1419 + 1418, {1420, 1420}},  // the remainder fills the last fragment exactly
      {1419 + 1419, {1420, 1420, 3}},
      {10000, {1420, 1420, 1420, 1420, 1420, 1420, 1420, 75}},
  };
  const FuLayout layout = {
      2, 0x05,
      [](const uint8_t* head) {
        EXPECT_EQ(head[0], (0x65 & 0xE0) | 28);  // FU indicator: NRI kept, type 28
      },
      [](const uint8_t* head) {
        return std::string(1, static_cast<char>((head[0] & 0xE0) | (head[1] & 0x1F)));
      }};
  for (const Case& c : cases) {
    H264Source source;
    CheckFragmentation(source, MakeFrame(c.nal_size, 5555, 0x65), c.payload_sizes, layout);
  }
}

TEST(H265Source, FuBoundaries) {
  struct Case {
    uint32_t nal_size;
    std::vector<uint32_t> payload_sizes;
  };
  const Case cases[] = {
      {2, {2}},
      {1420, {1420}},
      {1421, {1420, 5}},  // 1417 + 2 bytes after three header bytes each
      {1419 + 1417, {1420, 1420}},
      {1420 + 1417, {1420, 1420, 4}},
  };
  const FuLayout layout = {
      3, 19,  // IDR_W_RADL
      [](const uint8_t* head) {
        EXPECT_EQ(head[0], (0x26 & 0x81) | (49 << 1));
        EXPECT_EQ(head[1], 0x01);
      },
      [](const uint8_t* head) {
        std::string header(1, static_cast<char>((head[0] & 0x81) | ((head[2] & 0x3F) << 1)));
        header.push_back(static_cast<char>(head[1]));
        return header;
      }};
  for (const Case& c : cases) {
    H265Source source;
    CheckFragmentation(source, MakeFrame(c.nal_size, 777, 0x26), c.payload_sizes, layout);
  }
}

TEST(H264Source, ForbiddenBitAndLayerBitsSurviveFragmentation) {
  H265Source h265;
  RtspFrame frame = MakeFrame(3000, 1, 0x81);  // F bit and layer-id high bit set, type 0
  bool result = false;
  auto packets = Collect(h265, frame, &result);
  ASSERT_GT(packets.size(), 1u);
  EXPECT_EQ(Payload(packets[0])[0], 0x81 | 0x62);
  H264Source h264;
  RtspFrame frame264 = MakeFrame(3000, 1, 0xE1);  // F=1, NRI=3, type 1
  packets = Collect(h264, frame264, &result);
  ASSERT_GT(packets.size(), 1u);
  EXPECT_EQ(Payload(packets[0])[0], 0xE0 | 28);
  EXPECT_EQ(Payload(packets[0])[1], 0x81);
}

TEST(H264Source, ZeroTimestampTakesTheCurrentClock) {
  H264Source source;
  uint32_t before = H264Source::GetTimestamp();
  bool result = false;
  auto packets = Collect(source, MakeFrame(3000, 0), &result);
  uint32_t after = H264Source::GetTimestamp();
  ASSERT_EQ(packets.size(), 3u);
  for (const RtpPacket& packet : packets) {
    EXPECT_GE(packet.timestamp - before, 0u);
    EXPECT_LE(packet.timestamp - before, after - before);
    EXPECT_EQ(packet.timestamp, packets[0].timestamp);
  }
}

TEST(H264Source, RefusedPacketStopsTheFrame) {
  H264Source source;
  int calls = 0;
  source.SetSendFrameCallback([&](uint32_t, RtpPacket) { return ++calls < 2; });
  EXPECT_FALSE(source.HandleFrame(0, MakeFrame(5000)));
  EXPECT_EQ(calls, 2);
  H264Source silent;  // no callback: built and dropped
  EXPECT_TRUE(silent.HandleFrame(0, MakeFrame(5000)));
  EXPECT_FALSE(silent.HandleFrame(0, RtspFrame()));
}

TEST(G711ASource, WholeFramesUpToTheLimit) {
  struct Case {
    uint32_t size;
    bool accepted;
  };
  const Case cases[] = {{160, true}, {1420, true}, {1421, false}, {0, false}};
  for (const Case& c : cases) {
    for (bool pcm : {false, true}) {
      std::unique_ptr<MediaSource> source;
      if (pcm) source.reset(new PCMSource()); else source.reset(new G711ASource());
      RtspFrame frame = MakeFrame(c.size, 0, 0x55, kFrameAudio);
      std::optional<RtpPacket> packet = OnePacket(*source, frame, c.accepted);
      if (!packet) continue;
      EXPECT_EQ(packet->timestamp, 0u);  // audio keeps 0
      EXPECT_EQ(PayloadSize(*packet), c.size);
      EXPECT_EQ(memcmp(Payload(*packet), frame.data.get(), c.size), 0);
    }
  }
  G711ASource ignores_result;
  ignores_result.SetSendFrameCallback([](uint32_t, RtpPacket) { return false; });
  EXPECT_TRUE(ignores_result.HandleFrame(0, MakeFrame(160, 8, 0x55, kFrameAudio)));
}

TEST(AACSource, AuHeaderAndAdtsHandling) {
  struct Case {
    bool adts;
    uint32_t size;
    bool accepted;
    uint32_t payload;
  };
  const Case cases[] = {{true, 300, true, 293}, {false, 300, true, 300}, {true, 1416, true, 1409},
                        {true, 1417, false, 0},  {true, 7, false, 0},     {false, 1416, true, 1416}};
  for (const Case& c : cases) {
    AACSource source(44100, 2, c.adts);
    RtspFrame frame = MakeFrame(c.size, 99, 0xFF, kFrameAudio);
    std::optional<RtpPacket> packet = OnePacket(source, frame, c.accepted);
    if (!packet) continue;
    const uint8_t* p = Payload(*packet);
    EXPECT_EQ(PayloadSize(*packet), c.payload + 4);
    EXPECT_EQ(p[0], 0x00);
    EXPECT_EQ(p[1], 0x10);
    EXPECT_EQ(((p[2] << 8) | p[3]) >> 3, static_cast<int>(c.payload));
    EXPECT_EQ(p[3] & 0x07, 0);
    EXPECT_EQ(memcmp(p + 4, frame.data.get() + (c.adts ? 7 : 0), c.payload), 0);
  }
}
