// RTP and RTCP packets from a WebRTC viewer as a session's media side takes
// them: the RTP/RTCP test, talk-back RTP decoded and its payload queued as
// audio, compound RTCP walked packet by packet, and generic NACKs looked up
// in the history of sent video packets and decided (resend, not found, time
// or budget limit).
//
// The input is a run of packets, each a 2-byte little-endian length and its
// bytes. Three key frames of video were "sent" before, with sequence
// numbers from 100.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rtc/orvi_p2p_frame_list.h"
#include "rtc/orvi_p2p_nack.h"
#include "rtc/orvi_p2p_rtp.h"
#include "util/orvi_p2p_log.h"

namespace {

constexpr uint8_t kRtcpRtpFeedback = 205;
constexpr uint64_t kFirstSeq = 100;

orvi_p2p_rtc_frame_list* g_video = nullptr;
uint64_t g_sent = 0;  // sequence numbers in the history: kFirstSeq .. kFirstSeq + g_sent - 1

// A key frame of the size that needs several packets.
std::vector<uint8_t> KeyFrame() {
  std::vector<uint8_t> frame = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1f, 0xe9, 0x01, 0x40, 0x7b,
                                0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80, 0,    0,    0,    1,    0x65};
  for (int i = 0; i < 4000; ++i) frame.push_back(static_cast<uint8_t>(1 + i % 250));  // no start code inside
  return frame;
}

void SentVideoHistory() {
  g_video = orvi_p2p_rtc_frame_list_create(30, 300, 10, 1500);  // as a session makes it
  if (g_video == nullptr) abort();
  std::vector<uint8_t> bytes = KeyFrame();
  for (int n = 0; n < 3; ++n) {
    RtcMediaFrame frame = {};
    frame.data = bytes.data();
    frame.capacity = frame.length = static_cast<uint32_t>(bytes.size());
    frame.pts = frame.timestamp = 1000 + 40 * n;
    frame.frame_type = 2;
    packetized_frame* packets = orvi_p2p_rtc_packetized_frame_create(g_video, &frame);
    if (packets == nullptr || orvi_p2p_rtc_frame_list_push(g_video, packets) != 0) abort();
    for (orvi_p2p_rtc_packet* p = orvi_p2p_rtc_packetized_frame_first_packet(packets); p != nullptr;
         p = orvi_p2p_rtc_packetized_frame_next_packet(packets, p)) {
      p->rtp_seq = kFirstSeq + g_sent++;
      orvi_p2p_rtc_frame_list_index_packet(g_video, p->rtp_seq, p);
    }
  }
}

void Rtp(const std::vector<uint8_t>& pkt, orvi_p2p_rtc_packet_list* audio) {
  orvi_p2p_rtp_hdr hdr;
  const uint8_t* ext = nullptr;
  unsigned ext_words = 0;
  const uint8_t* payload = nullptr;
  size_t payload_len = 0;
  if (orvi_p2p_rtp_decode_rtp(pkt.data(), pkt.size(), &hdr, &ext, &ext_words, &payload, &payload_len) != 0) return;
  const uint8_t* end = pkt.data() + pkt.size();
  if ((payload_len > 0 && (payload < pkt.data() || payload + payload_len > end)) ||
      (ext != nullptr && ext + 4 * static_cast<size_t>(ext_words) > end)) {
    abort();
  }
  orvi_p2p_rtc_packet_list_push(audio, payload, static_cast<uint32_t>(payload_len), hdr.ts);
}

void Rtcp(const std::vector<uint8_t>& pkt, RtcNackStats* stats, uint64_t now_ms) {
  size_t pos = 0;
  while (pos < pkt.size()) {
    orvi_p2p_rtcp_hdr hdr;
    const uint8_t* payload = nullptr;
    size_t payload_len = 0;
    uint8_t padding = 0;
    int total = orvi_p2p_rtcp_parse_hdr(pkt.data() + pos, pkt.size() - pos, &hdr, &payload, &payload_len, &padding);
    if (total <= 0) break;
    if (static_cast<size_t>(total) > pkt.size() - pos) abort();
    pos += static_cast<size_t>(total);
    if (hdr.pt != kRtcpRtpFeedback || hdr.count != 1) continue;
    uint32_t sender = 0, media = 0;
    uint16_t* lost = nullptr;
    int count = orvi_p2p_rtcp_parse_nack(payload, payload_len, &sender, &media, &lost);
    for (int i = 0; i < count; ++i) {
      orvi_p2p_rtc_packet* p = orvi_p2p_rtc_frame_list_find_packet(g_video, lost[i]);
      if (p != nullptr && p->rtp_seq != lost[i]) abort();
      // The history goes back unchanged for the next input.
      orvi_p2p_rtc_packet saved;
      if (p != nullptr) saved = *p;
      rtc_nack_decide(p, now_ms, stats);
      if (p != nullptr) *p = saved;
    }
    free(lost);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvi_p2p_log_set_level(ORVI_P2P_LOG_FATAL + 1);
  SentVideoHistory();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvi_p2p_rtc_packet_list* audio = orvi_p2p_rtc_packet_list_create(16, 320);
  if (audio == nullptr) abort();
  RtcNackStats stats = {};
  uint64_t now_ms = 5000;
  size_t at = 0;
  while (at + 2 <= size) {
    size_t len = std::min<size_t>(static_cast<size_t>(data[at] | data[at + 1] << 8), size - at - 2);
    std::vector<uint8_t> pkt(data + at + 2, data + at + 2 + len);
    at += 2 + len;
    if (orvi_p2p_rtcp_is_rtcp(pkt.data(), pkt.size())) {
      Rtcp(pkt, &stats, now_ms);
    } else {
      Rtp(pkt, audio);
    }
    now_ms += 20;
  }
  uint8_t out[320];
  uint64_t ts = 0;
  while (orvi_p2p_rtc_packet_list_pop(audio, out, sizeof(out), &ts) > 0) {
  }
  orvi_p2p_rtc_packet_list_destroy(audio);
  return 0;
}
