// The SIP media module "Mimedia": its registration per video codec, the H.264
// format parameters, the sources reading the SIP media sockets, the encoder
// that packetizes the device's packets and the player that plays nothing.
#include "Media/sip/modules/Mimedia/Mimedia.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Common/CustomerConfig.h"
#include "Common/DebugLog.h"
#include "LogLines.h"
#include "Media/StreamPump.h"
#include "Media/VideoStream.h"
#include "Media/sip/SIPCall.h"
#include "Media/sip/SIPCallPrivate.h"
#include "RTSPServer/KeyFrameRequest.h"
#include "TestRoot.h"
#include "WaitUntil.h"
#include "sipua/media.h"

namespace {
// libre's memory and a fresh registry for each test.
struct Libre {
  Libre() { libre_init(); }
  ~Libre() {
    for (const char* name : {"H264", "H265"}) {
      while (const struct vidcodec* vc = vidcodec_find(name, nullptr)) vidcodec_unregister(vc);
    }
    for (const char* name : {"Mimedia"}) {
      if (const struct ausrc* as = ausrc_find(name)) ausrc_unregister(as);
      if (const struct auplay* ap = auplay_find(name)) auplay_unregister(ap);
      if (const struct vidsrc* vs = vidsrc_find(name)) vidsrc_unregister(vs);
      if (const struct vidisp* vd = vidisp_find(name)) vidisp_unregister(vd);
    }
    libre_close();
  }
};

std::vector<std::string> CodecRecords() {
  std::vector<std::string> records;
  for (struct le* le = list_head(vidcodec_list()); le != nullptr; le = le->next) {
    const struct vidcodec* vc = static_cast<const struct vidcodec*>(le->data);
    records.push_back(std::string(vc->name) + "|" + (vc->variant ? vc->variant : "") + "|" +
                      (vc->fmtp ? vc->fmtp : ""));
  }
  return records;
}

std::string FmtpLine(const struct vidcodec* vc, const char* id) {
  struct sdp_format fmt = {};
  char id_text[8];
  snprintf(id_text, sizeof(id_text), "%s", id);
  fmt.id = id_text;
  struct mbuf* mb = mbuf_alloc(128);
  EXPECT_EQ(vc->fmtp_ench(mb, &fmt, true, const_cast<struct vidcodec*>(vc)), 0);
  std::string line(reinterpret_cast<char*>(mb->buf), mb->end);
  mem_deref(mb);
  return line;
}

// Waits for a device file to appear (a source's reader binds its socket).
bool WaitForFile(const TestRoot& root, const std::string& path) {
  return WaitUntil([&] { return root.Exists(path); });
}

struct RunningFlag {
  RunningFlag() { SipSetRunning(1); }
  ~RunningFlag() { SipSetRunning(0); }
};

// A Mimedia video source of 64 x 48 at 25 fps handing its frames to the
// handler, once its reader has bound the socket; null after a failed check.
struct vidsrc_st* StartVideoSource(const TestRoot& root, const char* socket, vidsrc_frame_h* handler, void* arg) {
  const struct vidsrc* vs = vidsrc_find("Mimedia");
  struct vidsrc_prm prm = {25, VID_FMT_YUV420P};
  struct vidsz size = {64, 48};
  struct vidsrc_st* st = nullptr;
  if (vs == nullptr || vs->alloch(&st, vs, &prm, &size, nullptr, "Mimedia", handler, nullptr, arg) != 0) {
    ADD_FAILURE() << "no Mimedia video source";
    return nullptr;
  }
  if (!WaitForFile(root, socket)) {
    ADD_FAILURE() << socket << " not bound";
    mem_deref(st);
    return nullptr;
  }
  return st;
}

// Frames the sources hand to the stack.
struct Received {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint64_t> stamps;
  std::vector<enum vidfmt> formats;
  std::vector<size_t> samples;
  std::vector<uint32_t> rates;

  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(5), [&] { return frames.size() >= count; });
  }
};

void OnVideo(struct vidframe* frame, uint64_t timestamp, void* arg) {
  Received* received = static_cast<Received*>(arg);
  std::lock_guard<std::mutex> guard(received->lock);
  received->frames.emplace_back(frame->data[0], frame->data[0] + frame->size.w);
  received->stamps.push_back(timestamp);
  received->formats.push_back(frame->fmt);
  received->changed.notify_all();
}

