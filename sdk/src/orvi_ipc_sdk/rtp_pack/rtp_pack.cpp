// RTP packers: the 12-byte RFC 3550 header and the payload formats of G.711
// and PCM, AAC (RFC 3640), H.264 (RFC 6184) and H.265 (RFC 7798).
#include "orvi_ipc_sdk/rtp_pack/rtp_pack.h"

#include <cstring>

#include "orvi_base/log/uni_log.h"

namespace {

// 0 and 8 are the static RFC 3551 payload types of PCMU and PCMA.
constexpr uint8_t kPayloadPcmu = 0;
constexpr uint8_t kPayloadPcma = 8;
constexpr uint8_t kPayloadPcm = 99;
constexpr uint8_t kPayloadAac = 97;
constexpr uint8_t kPayloadH264 = 96;
constexpr uint8_t kPayloadH265 = 95;
// Video and G.711/PCM packets carry these fixed SSRCs; AAC packets put their counter in the SSRC
// field instead.
constexpr uint32_t kSsrcAudio = 11;
constexpr uint32_t kSsrcVideo = 10;

// Per client, written only by that client's sender thread.
struct ClientCounters {
  uint32_t aac;
  uint16_t g711_seq;
  uint16_t h264_seq;
  uint16_t h265_seq;
  uint32_t fragment_timestamp;  // of the client's last single or first video packet
};

// Indexed by client 0..29 after ValidClient; no lock, so each slot must be used by one thread
// only.
ClientCounters g_clients[ORVI_IPC_RTP_CLIENT_MAX];

// Network byte order, high byte first.
void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Version 2, no padding, no extension, no CSRC.
void PutHeader(uint8_t* packet, bool marker, uint8_t payload_type, uint16_t seq, uint32_t timestamp, uint32_t ssrc) {
  // 0x80 puts version 2 in the two top bits.
  packet[0] = 0x80;
  // The marker is the top bit of byte 1, the payload type its low 7 bits.
  packet[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | payload_type);
  Put16(packet + 2, seq);
  Put32(packet + 4, timestamp);
  Put32(packet + 8, ssrc);
}

bool ValidClient(int client) {
  if (client < 0 || client >= ORVI_IPC_RTP_CLIENT_MAX) {
    PR_ERR("client num error [%d]", client);
    return false;
  }
  return true;
}

// One video packet of either codec; header_len is the NAL header's size (1
// H.264, 2 H.265).
int PackVideo(bool h265, const NaluInfo* nalu, uint32_t offset, int kind, uint8_t* packet, uint32_t* packet_len,
              uint32_t timestamp, uint32_t packet_size, int client) {
  if (nalu == nullptr || nalu->header == nullptr || packet == nullptr || packet_len == nullptr ||
      !ValidClient(client)) {
    PR_ERR("input param error");
    return -2;
  }
  if (offset != 0 && kind != ORVI_IPC_RTP_FU_MIDDLE && kind != ORVI_IPC_RTP_FU_LAST) {
    PR_ERR("param error[%d][%d]", static_cast<int>(offset), kind);
    return -1;
  }
  const uint32_t header_len = h265 ? 2 : 1;
  // nalu_len <= 1 refuses one-byte units, so both codecs need at least 2 bytes: H.264 a header
  // plus payload, H.265 at least its two-byte header.
  if (nalu->nalu_len <= 1 || nalu->nalu_len < header_len) {
    PR_ERR("nalu len error [%d]", static_cast<int>(nalu->nalu_len));
    return -1;
  }
  // An unknown kind is not an error: 0 with length 0 means nothing to send, and no counter moves.
  if (kind > ORVI_IPC_RTP_FU_LAST || kind < 0) {
    PR_ERR("param error[%d][%d]", static_cast<int>(offset), kind);
    *packet_len = 0;
    return 0;
  }
  ClientCounters& counters = g_clients[client];
  const uint8_t* nal = nalu->header;
  const uint32_t behind_header = nalu->nalu_len - header_len;
  uint32_t need;
  if (kind == ORVI_IPC_RTP_SINGLE) {
    need = ORVI_IPC_RTP_HEADER_LEN + nalu->nalu_len;
  } else {
    if (offset > behind_header) offset = behind_header;  // an end fragment with nothing left
    uint32_t payload = behind_header - offset;
    // Example, an H.264 NAL of 3000 bytes (2999 behind the header): first offset 0 takes 1250,
    // need 12 + 2 + 1250 = 1264; middle offset 1250 takes 1250; last offset 2500 takes 499, need
    // 513. The last fragment is uncapped, so a too-large rest fails the size check.
    if (kind != ORVI_IPC_RTP_FU_LAST && payload > ORVI_IPC_RTP_FRAGMENT_PAYLOAD) payload = ORVI_IPC_RTP_FRAGMENT_PAYLOAD;
    need = ORVI_IPC_RTP_HEADER_LEN + header_len + 1 + payload;
  }
  // The check precedes every counter change, so a refused packet uses no sequence number and keeps
  // the stored time stamp.
  if (need > packet_size) {
    PR_ERR("rtp packet too long [%u] > [%u]", need, packet_size);
    return -1;
  }
  // Middle and last fragments reuse this value, so every packet of one NAL unit carries the same
  // time stamp.
  if (kind == ORVI_IPC_RTP_SINGLE || kind == ORVI_IPC_RTP_FU_FIRST) counters.fragment_timestamp = timestamp;
  uint16_t& seq = h265 ? counters.h265_seq : counters.h264_seq;
  // Each codec has its own 16-bit counter, wrapping from 65535 to 0.
  ++seq;
  // The marker flags the packet that ends a NAL unit.
  const bool marker = kind == ORVI_IPC_RTP_SINGLE || kind == ORVI_IPC_RTP_FU_LAST;
  PutHeader(packet, marker, h265 ? kPayloadH265 : kPayloadH264, seq, counters.fragment_timestamp, kSsrcVideo);
  uint8_t* out = packet + ORVI_IPC_RTP_HEADER_LEN;
  if (kind == ORVI_IPC_RTP_SINGLE) {
    if (h265) {
      memcpy(out, nal, nalu->nalu_len);
    } else {
      // The forbidden bit always goes as 0.
      out[0] = static_cast<uint8_t>(nalu->nri | nalu->type);
      // The header byte was already written, so one byte fewer is copied.
      memcpy(out + 1, nal + 1, nalu->nalu_len - 1);
    }
    *packet_len = need;
    return 0;
  }
  // 0x80 is the FU header's start bit, 0x40 its end bit.
  const uint8_t edge = kind == ORVI_IPC_RTP_FU_FIRST ? 0x80 : kind == ORVI_IPC_RTP_FU_LAST ? 0x40 : 0;
  if (h265) {
    // RFC 7798 payload header: the forbidden bit and the layer id's top bit stay, type becomes 49
    // (FU), byte 1 is copied; the FU header carries the original 6-bit type.
    out[0] = static_cast<uint8_t>((nal[0] & 0x81) | (49 << 1));
    out[1] = nal[1];
    out[2] = static_cast<uint8_t>(edge | ((nal[0] >> 1) & 0x3F));
  } else {
    // RFC 6184 FU-A: the indicator is NRI with type 28, the FU header the edge bits and the
    // original type.
    out[0] = static_cast<uint8_t>(nalu->nri | 28);
    out[1] = static_cast<uint8_t>(edge | nalu->type);
  }
  const uint32_t fu_len = header_len + 1;
  // Fragments skip the original NAL header, which is rebuilt from the FU headers; offset counts
  // from just behind it.
  memcpy(out + fu_len, nal + header_len + offset, need - ORVI_IPC_RTP_HEADER_LEN - fu_len);
  *packet_len = need;
  return 0;
}

}  // namespace

