// Reads the 802.11 frames the provisioning service listens to.
#include "orvi_iot_sdk/wifi/wf_frame.h"

#include <cstring>

#include "orvi_base/log/uni_log.h"

namespace {

// An 802.11 header: frame control (2), duration (2), three 6-byte addresses at offsets 4, 10 and
// 16, and sequence control at 22, so 2 + 2 + 18 + 2 = 24.
const unsigned kHeaderLen = 24;    // frame control .. sequence control
const unsigned kBeaconFixed = 12;  // time stamp, interval, capabilities

// Elements start at 24 + 12 = 36. Each is an id byte, a length byte n and n payload bytes, so the
// next begins 2 + n further on.
int Beacon(const uint8_t* f, uint16_t len, WfFrameInfo* out) {
  unsigned at = kHeaderLen + kBeaconFixed;
  // The first three elements must be SSID (0), rates (1) and channel (3),
  // each walked only within the frame.
  static const uint8_t kIds[3] = {0, 1, 3};
  static const char* const kWhat[3] = {"ssid", "rate", "channel"};
  for (int i = 0; i < 3; ++i) {
    // Both checks come before the bytes they cover are read: this one for the element's two-byte
    // head, the one below for its payload.
    if (at + 2 > len) return WF_FRAME_IGNORE;
    uint8_t id = f[at];
    uint8_t n = f[at + 1];
    if (at + 2u + n > len) return WF_FRAME_IGNORE;
    if (id != kIds[i]) {
      PR_TRACE("beacon %s id error:%d", kWhat[i], id);
      return WF_FRAME_IGNORE;
    }
    if (i == 2) {
      // The channel is the first payload byte of the third element; with n = 0 there is none to
      // read.
      if (n < 1) return WF_FRAME_IGNORE;
      out->channel = f[at + 2];
    }
    at += 2u + n;
  }
  out->kind = WF_FRAME_BEACON;
  // The BSSID is address 3 at offset 16 and points into the caller's buffer, so it lasts only as
  // long as that buffer does.
  out->bssid = f + 16;
  return WF_FRAME_BEACON;
}

int MimoReport(const uint8_t* f, uint16_t len, WfFrameInfo* out) {
  if (len < WF_MIMO_REPORT_LEN) {
    PR_TRACE("mimo report too short:%d", len);
    return WF_FRAME_IGNORE;
  }
  uint8_t type = f[1];
  uint8_t channel = f[5];
  if (type >= WF_MIMO_TYPES || channel < 1 || channel > 14) {
    PR_TRACE("mimo report type:%d chan:%d out of range", type, channel);
    return WF_FRAME_IGNORE;
  }
  out->kind = WF_FRAME_MIMO;
  out->mimo_type = type;
  out->rssi = static_cast<int8_t>(f[2]);
  // Little-endian: bytes 0x40, 0x01 give 0x0140 = 320.
  out->len = static_cast<uint16_t>(f[3] | f[4] << 8);
  out->channel = channel;
  return WF_FRAME_MIMO;
}

}  // namespace

int wf_frame_classify(const uint8_t* f, uint16_t len, WfFrameInfo* out) {
  // Zeroed first, so an ignored frame still carries its length and null pointers.
  memset(out, 0, sizeof(*out));
  out->len = len;
  if (f == nullptr || len < 1) return WF_FRAME_IGNORE;
  // Tested before the 24-byte minimum, because a report needs only six bytes.
  if (f[0] == 0xFF) return MimoReport(f, len, out);
  if (len < kHeaderLen) return WF_FRAME_IGNORE;
  // 0x80 is a beacon's first frame-control byte (management type, subtype 8).
  if (f[0] == 0x80) return Beacon(f, len, out);
  // Bits 2..3 hold the frame type, and 0b10 is data.
  if ((f[0] & 0x0C) != 0x08) return WF_FRAME_IGNORE;  // not a data frame
  // ToDS and FromDS; a frame with both or neither set is ignored below.
  uint8_t ds = f[1] & 0x03;
  const uint8_t* a1 = f + 4;
  const uint8_t* a2 = f + 10;
  const uint8_t* a3 = f + 16;
  if (ds == 0x01) {  // to the access point
    out->dst = a3;
    out->bssid = a1;
    out->src = a2;
    out->dir = 0;
  } else if (ds == 0x02) {  // from the access point
    out->dst = a1;
    out->bssid = a2;
    out->src = a3;
    out->dir = 1;
  } else {
    return WF_FRAME_IGNORE;
  }
  // The low four bits are the fragment number: bytes 0x35, 0x12 give 0x1235 >> 4 = 0x123 = 291.
  out->seq = static_cast<uint16_t>((f[22] | f[23] << 8) >> 4);
  static const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // 01:00:5E is the IPv4 multicast MAC prefix; only these three bytes are compared.
  if (out->dst[0] == 0x01 && out->dst[1] == 0x00 && out->dst[2] == 0x5E) {
    out->kind = WF_FRAME_MULTICAST;
  } else if (memcmp(out->dst, kBroadcast, 6) == 0) {
    out->kind = WF_FRAME_BROADCAST;
  } else {
    out->kind = WF_FRAME_IGNORE;
  }
  return out->kind;
}