void OnAudio(struct auframe* af, void* arg) {
  Received* received = static_cast<Received*>(arg);
  std::lock_guard<std::mutex> guard(received->lock);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(af->sampv);
  received->frames.emplace_back(bytes, bytes + af->sampc * 2);
  received->stamps.push_back(af->timestamp);
  received->samples.push_back(af->sampc);
  received->rates.push_back(af->srate);
  received->changed.notify_all();
}

int CollectPayload(bool marker, uint64_t rtp_ts, const uint8_t* hdr, size_t hdr_len, const uint8_t* pld, size_t pld_len,
                   void* arg) {
  (void)marker;
  (void)rtp_ts;
  auto* payloads = static_cast<std::vector<std::vector<uint8_t>>*>(arg);
  std::vector<uint8_t> bytes(hdr, hdr + hdr_len);
  bytes.insert(bytes.end(), pld, pld + pld_len);
  payloads->push_back(bytes);
  return 0;
}
}  // namespace

TEST(Mimedia, TheCodecRecordsFollowTheVideoCodec) {
  TestRoot root;
  Libre libre;
  GetCustomerConfig()->video_code_type = 0;
  ASSERT_EQ(Mimedia_Init(), 0);
  EXPECT_EQ(CodecRecords(), (std::vector<std::string>{"H264|packetization-mode=0|", "H264|packetization-mode=1|"}));
  EXPECT_NE(ausrc_find("Mimedia"), nullptr);
  EXPECT_NE(auplay_find("Mimedia"), nullptr);
  EXPECT_NE(vidsrc_find("Mimedia"), nullptr);
  EXPECT_NE(vidisp_find("Mimedia"), nullptr);
  // Without the stack the update does nothing.
  GetCustomerConfig()->video_code_type = 1;
  EXPECT_EQ(Mimedia_VidCodec_update(), -1);
  EXPECT_EQ(CodecRecords().size(), 2u);
  // H.265 alone, with its fixed format parameters.
  ASSERT_EQ(Mimedia_Init(), 0);
  EXPECT_EQ(CodecRecords(), std::vector<std::string>{"H265||profile-id=1"});
}

TEST(Mimedia, TheH264FormatParametersCarryTheProfileLevel) {
  TestRoot root;
  Libre libre;
  GetCustomerConfig()->video_code_type = 0;
  Mimedia_Init();
  const struct vidcodec* mode1 = vidcodec_find("H264", "packetization-mode=1");
  ASSERT_NE(mode1, nullptr);
  sipua_conf_path_set(root.Host("/tmp/").c_str());
  root.WriteFile("/tmp/config", "avcodec_profile_level_id 640C1f\n");
  ASSERT_EQ(sipua_configure(), 0);
  EXPECT_EQ(FmtpLine(mode1, "97"), "a=fmtp:97 packetization-mode=1;profile-level-id=640c1f\r\n");
  root.WriteFile("/tmp/config", "avcodec_profile_level_id 640c1\n");
  ASSERT_EQ(sipua_configure(), 0);
  EXPECT_EQ(FmtpLine(mode1, "96"), "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f\r\n");
  root.WriteFile("/tmp/config", "video_fps 25\n");
  ASSERT_EQ(sipua_configure(), 0);
  EXPECT_EQ(FmtpLine(vidcodec_find("H264", "packetization-mode=0"), "96"),
            "a=fmtp:96 packetization-mode=0;profile-level-id=42e01f\r\n");

  // Two H.264 texts match when their packetization modes are equal (absent: 0).
  const struct vidcodec* mode0 = vidcodec_find("H264", "packetization-mode=0");
  void* arg0 = const_cast<struct vidcodec*>(mode0);
  void* arg1 = const_cast<struct vidcodec*>(mode1);
  EXPECT_TRUE(mode0->fmtp_cmph(nullptr, "profile-level-id=42e01f", arg0));
  EXPECT_FALSE(mode1->fmtp_cmph(nullptr, "profile-level-id=42e01f", arg1));
  EXPECT_TRUE(mode1->fmtp_cmph(nullptr, "profile-level-id=42e01f;packetization-mode=1", arg1));
  EXPECT_FALSE(mode0->fmtp_cmph(nullptr, "packetization-mode=1", arg0));
}