int orvi_ipc_pack_pcm_rtp(const uint8_t* data, uint32_t len, uint32_t wire_codec, uint8_t* packet,
                          uint32_t* packet_len, uint64_t pts, uint32_t timestamp, uint32_t packet_size,
                          int client) {
  (void)pts;
  if (data == nullptr || packet == nullptr || packet_len == nullptr || !ValidClient(client)) {
    PR_ERR("input param error");
    return -2;
  }
  // Oversized data yields success with length 0, not an error, and does not advance the counter.
  if (len > ORVI_IPC_RTP_PCM_MAX) {
    *packet_len = 0;
    return 0;
  }
  if (ORVI_IPC_RTP_HEADER_LEN + len > packet_size) {
    PR_ERR("rtp packet too long [%u] > [%u]", ORVI_IPC_RTP_HEADER_LEN + len, packet_size);
    return -1;
  }
  const uint8_t payload_type = wire_codec == ORVI_IPC_WIRE_CODEC_G711U   ? kPayloadPcmu
                               : wire_codec == ORVI_IPC_WIRE_CODEC_G711A ? kPayloadPcma
                                                                         : kPayloadPcm;
  ClientCounters& counters = g_clients[client];
  // One counter serves every payload type this packer sends for the client.
  ++counters.g711_seq;
  PutHeader(packet, false, payload_type, counters.g711_seq, timestamp, kSsrcAudio);
  memcpy(packet + ORVI_IPC_RTP_HEADER_LEN, data, len);
  *packet_len = ORVI_IPC_RTP_HEADER_LEN + len;
  return 0;
}

