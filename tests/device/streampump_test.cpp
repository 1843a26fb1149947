// Frame fan-out of the stream pump: which consumer gets which stream, in
// which form, on a wired and a Wi-Fi network, with and without the cloud and
// a recording.
#include "Media/StreamPump.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Media/GopCache.h"
#include "Media/Video.h"

namespace {
// One consumer call as the fakes saw it; the bytes are copied into data so a test can compare them
// after the call has returned.
struct Call {
  std::string consumer;
  std::vector<uint8_t> data;
  int value = 0;  // RTSP codec, MP4 kind, cloud frame type, watchdog seconds
  uint64_t pts = 0;
};

// Shared by the fakes and the tests: calls keeps every consumer call in order, and the three flags
// are what the pump's queries return, so a test changes routing by setting them before Send; SetUp
// resets all four.
std::vector<Call> calls;
int network_mode = 1;
int recording = 0;
int mqtt_online = 0;

void Record(const char* consumer, const uint8_t* data, size_t length, int value = 0, uint64_t pts = 0) {
  calls.push_back(Call{consumer, std::vector<uint8_t>(data, data + length), value, pts});
}

// The fakes handed to the pump, in the field order of StreamPumpConsumers: each sink records its
// name, the mp4 and cloud sinks report success with 0, the three argument-free lambdas answer with
// the current network_mode, recording and mqtt_online, and the last records a watchdog arming as
// "watchdog <id>" with its seconds in value.
const StreamPumpConsumers kRecording = {
    [](int codec, const uint8_t* d, size_t n) { Record("rtsp main", d, n, codec); },
    [](int codec, const uint8_t* d, size_t n) { Record("rtsp sub", d, n, codec); },
    [](int codec, const uint8_t* d, size_t n) { Record("rtsp third", d, n, codec); },
    [](int codec, const uint8_t* d, size_t n) { Record("sip", d, n, codec); },
    [](int kind, const uint8_t* d, size_t n, uint64_t pts) {
      Record("mp4", d, n, kind, pts);
      return 0;
    },
    [](int channel, const MediaFrame* frame) {
      // Channel 0 is named "cloud 0" and any other channel "cloud 1"; the frame type is stored as
      // an int, so the tests read 1 as a key frame and 0 as any other frame.
      Record(channel == 0 ? "cloud 0" : "cloud 1", frame->data, frame->size, static_cast<int>(frame->type), frame->pts);
      return 0;
    },
    [] { return network_mode; },
    [] { return recording; },
    [] { return mqtt_online; },
    [](int id, int seconds) {
      calls.push_back(Call{"watchdog " + std::to_string(id), {}, seconds, 0});
    },
};

// Each unit begins with a four-byte start code, which Tail removes to give the form RTSP receives.
const std::vector<uint8_t> kSps = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1F};
const std::vector<uint8_t> kPps = {0, 0, 0, 1, 0x68, 0xCE};
const std::vector<uint8_t> kIdrSlice = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
const std::vector<uint8_t> kPSlice = {0, 0, 0, 1, 0x41, 0x9A, 0x22};

// Concatenates the units in order into one packet, the way a single encoder output carries a
// parameter set and a slice together.
std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> units) {
  std::vector<uint8_t> joined;
  for (const auto& unit : units) joined.insert(joined.end(), unit.begin(), unit.end());
  return joined;
}

// Drops the first 4 bytes; the unit must hold at least 4 bytes.
std::vector<uint8_t> Tail(const std::vector<uint8_t>& unit) {
  return std::vector<uint8_t>(unit.begin() + 4, unit.end());
}

// Names come out in call order, so comparing the list checks both which consumers ran and their
// order.
std::vector<std::string> Consumers() {
  std::vector<std::string> names;
  for (const Call& call : calls) names.push_back(call.consumer);
  return names;
}