TEST(Mimedia, TheEncoderPacketizesTheDevicePacketsByCodec) {
  TestRoot root;
  Libre libre;
  std::vector<uint8_t> packet = {0, 0, 0, 1, 0x65};
  for (int i = 0; i < 1500; ++i) packet.push_back(static_cast<uint8_t>(i));
  for (int type : {0, 1}) {
    GetCustomerConfig()->video_code_type = static_cast<uint8_t>(type);
    packet[4] = type ? 0x26 : 0x65;  // an IDR picture, where a call's video starts
    Mimedia_Init();
    const struct vidcodec* vc = vidcodec_find(type ? "H265" : "H264", nullptr);
    ASSERT_NE(vc, nullptr);
    std::vector<std::vector<uint8_t>> payloads;
    struct videnc_param prm = {1000000, 1000, 25};
    struct videnc_state* enc = nullptr;
    ASSERT_EQ(vc->encupdh(&enc, vc, &prm, nullptr, CollectPayload, &payloads), 0);
    struct videnc_state* kept = enc;
    struct videnc_param other = {5, 200, 1};
    EXPECT_EQ(vc->encupdh(&enc, vc, &other, nullptr, CollectPayload, &payloads), 0);
    EXPECT_EQ(enc, kept);  // an existing encoder stays as it is
    struct vidframe frame = {};
    frame.data[0] = packet.data();
    frame.size.w = static_cast<unsigned>(packet.size());
    frame.fmt = type ? VID_FMT_H265 : VID_FMT_H264;
    ASSERT_EQ(vc->ench(enc, false, &frame, 40000), 0);
    // 1501 bytes in packets of at most 1000: two fragments of the right kind.
    ASSERT_EQ(payloads.size(), 2u);
    if (type == 0) {
      EXPECT_EQ(payloads[0][0] & 0x1F, 28);
    } else {
      EXPECT_EQ((payloads[0][0] >> 1) & 0x3F, 49);
    }
    payloads.clear();
    ASSERT_EQ(vc->packetizeh(enc, packet.data(), 100, 0), 0);
    EXPECT_EQ(payloads.size(), 1u);
    // The decoder drops what arrives.
    struct viddec_state* dec = nullptr;
    ASSERT_EQ(vc->decupdh(&dec, vc, "packetization-mode=1"), 0);
    struct mbuf* mb = mbuf_alloc(16);
    mbuf_write_u32(mb, 0x01020304);
    mb->pos = 0;
    struct vidframe picture = {};
    bool intra = true;
    EXPECT_EQ(vc->dech(dec, &picture, &intra, true, 1, mb), 0);
    EXPECT_EQ(picture.data[0], nullptr);
    EXPECT_FALSE(intra);
    mem_deref(mb);
    mem_deref(dec);
    mem_deref(enc);
  }
}

TEST(Mimedia, TwoVideoSourcesTakeTheirOwnSocketsAndBothGetEveryPacket) {
  TestRoot root;
  root.WriteFile("/tmp/.keep", "");
  Libre libre;
  RunningFlag running;
  Mimedia_Init();
  Received first, second;
  struct vidsrc_st* a = StartVideoSource(root, "/tmp/SIPVideoSrc_0.sock", OnVideo, &first);
  ASSERT_NE(a, nullptr);
  struct vidsrc_st* b = StartVideoSource(root, "/tmp/SIPVideoSrc_1.sock", OnVideo, &second);
  ASSERT_NE(b, nullptr);
  const uint8_t packet[] = {0, 0, 0, 1, 0x41, 9, 8, 7};
  SIP_SendVideoFrame(kVideoCodecH264, packet, sizeof(packet));
  SIP_SendVideoFrame(kVideoCodecH265, packet, 6);
  ASSERT_TRUE(first.WaitFor(2));
  ASSERT_TRUE(second.WaitFor(2));
  for (Received* received : {&first, &second}) {
    std::lock_guard<std::mutex> guard(received->lock);
    EXPECT_EQ(received->frames[0], std::vector<uint8_t>(packet, packet + sizeof(packet)));
    EXPECT_EQ(received->frames[1], std::vector<uint8_t>(packet, packet + 6));
    // The frame names the codec the packet was sent with.
    EXPECT_EQ(received->formats, (std::vector<enum vidfmt>{VID_FMT_H264, VID_FMT_H265}));
    // One frame interval (40 ms at 25 fps) between time stamps.
    EXPECT_EQ(received->stamps[1] - received->stamps[0], 40000u);
  }
  mem_deref(a);
  mem_deref(b);
  // The sockets go with the sources.
  EXPECT_FALSE(root.Exists("/tmp/SIPVideoSrc_0.sock"));
  EXPECT_FALSE(root.Exists("/tmp/SIPVideoSrc_1.sock"));
  const struct vidsrc* vs = vidsrc_find("Mimedia");
  struct vidsrc_prm prm = {25, VID_FMT_YUV420P};
  struct vidsrc_st* bad = nullptr;
  struct vidsz empty = {0, 0};
  EXPECT_EQ(vs->alloch(&bad, vs, &prm, &empty, nullptr, "Mimedia", OnVideo, nullptr, &first), EINVAL);
}

