// RTP and RTCP wire helpers: fields read with explicit byte order, every
// length (CSRC list, extension header, RTCP payload, NACK entries) checked
// before the bytes behind it are read.
#include "rtc/orvi_p2p_rtp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/orvi_p2p_bytes.h"
#include "util/orvi_p2p_log.h"
#include "util/orvi_p2p_random.h"

// Clears the whole struct first, so peer_ssrc and received start at zero; header becomes a 12-byte
// template that encode_rtp later rewrites in place.
int orvi_p2p_rtp_session_init(orvi_p2p_rtp_session* ses, int default_pt, uint32_t ssrc) {
  memset(ses, 0, sizeof(*ses));
  if (ssrc == 0 || ssrc == 0xFFFFFFFFu) {
    // Redraws until the value is neither 0 nor 0xFFFFFFFF, so the SSRC stored at header offset 8
    // is never one of those two values.
    do {
      ssrc = orvi_p2p_random_u32();
    } while (ssrc == 0 || ssrc == 0xFFFFFFFFu);
  }
  // Masking to 7 bits keeps the payload type out of the marker bit of byte 1; for example,
  // default_pt 224 (0xE0) is stored as 96.
  ses->default_pt = static_cast<uint32_t>(default_pt) & 0x7F;
  ses->seq = orvi_p2p_random_u32() & 0x7FFF;
  // 0x80 sets version 2 with no padding, no extension and a CSRC count of 0, which is why every
  // header built here is exactly 12 bytes long.
  ses->header[0] = 0x80;
  ses->header[1] = static_cast<uint8_t>(ses->default_pt);
  orvi_p2p_put16(ses->header + 2, static_cast<uint16_t>(ses->seq));
  // The timestamp starts at 0 and changes only by the ts_increment values added in encode_rtp or
  // by hdr_set_timestamp.
  orvi_p2p_put32(ses->header + 4, 0);
  orvi_p2p_put32(ses->header + 8, ssrc);
  P2P_LOGI("orvi_p2p_rtp_session_init: ses=%p, default_pt=%d, ssrc=0x%x\n", static_cast<void*>(ses), default_pt,
           ssrc);
  return 0;
}

uint32_t orvi_p2p_rtp_session_ssrc(const orvi_p2p_rtp_session* ses) { return orvi_p2p_get32(ses->header + 8); }

int orvi_p2p_rtp_encode_rtp(orvi_p2p_rtp_session* ses, int pt, int marker, int payload_len, uint32_t ts_increment,
                            const uint8_t** hdr, int* hdr_len) {
  // The timestamp advances even when payload_len is 0. A caller can therefore account for skipped
  // media time without sending anything, while the sequence number advances only for real packets.
  orvi_p2p_put32(ses->header + 4, orvi_p2p_get32(ses->header + 4) + ts_increment);
  if (payload_len == 0) {
    if (hdr_len != nullptr) *hdr_len = 0;
    return 0;
  }
  // A negative pt picks the session default; any other value is masked to 7 bits, so 130 becomes
  // 2.
  uint8_t type = static_cast<uint8_t>(pt < 0 ? ses->default_pt : (static_cast<unsigned>(pt) & 0x7F));
  ses->header[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | type);
  // The sequence number wraps at 16 bits: 0xFFFF + 1 gives 0.
  ses->seq = (ses->seq + 1) & 0xFFFF;
  orvi_p2p_put16(ses->header + 2, static_cast<uint16_t>(ses->seq));
  // The returned pointer aims at the session's own template, whose bytes change on the next
  // encode_rtp call, so they must be sent or copied before then.
  if (hdr != nullptr) *hdr = ses->header;
  if (hdr_len != nullptr) *hdr_len = 12;
  return 0;
}

int orvi_p2p_rtp_hdr_set_timestamp(uint8_t* hdr, uint32_t ts) {
  if (hdr == nullptr) return -1;
  orvi_p2p_put32(hdr + 4, ts);
  return 0;
}