// Each test starts with H.264 on every stream, the fakes installed and an empty record; TearDown
// removes the fakes so that later tests cannot append to calls.
class StreamPumpRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    SetVideoEncodeType(0);  // H.264 on the three streams
    StreamPumpSetConsumers(&kRecording);
    // Cleared after the fakes are installed, so nothing recorded during installation is kept.
    calls.clear();
    network_mode = 1;
    recording = 0;
    mqtt_online = 0;
  }
  void TearDown() override { StreamPumpSetConsumers(nullptr); }

  // The VideoPacket only points at packet's bytes, so packet must outlive the call; pts defaults
  // to 4000000000 and codec to 0.
  void Send(int entry, const std::vector<uint8_t>& packet, int nal_type, uint64_t pts = 4000000000ull,
            int codec = 0) {
    StreamPumpHandlePacket(entry,
                           VideoPacket{packet.data(), static_cast<uint32_t>(packet.size()), pts, nal_type, codec});
  }
};
}  // namespace

TEST_F(StreamPumpRouting, EachStreamReachesItsConsumersByNetworkMode) {
  struct Case {
    int mode;
    int entry;
    std::vector<std::string> consumers;
  };
  // Wired (1) and Wi-Fi (2) route the main stream alike; in mode 0 the main stream loses its RTSP
  // consumer and entry 1 feeds "rtsp main" as well as "rtsp third", while entry 2 always goes only
  // to "rtsp sub".
  const Case cases[] = {
      {1, 0, {"rtsp main", "sip", "watchdog 0"}},
      {2, 0, {"rtsp main", "sip", "watchdog 0"}},
      {0, 0, {"sip", "watchdog 0"}},
      {1, 1, {"rtsp third"}},
      {0, 1, {"rtsp main", "rtsp third"}},
      {1, 2, {"rtsp sub"}},
      {0, 2, {"rtsp sub"}},
  };
  for (const Case& test : cases) {
    calls.clear();
    network_mode = test.mode;
    Send(test.entry, kPSlice, 1);
    EXPECT_EQ(Consumers(), test.consumers) << "mode " << test.mode << " entry " << test.entry;
  }
  // The main stream arms the pump's 10 s watchdog countdown; the SIP socket gets the whole packet.
  calls.clear();
  network_mode = 1;
  Send(0, kPSlice, 1);
  // The order is rtsp main, sip, watchdog: calls[1] is the SIP copy and calls[2] the watchdog
  // arming.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].data, kPSlice);
  EXPECT_EQ(calls[2].value, 10);
}

TEST_F(StreamPumpRouting, RtspGetsAnIdrUnitByUnitAndOtherPacketsWholeWithoutTheStartCode) {
  // The sub stream's IDR arrives as three RTSP calls, one per unit; the P slice that follows comes
  // as one call.
  Send(2, Join({kSps, kPps, kIdrSlice}), 5);
  Send(2, kPSlice, 1);
  // An IDR whose PPS is missing goes whole, less its first 4 bytes.
  std::vector<uint8_t> no_pps = Join({kSps, kIdrSlice});
  // With no PPS the packet is not split, so the SPS and IDR stay together and only the SPS's start
  // code is removed.
  Send(2, no_pps, 5);
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].data, Tail(kSps));
  EXPECT_EQ(calls[1].data, Tail(kPps));
  EXPECT_EQ(calls[2].data, Tail(kIdrSlice));
  EXPECT_EQ(calls[3].data, Tail(kPSlice));
  EXPECT_EQ(calls[4].data, Tail(no_pps));
}

TEST_F(StreamPumpRouting, H265IdrGoesAsVpsSpsPpsAndIdr) {
  SetVideoEncodeType(1);
  const std::vector<uint8_t> vps = {0, 0, 0, 1, 0x40, 0x01, 0x0C}, sps = {0, 0, 0, 1, 0x42, 0x01, 0x01},
                             pps = {0, 0, 0, 1, 0x44, 0x01, 0xC1}, idr = {0, 0, 0, 1, 0x26, 0x01, 0xAF, 0x08};
  // Type 19 is the IDR type for H.265, so the packet is split into four units, VPS first.
  Send(2, Join({vps, sps, pps, idr}), 19);
  EXPECT_EQ(Consumers(), (std::vector<std::string>{"rtsp sub", "rtsp sub", "rtsp sub", "rtsp sub"}));
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].data, Tail(vps));
  EXPECT_EQ(calls[3].data, Tail(idr));
  // An H.264 IDR type means nothing to an H.265 stream: pushed whole.
  calls.clear();
  Send(2, Join({vps, sps, pps, idr}), 5);
  ASSERT_EQ(calls.size(), 1u);
}