TEST(Mimedia, AnAudioDatagramBecomesOneFrameWithTheSendersTimeStamp) {
  TestRoot root;
  root.WriteFile("/tmp/.keep", "");
  Libre libre;
  RunningFlag running;
  Mimedia_Init();
  const struct ausrc* as = ausrc_find("Mimedia");
  struct ausrc_prm prm = {48000, 2, 20};  // the requested format is not used
  Received received;
  struct ausrc_st* st = nullptr;
  ASSERT_EQ(as->alloch(&st, as, &prm, "Mimedia", OnAudio, nullptr, &received), 0);
  ASSERT_TRUE(WaitForFile(root, "/tmp/SIPAudioSrc_0.sock"));
  std::vector<uint8_t> pcm(640);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>(i * 3);
  SIP_SendAudioFrame(pcm.data(), pcm.size(), 0x89abcdefu, 0x12u);
  // A datagram longer than the reader's 1024 bytes is cut.
  std::vector<uint8_t> long_pcm(2000, 1);
  SIP_SendAudioFrame(long_pcm.data(), long_pcm.size(), 5, 0);
  ASSERT_TRUE(received.WaitFor(2));
  {
    std::lock_guard<std::mutex> guard(received.lock);
    EXPECT_EQ(received.samples[0], 320u);
    EXPECT_EQ(received.rates[0], 8000u);
    EXPECT_EQ(received.stamps[0], 0x1289abcdefull);
    EXPECT_EQ(received.frames[0], pcm);
    EXPECT_EQ(received.samples[1], (1024u - 8u) / 2);
  }
  // A datagram shorter than its header is dropped.
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof(address.sun_path), "%s", root.Host("/tmp/SIPAudioSrc_0.sock").c_str());
  ASSERT_EQ(sendto(fd, "abc", 3, 0, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 3);
  close(fd);
  SIP_SendAudioFrame(pcm.data(), 2, 1, 0);
  ASSERT_TRUE(received.WaitFor(3));
  {
    std::lock_guard<std::mutex> guard(received.lock);
    EXPECT_EQ(received.samples[2], 1u);
  }
  mem_deref(st);
  EXPECT_FALSE(root.Exists("/tmp/SIPAudioSrc_0.sock"));
}

TEST(Mimedia, ThePlayerTakesTheSetUpAndPlaysNothing) {
  TestRoot root;
  Libre libre;
  Mimedia_Init();
  const struct auplay* ap = auplay_find("Mimedia");
  struct auplay_prm prm = {8000, 1, 20};
  struct auplay_st* st = nullptr;
  auto never = [](struct auframe*, void*) { ADD_FAILURE() << "the player asked for samples"; };
  ASSERT_EQ(ap->alloch(&st, ap, &prm, nullptr, never, nullptr), 0);
  mem_deref(st);
  struct auplay_prm bad = {0, 1, 20};
  EXPECT_EQ(ap->alloch(&st, ap, &bad, nullptr, never, nullptr), EINVAL);
  // The display takes frames and shows nothing.
  const struct vidisp* vd = vidisp_find("Mimedia");
  struct vidisp_st* disp = nullptr;
  ASSERT_EQ(vd->alloch(&disp, vd, "Mimedia", nullptr), 0);
  struct vidframe frame = {};
  EXPECT_EQ(vd->disph(disp, "peer", &frame, 0), 0);
  mem_deref(disp);
}