uint32_t orvi_p2p_rtp_hdr_get_timestamp(const uint8_t* hdr) { return hdr == nullptr ? 0 : orvi_p2p_get32(hdr + 4); }

uint32_t orvi_p2p_rtp_hdr_get_seq(const uint8_t* hdr) { return hdr == nullptr ? 0xFFFF : orvi_p2p_get16(hdr + 2); }

int orvi_p2p_rtp_decode_rtp(const uint8_t* pkt, size_t len, orvi_p2p_rtp_hdr* hdr, const uint8_t** ext,
                            unsigned* ext_words, const uint8_t** payload, size_t* payload_len) {
  // A null packet, or one shorter than the 12-byte fixed header, is rejected before any field is
  // read.
  if (pkt == nullptr || len < 12) return ORVI_P2P_RTP_EINLEN;
  orvi_p2p_rtp_hdr h;
  h.version = pkt[0] >> 6;
  h.padding = (pkt[0] >> 5) & 1;
  h.extension = (pkt[0] >> 4) & 1;
  h.csrc_count = pkt[0] & 0x0F;
  h.marker = pkt[1] >> 7;
  h.pt = pkt[1] & 0x7F;
  h.seq = orvi_p2p_get16(pkt + 2);
  h.ts = orvi_p2p_get32(pkt + 4);
  h.ssrc = orvi_p2p_get32(pkt + 8);
  // The outputs are written only at the end, so on any error return the caller's variables are
  // left untouched.
  if (h.version != 2) return ORVI_P2P_RTP_EINVERSION;
  // Worked example: a csrc_count of 2 gives offset 20. An extension header there with a length of
  // 3 then moves offset to 20 + 4 + 12 = 36.
  size_t offset = 12 + 4u * h.csrc_count;
  if (offset > len) return ORVI_P2P_RTP_EINLEN;
  const uint8_t* ext_start = nullptr;
  unsigned words = 0;
  if (h.extension) {
    // The extension header itself must be there before its length is read.
    if (offset + 4 > len) return ORVI_P2P_RTP_EINLEN;
    // The extension length is the second 16-bit word of the extension header. It counts the 32-bit
    // words that follow that 4-byte header.
    words = orvi_p2p_get16(pkt + offset + 2);
    ext_start = pkt + offset + 4;
    offset += 4 + 4u * words;
    if (offset > len) return ORVI_P2P_RTP_EINLEN;
  }
  size_t body = len - offset;
  if (h.padding && body > 0) {
    // The last byte is the padding count. A count larger than the body is ignored rather than
    // rejected, so the body length is left unchanged.
    uint8_t pad = pkt[len - 1];
    if (pad <= body) body -= pad;
  }
  if (hdr != nullptr) *hdr = h;
  if (ext != nullptr) *ext = ext_start;
  if (ext_words != nullptr) *ext_words = words;
  // payload points just past the headers even when the body is empty or holds only padding.
  if (payload != nullptr) *payload = pkt + offset;
  if (payload_len != nullptr) *payload_len = body;
  return 0;
}

void orvi_p2p_rtp_dump_rtp_hdr(const orvi_p2p_rtp_hdr* hdr) {
  char text[128];
  snprintf(text, sizeof(text), "%u %u %u %u %u %u %u %u %u", hdr->version, hdr->padding, hdr->extension,
           hdr->csrc_count, hdr->marker, hdr->pt, hdr->seq, hdr->ts, hdr->ssrc);
  P2P_LOGD("rtp: %s\n", text);
}

int orvi_p2p_rtcp_is_rtcp(const uint8_t* pkt, size_t len) {
  if (pkt == nullptr || len < 4 || (pkt[0] >> 6) != 2) return 0;
  // Only the version bits and the second byte decide the result. Any second-byte value outside the
  // listed set, such as an RTP payload type below 128, returns 0.
  switch (pkt[1]) {
    case 192: case 195: case 200: case 201: case 202: case 203: case 204: case 205: case 206: case 207:
      return 1;
    default:
      return 0;
  }
}