TEST_F(StreamPumpRouting, CloudGetsFramesOnlyWhileOnline) {
  Send(1, Join({kSps, kPps, kIdrSlice}), 5);
  Send(2, kPSlice, 1);
  // rfind with position 0 is a prefix test, so this fails on any consumer whose name starts with
  // "cloud".
  for (const Call& call : calls) EXPECT_EQ(call.consumer.rfind("cloud", 0), std::string::npos) << call.consumer;
  calls.clear();
  mqtt_online = 1;
  Send(1, Join({kSps, kPps, kIdrSlice}), 5);
  Send(2, kPSlice, 1);
  std::vector<Call> cloud;
  for (const Call& call : calls)
    if (call.consumer.rfind("cloud", 0) == 0) cloud.push_back(call);
  ASSERT_EQ(cloud.size(), 2u);
  EXPECT_EQ(cloud[0].consumer, "cloud 0");
  // Entry 1 goes to cloud channel 0 as one whole packet, and entry 2 goes to channel 1.
  EXPECT_EQ(cloud[0].value, 1);  // starts with an SPS: key frame
  EXPECT_EQ(cloud[0].data, Join({kSps, kPps, kIdrSlice}));
  EXPECT_EQ(cloud[1].consumer, "cloud 1");
  EXPECT_EQ(cloud[1].value, 0);
  // The cloud pts is not the packet's 4000000000 but a microsecond clock reading above 10^15.
  EXPECT_GT(cloud[1].pts, 1000000000000000ull);  // wall-clock microseconds, 64-bit
}

TEST_F(StreamPumpRouting, RecordingGetsTheSecondStreamSplitWithStartCodesAndItsPts) {
  const uint64_t pts = 6000000000ull;
  Send(1, Join({kSps, kPps, kIdrSlice}), 5, pts);
  // With recording off, entry 1 reaches only RTSP, one call per unit.
  EXPECT_EQ(Consumers(), (std::vector<std::string>{"rtsp third", "rtsp third", "rtsp third"}));
  calls.clear();
  recording = 1;
  Send(1, Join({kSps, kPps, kIdrSlice}), 5, pts);
  Send(1, kPSlice, 1, pts + 40000);
  Send(1, {0, 0, 0, 1, 0x06, 0x05}, 6, pts + 50000);  // neither IDR nor P: not recorded
  std::vector<Call> mp4;
  for (const Call& call : calls)
    if (call.consumer == "mp4") mp4.push_back(call);
  ASSERT_EQ(mp4.size(), 4u);
  // Unlike RTSP, the recorder keeps each unit's start code, and every unit of the IDR carries that
  // packet's pts.
  EXPECT_EQ(mp4[0].data, kSps);
  EXPECT_EQ(mp4[1].data, kPps);
  EXPECT_EQ(mp4[2].data, kIdrSlice);
  EXPECT_EQ(mp4[3].data, kPSlice);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(mp4[i].pts, pts);
  EXPECT_EQ(mp4[3].pts, pts + 40000);
  for (const Call& call : mp4) EXPECT_EQ(call.value, 1);
  // The same pictures went into the GOP cache.
  LockGopCache();
  // These counts fit the first IDR's three units as the previous GOP and, as the current GOP, the
  // second IDR's three units plus the two packets sent after it.
  EXPECT_EQ(GetCurGopCount(), 5u);
  EXPECT_EQ(GetPrevGopCount(), 3u);
  UnlockGopCache();
}