TEST(Mimedia, AVideoDatagramWithoutACodecLabelIsDroppedWithOneLinePerRun) {
  TestRoot root;
  root.WriteFile("/tmp/.keep", "");
  Libre libre;
  RunningFlag running;
  Mimedia_Init();
  Received received;
  struct vidsrc_st* st = StartVideoSource(root, "/tmp/SIPVideoSrc_0.sock", OnVideo, &received);
  ASSERT_NE(st, nullptr);
  LogLines log;
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof(address.sun_path), "%s", root.Host("/tmp/SIPVideoSrc_0.sock").c_str());
  auto send_raw = [&](std::vector<uint8_t> datagram) {
    ASSERT_EQ(sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof(address)),
              static_cast<ssize_t>(datagram.size()));
  };
  const uint8_t packet[] = {0, 0, 0, 1, 0x65, 7};
  for (size_t round = 1; round <= 2; ++round) {
    send_raw({kVideoCodecH264});                       // a label and no packet
    send_raw({kVideoCodecJpeg, 0, 0, 0, 1, 0x65, 7});  // a codec no call carries
    send_raw({0, 0, 0, 1, 0x65, 7});                   // a packet sent without its label
    SIP_SendVideoFrame(kVideoCodecH264, packet, sizeof(packet));
    ASSERT_TRUE(received.WaitFor(round));
    std::lock_guard<std::mutex> guard(received.lock);
    EXPECT_EQ(received.frames.size(), round);
    EXPECT_EQ(received.frames.back(), std::vector<uint8_t>(packet, packet + sizeof(packet)));
    EXPECT_EQ(log.Count("SIP video datagram without a codec label"), static_cast<int>(round));
  }
  close(fd);
  mem_deref(st);
}

namespace {
// A call's video behind the device's real path: the pump hands the main
// stream's packets to the SIP video socket, the Mimedia source reads them and,
// as the stack's video stream does, hands each frame to the call's encoder,
// whose RTP payloads are collected.
struct CallVideo {
  const struct vidcodec* vc = nullptr;
  struct videnc_state* enc = nullptr;
  std::mutex lock;
  std::condition_variable changed;
  size_t frames = 0;
  std::vector<std::vector<uint8_t>> payloads;

  bool WaitForFrames(size_t count) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(5), [&] { return frames >= count; });
  }
};

void ToCallEncoder(struct vidframe* frame, uint64_t timestamp, void* arg) {
  CallVideo* call = static_cast<CallVideo*>(arg);
  std::lock_guard<std::mutex> guard(call->lock);
  EXPECT_EQ(call->vc->ench(call->enc, false, frame, timestamp), 0);
  ++call->frames;
  call->changed.notify_all();
}

void Unused(int, const uint8_t*, size_t) {}

// Only the SIP video socket behind the pump; Wi-Fi keeps the main stream off RTSP.
const StreamPumpConsumers kToSipOnly = {
    Unused,
    Unused,
    Unused,
    SIP_SendVideoFrame,
    [](int, const uint8_t*, size_t, uint64_t) { return 0; },
    [](int, const MediaFrame*) { return 0; },
    [] { return 0; },
    [] { return 0; },
    [] { return 0; },
    [](int, int) {},
};

struct PumpToSip {
  PumpToSip() { StreamPumpSetConsumers(&kToSipOnly); }
  ~PumpToSip() { StreamPumpSetConsumers(nullptr); }
};

// One packet of NAL units, each behind a 4-byte start code.
std::vector<uint8_t> PacketOf(const std::vector<std::vector<uint8_t>>& units) {
  std::vector<uint8_t> packet;
  for (const auto& unit : units) {
    packet.insert(packet.end(), {0, 0, 0, 1});
    packet.insert(packet.end(), unit.begin(), unit.end());
  }
  return packet;
}

// The device encoders' packets: an IDR packet carries the parameter sets.
const std::vector<uint8_t> kH264Sps = {0x67, 0x42, 0x00, 0x1F}, kH264Pps = {0x68, 0xCE}, kH264Idr = {0x65, 0x88, 0x84},
                           kH264P = {0x41, 0x9A, 0x22};  // 0x41 is also the first byte of an H.265 VPS
const std::vector<uint8_t> kH265Vps = {0x40, 0x01, 0x0C}, kH265Sps = {0x42, 0x01, 0x01}, kH265Pps = {0x44, 0x01, 0xC1},
                           kH265Idr = {0x26, 0x01, 0xAF}, kH265P = {0x02, 0x01, 0xD0};

int key_requests[kKeyFrameEncoders];
void CountKeyRequest(int encoder) { ++key_requests[encoder]; }

struct Sent {
  int codec;  // of the encoder that made the packet
  bool idr;
  bool reaches;  // whether the call gets it
};
}  // namespace

