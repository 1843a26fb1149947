// The video packers against independent depacketisers: an H.264 and an H.265
// stream from ffmpeg, cut into NAL units and packets the way the P2P sender
// cuts them, sent as RTP over loopback UDP to ffmpeg (from an SDP file) and to
// GStreamer's rtph264depay / rtph265depay. The decoded pictures must equal a
// direct decode of the stream. Filler NAL units of 1250 and 1251 bytes ride
// along: one goes as a single packet, the other as a full first fragment and
// an empty end fragment.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../sdk/sdk_test_env.h"
#include "MediaFixture.h"
#include "RunProgram.h"
#include "WaitUntil.h"
#include "orvi_ipc_sdk/rtp_pack/nalu.h"
#include "orvi_ipc_sdk/rtp_pack/rtp_pack.h"

namespace {

using test_support::AccessUnit;
using test_support::VideoCodec;

constexpr int kPort = 5004;
constexpr int kClient = 2;

// A filler-data NAL unit of the given length (H.264 type 12, H.265 type 38).
std::string Filler(bool h265, size_t length) {
  std::string nal = h265 ? std::string("\x4C\x01", 2) : std::string("\x0C", 1);
  nal.append(length - nal.size() - 1, '\xFF');
  nal.push_back('\x80');
  return nal;
}

// Cuts one access unit (Annex B) into RTP packets: a NAL unit of up to 1250
// bytes as one packet, a longer one as fragments of 1250 bytes behind its
// first header byte, the last carrying the rest.
std::vector<std::string> Packetise(bool h265, const std::string& annexb, uint32_t timestamp) {
  std::vector<std::string> packets;
  const uint8_t* data = reinterpret_cast<const uint8_t*>(annexb.data());
  uint32_t left = static_cast<uint32_t>(annexb.size());
  uint8_t packet[ORVI_IPC_RTP_PACKET_MAX];
  auto pack = [&](const NaluInfo& nalu, uint32_t offset, int kind) {
    uint32_t len = 0;
    int result = h265 ? orvi_ipc_pack_h265_rtp_pack(&nalu, offset, kind, packet, &len, 0, timestamp, sizeof(packet),
                                                    kClient)
                      : orvi_ipc_pack_h264_rtp_pack(&nalu, offset, kind, packet, &len, 0, timestamp, sizeof(packet),
                                                    kClient);
    EXPECT_EQ(result, 0);
    EXPECT_GT(len, 0u);
    packets.emplace_back(reinterpret_cast<char*>(packet), len);
  };
  while (left >= 5) {
    uint32_t nal_len = 0;
    int offset = orvi_ipc_get_nal_offset(data, left, &nal_len);
    if (offset < 0) break;
    NaluInfo nalu;
    EXPECT_EQ(orvi_ipc_get_annexb_nalu(&nalu, data + offset, nal_len), 0);
    data += offset + nal_len;
    left -= offset + nal_len;
    const uint32_t length = nalu.nalu_len;
    if (length <= ORVI_IPC_RTP_FRAGMENT_PAYLOAD) {
      pack(nalu, 0, ORVI_IPC_RTP_SINGLE);
      continue;
    }
    const uint32_t pieces = (length - 1 + ORVI_IPC_RTP_FRAGMENT_PAYLOAD - 1) / ORVI_IPC_RTP_FRAGMENT_PAYLOAD;
    pack(nalu, 0, ORVI_IPC_RTP_FU_FIRST);
    for (uint32_t k = 1; k + 1 < pieces; ++k) pack(nalu, k * ORVI_IPC_RTP_FRAGMENT_PAYLOAD, ORVI_IPC_RTP_FU_MIDDLE);
    pack(nalu, (pieces > 1 ? pieces - 1 : 1) * ORVI_IPC_RTP_FRAGMENT_PAYLOAD, ORVI_IPC_RTP_FU_LAST);
  }
  return packets;
}

std::string AnnexB(const AccessUnit& unit) {
  std::string out;
  for (const std::string& nal : unit.nals) out += std::string("\0\0\0\1", 4) + nal;
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Whether a UDP socket of this network namespace is bound to the port.
bool UdpPortBound(int port) {
  std::ifstream in("/proc/self/net/udp");
  char wanted[16];
  snprintf(wanted, sizeof(wanted), ":%04X ", port);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    if ((local + " ").find(wanted) != std::string::npos) return true;
  }
  return false;
}

void SendPackets(const std::vector<std::string>& packets) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (const std::string& packet : packets) {
    ASSERT_EQ(sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(packet.size()));
    // Paced like a live sender, so that no receive buffer overflows.
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  close(fd);
}

class RtpPeerTest : public ::testing::TestWithParam<VideoCodec> {
 protected:
  void SetUp() override {
    if (!HaveProgram("ffmpeg") || !HaveProgram("gst-launch-1.0")) GTEST_SKIP() << "no ffmpeg or GStreamer";
    sdktest::EnsureBase();
    orvi_ipc_rtp_pack_reset();
    h265_ = GetParam() == VideoCodec::kH265;
    char dir[] = "/tmp/rtp-peer-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    units_ = test_support::LoadAccessUnits(GetParam());
    ASSERT_GE(units_.size(), 25u);
    // The fillers go at the end of two pictures, behind their slices.
    units_[0].nals.push_back(Filler(h265_, 1250));
    units_[0].nals.push_back(Filler(h265_, 1251));
    units_[12].nals.push_back(Filler(h265_, 1251));
    for (size_t i = 0; i < units_.size(); ++i) {
      std::vector<std::string> packets = Packetise(h265_, AnnexB(units_[i]), static_cast<uint32_t>(i * 3600));
      packets_.insert(packets_.end(), packets.begin(), packets.end());
    }
    // The direct decode of the same pictures.
    int status = -1;
    // Pictures are compared in the decoder's own format (the fixtures are
    // 4:4:4), so no colour conversion stands between the two sides.
    RunProgram({"ffmpeg", "-v", "error", "-y", "-i", test_support::VideoFixture(GetParam()), "-f", "rawvideo",
                dir_ + "/direct.yuv"},
               &status);
    ASSERT_EQ(status, 0);
    direct_ = ReadFile(dir_ + "/direct.yuv");
    ASSERT_EQ(direct_.size(), units_.size() * 320 * 240 * 3);
  }
  void TearDown() override {
    for (const char* name : {"/direct.yuv", "/ffmpeg.yuv", "/gst.yuv", "/stream.sdp"}) unlink((dir_ + name).c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
    orvi_ipc_rtp_pack_reset();
  }

  bool h265_ = false;
  std::string dir_;
  std::vector<AccessUnit> units_;
  std::vector<std::string> packets_;
  std::string direct_;
};

TEST_P(RtpPeerTest, FfmpegDecodesTheSamePictures) {
  const int payload_type = h265_ ? 95 : 96;
  std::ofstream(dir_ + "/stream.sdp") << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=packers\r\nc=IN IP4 127.0.0.1\r\n"
                                      << "t=0 0\r\nm=video " << kPort << " RTP/AVP " << payload_type << "\r\n"
                                      << "a=rtpmap:" << payload_type << (h265_ ? " H265" : " H264") << "/90000\r\n"
                                      << (h265_ ? "" : "a=fmtp:96 packetization-mode=1\r\n");
  test_support::Program ffmpeg;
  ASSERT_TRUE(ffmpeg.Start({"ffmpeg", "-v", "error", "-threads", "1", "-protocol_whitelist", "file,udp,rtp", "-i",
                            dir_ + "/stream.sdp", "-frames:v", std::to_string(units_.size()), "-f", "rawvideo",
                            "-y", dir_ + "/ffmpeg.yuv"}));
  ASSERT_TRUE(WaitUntil([] { return UdpPortBound(kPort); }, 20000));
  SendPackets(packets_);
  // The last picture is complete once the next one starts: send the first
  // one again, later.
  for (int extra = 0; extra < 3; ++extra) {
    SendPackets(Packetise(h265_, AnnexB(units_[0]), static_cast<uint32_t>((units_.size() + extra) * 3600)));
  }
  test_support::ProgramResult result = ffmpeg.Wait(std::chrono::seconds(60));
  EXPECT_EQ(result.status, 0) << result.output;
  std::string received = ReadFile(dir_ + "/ffmpeg.yuv");
  ASSERT_EQ(received.size(), direct_.size()) << result.output;
  EXPECT_TRUE(received == direct_);
  if (!h265_) {
    EXPECT_NE(result.output.find("Too short data for FU-A"), std::string::npos) << result.output;
  }
}

TEST_P(RtpPeerTest, GStreamerDecodesTheSamePictures) {
  const std::string codec = h265_ ? "H265" : "H264";
  const std::string lower = h265_ ? "h265" : "h264";
  const std::string caps = "application/x-rtp,media=(string)video,clock-rate=(int)90000,encoding-name=(string)" +
                           codec + ",payload=(int)" + (h265_ ? "95" : "96");
  test_support::Program gst;
  ASSERT_TRUE(gst.Start({"gst-launch-1.0", "-q", "udpsrc", "port=" + std::to_string(kPort),
                         "num-buffers=" + std::to_string(packets_.size()), "caps=" + caps, "!", "rtp" + lower + "depay",
                         "!", lower + "parse", "!", "avdec_" + lower, "max-threads=1", "!", "filesink",
                         "location=" + dir_ + "/gst.yuv"}));
  ASSERT_TRUE(WaitUntil([] { return UdpPortBound(kPort); }, 20000));
  SendPackets(packets_);
  test_support::ProgramResult result = gst.Wait(std::chrono::seconds(60));
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output, "");  // not a warning
  std::string received = ReadFile(dir_ + "/gst.yuv");
  ASSERT_EQ(received.size(), direct_.size()) << result.output;
  EXPECT_TRUE(received == direct_);
}

INSTANTIATE_TEST_SUITE_P(Codecs, RtpPeerTest, ::testing::Values(VideoCodec::kH264, VideoCodec::kH265),
                         [](const ::testing::TestParamInfo<VideoCodec>& info) {
                           return info.param == VideoCodec::kH265 ? std::string("H265") : std::string("H264");
                         });

}  // namespace