int orvi_p2p_rtcp_parse_hdr(const uint8_t* data, size_t len, orvi_p2p_rtcp_hdr* hdr, const uint8_t** payload,
                            size_t* payload_len, uint8_t* padding) {
  if (data == nullptr || len < 4) {
    P2P_LOGE("Too little data for RTCP\n");
    return -1;
  }
  orvi_p2p_rtcp_hdr h;
  h.version = data[0] >> 6;
  h.padding = (data[0] >> 5) & 1;
  // RTCP uses 5 bits for the count, while the RTP header uses 4 bits for its CSRC count.
  h.count = data[0] & 0x1F;
  h.pt = data[1];
  h.length = orvi_p2p_get16(data + 2);
  if (h.version != 2) {
    P2P_LOGE("Invalid RTCP header: Version must be %d\n", 2);
    return -1;
  }
  // Worked example: a length field of 6 means a 24-byte body and a 28-byte packet.
  size_t body = 4u * h.length;
  if (len < 4 + body) {
    P2P_LOGE("Buffer too small (%d bytes) to fit an rtcp packet with a header and payload %u bytes.\n",
             static_cast<int>(len), static_cast<unsigned>(body));
    return -1;
  }
  uint8_t pad = 0;
  if (h.padding) {
    if (body == 0) {
      P2P_LOGE("Invalid RTCP header: Padding bit set but 0 payload size specified.\n");
      return -1;
    }
    // The padding count sits in the last byte of the body. A count of 0, or one larger than the
    // body, makes the packet invalid.
    pad = data[4 + body - 1];
    if (pad == 0 || pad > body) {
      P2P_LOGE("Invalid RTCP header: padding bytes (%u), while packet payload size is %u bytes.\n", pad,
               static_cast<unsigned>(body));
      return -1;
    }
  }
  if (hdr != nullptr) *hdr = h;
  if (payload != nullptr) *payload = data + 4;
  if (payload_len != nullptr) *payload_len = body - pad;
  if (padding != nullptr) *padding = pad;
  // The padding is counted in the returned size, so a compound-packet walker lands exactly on the
  // next header.
  return static_cast<int>(4 + body);
}

int orvi_p2p_rtcp_parse_nack(const uint8_t* payload, size_t len, uint32_t* sender_ssrc, uint32_t* media_ssrc,
                             uint16_t** lost) {
  // 12 bytes are the two SSRCs plus one 4-byte PID/BLP entry, so entries is at least 1 once this
  // check passes.
  if (payload == nullptr || len < 12) {
    P2P_LOGE("Payload length %u is too small for a Nack.\n", static_cast<unsigned>(len));
    return -1;
  }
  if (sender_ssrc != nullptr) *sender_ssrc = orvi_p2p_get32(payload);
  if (media_ssrc != nullptr) *media_ssrc = orvi_p2p_get32(payload + 4);
  // Whole entries only: a trailing partial entry is ignored.
  size_t entries = (len - 8) / 4;
  // Each entry can name at most 17 sequence numbers (its PID plus 16 mask bits), so entries * 17
  // slots hold the list even when nothing repeats.
  auto* list = static_cast<uint16_t*>(malloc(entries * 17 * sizeof(uint16_t)));
  if (list == nullptr) return -1;
  int count = 0;
  // add skips a number that is already listed. Sequence numbers named by several entries therefore
  // appear once, in the order they were first seen.
  auto add = [&](uint16_t seq) {
    for (int i = 0; i < count; ++i)
      if (list[i] == seq) return;
    list[count++] = seq;
    P2P_LOGD("lost packet seq=%u\n", seq);
  };
  for (size_t e = 0; e < entries; ++e) {
    const uint8_t* p = payload + 8 + 4 * e;
    uint16_t pid = orvi_p2p_get16(p);
    uint16_t blp = orvi_p2p_get16(p + 2);
    add(pid);
    for (int i = 0; i < 16; ++i)
      if (blp & (1u << i)) add(static_cast<uint16_t>(pid + i + 1));
  }
  // When lost is null, the list is freed here and only the count is returned.
  if (lost != nullptr) *lost = list;
  else free(list);
  return count;
}