// A new call's video starts at a key frame of its codec, which it asks the
// main encoder for. A codec change under a running call: the call gets only
// packets of the codec it negotiated. Another codec's packets pause its video
// (one log line), and the video resumes at a key frame of its own codec, not
// at a P picture.
TEST(Mimedia, ACallGetsOnlyItsOwnCodecAndStartsAndResumesAtItsOwnKeyFrame) {
  const int h264 = kVideoCodecH264, h265 = kVideoCodecH265;
  struct Case {
    const char* what;
    int call_codec;
    std::vector<Sent> sent;
    int pauses;
    int starts = 1;  // whether the video starts before any pause
  };
  const Case cases[] = {
      {"an H.264 call takes H.264", h264, {{h264, true, true}, {h264, false, true}, {h264, false, true}}, 0},
      {"an H.265 call takes H.265", h265, {{h265, true, true}, {h265, false, true}}, 0},
      {"an H.264 call's video starts at its first key frame",
       h264,
       {{h264, false, false}, {h264, false, false}, {h264, true, true}, {h264, false, true}},
       0},
      {"an H.265 call's video starts at its first key frame", h265, {{h265, false, false}, {h265, true, true}}, 0},
      {"an H.264 call across a change to H.265 and back",
       h264,
       {{h264, true, true},
        {h264, false, true},
        {h265, true, false},
        {h265, false, false},
        {h264, false, false},  // its own codec again, but no key frame yet
        {h264, true, true},
        {h264, false, true}},
       1},
      {"an H.265 call across a change to H.264 and back",
       h265,
       {{h265, true, true},
        {h265, false, true},
        {h264, true, false},
        {h264, false, false},  // read as H.265 its first byte would be a VPS
        {h265, false, false},
        {h265, true, true},
        {h265, false, true}},
       1},
      {"two changes, one line for each pause",
       h264,
       {{h264, false, false},
        {h265, false, false},
        {h265, false, false},
        {h264, true, true},
        {h265, true, false},
        {h264, true, true}},
       2,
       0},
      {"a call set up with the old codec just before the change",
       h265,
       {{h264, true, false}, {h264, false, false}, {h265, false, false}, {h265, true, true}},
       1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestRoot root;
    root.WriteFile("/tmp/.keep", "");
    Libre libre;
    RunningFlag running;
    PumpToSip pump;
    LogLines log;
    GetCustomerConfig()->video_code_type = c.call_codec == h265 ? 1 : 0;
    for (int& count : key_requests) count = 0;
    KeyFrameRequestSetForTest(CountKeyRequest, nullptr);
    Mimedia_Init();
    CallVideo call;
    call.vc = vidcodec_find(c.call_codec == h265 ? "H265" : "H264", nullptr);
    ASSERT_NE(call.vc, nullptr);
    struct videnc_param prm = {1000000, 1000, 25};
    ASSERT_EQ(call.vc->encupdh(&call.enc, call.vc, &prm, nullptr, CollectPayload, &call.payloads), 0);
    struct vidsrc_st* source = StartVideoSource(root, "/tmp/SIPVideoSrc_0.sock", ToCallEncoder, &call);
    ASSERT_NE(source, nullptr);

    std::vector<std::vector<uint8_t>> expected;  // each unit small enough for one payload
    for (const Sent& sent : c.sent) {
      std::vector<std::vector<uint8_t>> units;
      if (sent.codec == h264) {
        units = sent.idr ? std::vector<std::vector<uint8_t>>{kH264Sps, kH264Pps, kH264Idr}
                         : std::vector<std::vector<uint8_t>>{kH264P};
      } else {
        units = sent.idr ? std::vector<std::vector<uint8_t>>{kH265Vps, kH265Sps, kH265Pps, kH265Idr}
                         : std::vector<std::vector<uint8_t>>{kH265P};
      }
      std::vector<uint8_t> packet = PacketOf(units);
      int nal_type = !sent.idr ? 1 : sent.codec == h264 ? 5 : 19;
      StreamPumpHandlePacket(0,
                             VideoPacket{packet.data(), static_cast<uint32_t>(packet.size()), 0, nal_type, sent.codec});
      if (sent.reaches) expected.insert(expected.end(), units.begin(), units.end());
    }
    ASSERT_TRUE(call.WaitForFrames(c.sent.size()));
    {
      std::lock_guard<std::mutex> guard(call.lock);
      EXPECT_EQ(call.payloads, expected);
    }
    EXPECT_EQ(log.Count("SIP video paused"), c.pauses);
    EXPECT_EQ(log.Count("SIP video resumes"), c.pauses);
    EXPECT_EQ(log.Count("SIP video starts"), c.starts);
    EXPECT_EQ(key_requests[0], 1);  // the call's, to the main stream's encoder
    EXPECT_EQ(key_requests[1] + key_requests[2], 0);
    mem_deref(source);
    mem_deref(call.enc);
    KeyFrameRequestSetForTest(nullptr, nullptr);
  }
}