int orvi_ipc_pack_aac_rtp(const uint8_t* data, uint32_t len, uint32_t* packet_len, uint8_t* packet,
                          uint32_t packet_size, int client) {
  PR_DEBUG("%p %p %d", data, packet, static_cast<int>(len));
  if (data == nullptr || packet == nullptr || packet_len == nullptr || !ValidClient(client)) {
    PR_ERR("input param error");
    return -2;
  }
  if (len > ORVI_IPC_RTP_AAC_MAX) {
    *packet_len = 0;
    return 0;
  }
  const uint32_t need = ORVI_IPC_RTP_HEADER_LEN + 4 + len;
  if (need > packet_size) {
    PR_ERR("rtp packet too long [%u] > [%u]", need, packet_size);
    return -1;
  }
  // One counter gives both fields: the sequence number steps by 2 and the
  // SSRC field by 4.
  ClientCounters& counters = g_clients[client];
  // Post-increment: the first packet gets sequence 0 and SSRC 0, the third sequence 4 and SSRC 8;
  // the sequence is truncated to 16 bits. Every AAC packet carries the marker, one whole frame
  // each.
  const uint32_t count = counters.aac++;
  PutHeader(packet, true, kPayloadAac, static_cast<uint16_t>(count * 2), 0, count * 4);
  // 16 bits cover one AU-header: a 13-bit AU-size and a 3-bit AU-index.
  Put16(packet + 12, 16);         // AU-headers-length in bits
  // Shifting by 3 puts len in the top 13 bits, index 0 below; len 300 gives 0x0960, and the 1416
  // limit keeps len within 13 bits.
  Put16(packet + 14, len << 3);   // AU-size (13 bits), AU-index 0
  memcpy(packet + 16, data, len);
  *packet_len = need;
  PR_DEBUG("rtp_len [%d] ", static_cast<int>(need));
  return 0;
}

int orvi_ipc_pack_h264_rtp_pack(const NaluInfo* nalu, uint32_t offset, int kind, uint8_t* packet,
                                uint32_t* packet_len, uint64_t pts, uint32_t timestamp, uint32_t packet_size,
                                int client) {
  (void)pts;
  return PackVideo(false, nalu, offset, kind, packet, packet_len, timestamp, packet_size, client);
}

int orvi_ipc_pack_h265_rtp_pack(const NaluInfo* nalu, uint32_t offset, int kind, uint8_t* packet,
                                uint32_t* packet_len, uint64_t pts, uint32_t timestamp, uint32_t packet_size,
                                int client) {
  (void)pts;
  return PackVideo(true, nalu, offset, kind, packet, packet_len, timestamp, packet_size, client);
}

// Zeroes all counters and stored time stamps, so each client's next sequence numbers start over.
void orvi_ipc_rtp_pack_reset(void) { memset(g_clients, 0, sizeof(g_clients)); }