TEST_F(StreamPumpRouting, H265RecordingUsesKindTwoAndFourUnits) {
  SetVideoEncodeType(1);
  recording = 1;
  const std::vector<uint8_t> vps = {0, 0, 0, 1, 0x40, 0x01}, sps = {0, 0, 0, 1, 0x42, 0x01},
                             pps = {0, 0, 0, 1, 0x44, 0x01}, idr = {0, 0, 0, 1, 0x26, 0x01, 0xAF};
  Send(1, Join({vps, sps, pps, idr}), 19);
  std::vector<Call> mp4;
  for (const Call& call : calls)
    if (call.consumer == "mp4") mp4.push_back(call);
  ASSERT_EQ(mp4.size(), 4u);
  EXPECT_EQ(mp4[0].data, vps);
  EXPECT_EQ(mp4[3].data, idr);
  // Every H.265 unit goes to the recorder with kind 2, where H.264 units use kind 1.
  for (const Call& call : mp4) EXPECT_EQ(call.value, 2);
}

TEST_F(StreamPumpRouting, AnEntryThatIsNotH26xPushesNothingToRtsp) {
  // Entry 3 is the JPEG channel.
  PushStreamFrameToRtsp(3, 0, VideoPacket{kPSlice.data(), static_cast<uint32_t>(kPSlice.size()), 0, 1}, nullptr);
  EXPECT_TRUE(calls.empty());
  // Empty packets are dropped before routing.
  StreamPumpHandlePacket(0, VideoPacket{nullptr, 0, 0, 1});
  EXPECT_TRUE(calls.empty());
}

// Between a codec setting's change and the encoders' rebuild, and for a packet
// read just before that, the stream table and the encoder disagree: every
// consumer must see the packet as the codec its encoder made it in.
TEST_F(StreamPumpRouting, APacketIsRoutedAsTheCodecItsEncoderMadeNotTheTables) {
  const std::vector<uint8_t> vps = {0, 0, 0, 1, 0x40, 0x01}, sps = {0, 0, 0, 1, 0x42, 0x01},
                             pps = {0, 0, 0, 1, 0x44, 0x01}, idr = {0, 0, 0, 1, 0x26, 0x01, 0xAF};
  struct Case {
    int setting;  // the table's codec: 0 H.264, 1 H.265
    int codec;    // the encoder's
    std::vector<uint8_t> packet;
    int nal_type;
    std::vector<std::vector<uint8_t>> units;  // to RTSP, without start codes
    int mp4_kind;
  };
  const Case cases[] = {
      {1, 2, Join({kSps, kPps, kIdrSlice}), 5, {Tail(kSps), Tail(kPps), Tail(kIdrSlice)}, 1},
      {0, 3, Join({vps, sps, pps, idr}), 19, {Tail(vps), Tail(sps), Tail(pps), Tail(idr)}, 2},
  };
  for (const Case& test : cases) {
    SetVideoEncodeType(test.setting);
    // Reset for each case, so the current count holds only this packet's units and the GOP codec
    // is set by this packet alone.
    GopCacheResetForTest();
    calls.clear();
    // Set again on each pass because the case loop shares the fixture's state.
    recording = 1;
    Send(1, test.packet, test.nal_type, 4000000000ull, test.codec);
    std::vector<std::vector<uint8_t>> units;
    std::vector<int> mp4_kinds;
    for (const Call& call : calls) {
      if (call.consumer == "rtsp third") {
        units.push_back(call.data);
        EXPECT_EQ(call.value, test.codec) << "the unit's codec goes with it";
      }
      if (call.consumer == "mp4") mp4_kinds.push_back(call.value);
    }
    EXPECT_EQ(units, test.units) << "codec " << test.codec;
    EXPECT_EQ(mp4_kinds, std::vector<int>(test.units.size(), test.mp4_kind)) << "codec " << test.codec;
    LockGopCache();
    EXPECT_EQ(GetGopCodec(), test.codec);
    EXPECT_EQ(GetCurGopCount(), test.units.size());
    UnlockGopCache();
    // The SIP video sockets get the main stream's packet whole, with its encoder's codec.
    calls.clear();
    Send(0, test.packet, test.nal_type, 4000000000ull, test.codec);
    std::vector<int> sip_codecs;
    for (const Call& call : calls) {
      if (call.consumer == "sip") sip_codecs.push_back(call.value);
    }
    EXPECT_EQ(sip_codecs, std::vector<int>{test.codec});
  }
  // Leaves the GOP cache empty for the tests that run after this one.
  GopCacheResetForTest();
}

