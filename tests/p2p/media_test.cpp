// The H.264 packetiser against a real decoder: pictures of an ffmpeg-made
// stream are packetised by a frame list, sent as RTP to ffmpeg over
// loopback, and ffmpeg's decoded frames (framemd5) equal the source's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "MediaFixture.h"
#include "ProgramRunner.h"
#include "TestRoot.h"
#include "WaitUntil.h"
#include "test_peers.h"
#include "rtc/orvi_p2p_frame_list.h"
#include "rtc/orvi_p2p_rtp.h"

namespace {

TEST(P2pMedia, FfmpegDecodesThePacketisedStream) {
  std::vector<test_support::AccessUnit> units = test_support::LoadAccessUnits(test_support::VideoCodec::kH264);
  ASSERT_FALSE(units.empty());
  std::vector<std::string> want = SourceFrameHashes(test_support::VideoFixture(test_support::VideoCodec::kH264));
  ASSERT_EQ(want.size(), units.size());

  TestRoot root;
  const int port = 5004;
  test_support::Program receiver;
  ASSERT_TRUE(StartFfmpegReceiver(&receiver, &root, port, units.size())) << "ffmpeg never listened";

  orvi_p2p_rtc_frame_list* list = orvi_p2p_rtc_frame_list_create(100, 400, 0, 1500);
  ASSERT_NE(list, nullptr);
  orvi_p2p_rtp_session rtp;
  orvi_p2p_rtp_session_init(&rtp, 96, 0x5EED);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ForEachSourceFrame(units, [&](size_t i, RtcMediaFrame& frame) {
    packetized_frame* f = orvi_p2p_rtc_packetized_frame_create(list, &frame);
    ASSERT_NE(f, nullptr) << i;
    ASSERT_EQ(orvi_p2p_rtc_frame_list_push(list, f), 0);
    for (orvi_p2p_rtc_packet* p = orvi_p2p_rtc_packetized_frame_first_packet(f); p != nullptr;
         p = orvi_p2p_rtc_packetized_frame_next_packet(f, p)) {
      const uint8_t* hdr = nullptr;
      int hdr_len = 0;
      orvi_p2p_rtp_encode_rtp(&rtp, -1, static_cast<int>(p->marker), static_cast<int>(p->payload_len), 0, &hdr,
                              &hdr_len);
      memcpy(p->bytes, hdr, 12);
      // The packet's timestamp is the picture's pts in ms x 90, in 32 bits.
      orvi_p2p_rtp_hdr_set_timestamp(p->bytes, static_cast<uint32_t>(f->pts * 90));
      sendto(fd, p->bytes, p->total_len, 0, reinterpret_cast<struct sockaddr*>(&to), sizeof(to));
      usleep(300);  // pacing, as a sender does: loopback buffers are small
    }
    orvi_p2p_rtc_frame_list_check_limit(list, 2000);
  });
  close(fd);
  test_support::ProgramResult result = receiver.Wait(std::chrono::seconds(60));
  orvi_p2p_rtc_frame_list_destroy(list);
  std::vector<std::string> got = FrameHashes(result.output);
  ASSERT_EQ(got.size(), want.size()) << result.output;
  EXPECT_EQ(got, want);
}

}  // namespace
