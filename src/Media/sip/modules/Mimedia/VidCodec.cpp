// The Mimedia video codecs "H264" and "H265": the encoder only packetizes the
// device encoder's packets into RTP payloads (RFC 6184 or RFC 7798), the
// decoder drops what the peer sends. The H.264 records write the
// profile-level-id of the stack's configuration into the SDP.
//
// A call's video starts at a key frame of its codec, which it asks the
// encoder for, so that the peer's decoder never begins on a picture that
// refers to others it has not seen. A call keeps the codec it negotiated
// while the camera's codec can change under it: the encoder takes only
// packets of the call's codec. After a packet of another codec the call's
// video pauses, and it resumes, as it started, at a key frame of its own
// codec.
#include <stdio.h>
#include <string.h>

#include "Common/DebugLog.h"
#include "MimediaPrivate.h"
#include "RTSPServer/KeyFrameRequest.h"

struct videnc_state {
  unsigned bitrate;
  unsigned pktsize;
  double fps;
  int kind;          // 1 H.264, 2 H.265
  bool waiting_key;  // nothing goes out before a key frame of kind
  bool paused;       // a packet of another codec came
  videnc_packet_h* pkth;
  void* arg;
  uint8_t buffer[1024];
};

struct viddec_state {
  uint8_t buffer[1024];
  unsigned keyframes;
  unsigned lost_fragments;
};

namespace {
constexpr int kH264 = 1;
constexpr int kH265 = 2;
// The encoder channel of the stream the calls get (the 1080p one).
constexpr int kCallEncoder = 0;
constexpr uint8_t kDefaultProfileLevel[3] = {0x42, 0xe0, 0x1f};

int EncoderUpdate(videnc_state** vesp, const struct vidcodec* vc, struct videnc_param* prm, const char* fmtp,
                  videnc_packet_h* pkth, void* arg) {
  (void)fmtp;
  if (vesp == nullptr || vc == nullptr || prm == nullptr || pkth == nullptr) return EINVAL;
  if (*vesp != nullptr) return 0;
  videnc_state* st = static_cast<videnc_state*>(mem_zalloc(sizeof(videnc_state), nullptr));
  if (st == nullptr) return ENOMEM;
  st->bitrate = prm->bitrate;
  st->pktsize = prm->pktsize;
  st->fps = prm->fps;
  st->kind = strstr(vc->name, "H265") != nullptr ? kH265 : kH264;
  st->pkth = pkth;
  st->arg = arg;
  st->waiting_key = true;
  KeyFrameRequestAsk(kCallEncoder);
  printf("avcodec: video encoder %s: %.2f fps, %d bit/s, pktsize=%u\n", vc->name, st->fps,
         static_cast<int>(st->bitrate), st->pktsize);
  *vesp = st;
  return 0;
}

int Packetize(videnc_state* ves, const uint8_t* buf, size_t size, uint64_t timestamp) {
  if (ves == nullptr || buf == nullptr) return EINVAL;
  uint64_t rtp_ts = video_calc_rtp_timestamp(timestamp);
  switch (ves->kind) {
    case kH264:
      return h264_packetize(rtp_ts, buf, size, ves->pktsize, ves->pkth, ves->arg);
    case kH265:
      return h265_packetize(rtp_ts, buf, size, ves->pktsize, ves->pkth, ves->arg);
    default:
      return EPROTO;
  }
}

const char* KindName(int kind) { return kind == kH264 ? "H.264" : kind == kH265 ? "H.265" : "unlabelled"; }

// The encoder kind of a frame's packet, 0 for a frame that names no codec.
int KindOfFrame(const struct vidframe& frame) {
  switch (frame.fmt) {
    case VID_FMT_H264:
      return kH264;
    case VID_FMT_H265:
      return kH265;
    default:
      return 0;
  }
}

// Whether one NAL unit starts a picture that decodes on its own: the first
// parameter set, which the device encoder sends right before its IDR picture,
// or the IDR picture itself.
bool IsKeyUnit(int kind, const uint8_t* unit, size_t size) {
  if (size == 0) return false;
  if (kind == kH264) {
    int type = unit[0] & 0x1F;
    return type == 7 || type == 5;  // SPS, IDR
  }
  int type = (unit[0] >> 1) & 0x3F;
  return type == 32 || type == 33 || type == 19 || type == 20;  // VPS, SPS, IDR
}

struct KeyScan {
  int kind;
  bool key;
};

void ScanUnit(const uint8_t* unit, size_t size, bool last, void* arg) {
  (void)last;
  KeyScan* scan = static_cast<KeyScan*>(arg);
  scan->key = scan->key || IsKeyUnit(scan->kind, unit, size);
}

bool IsKeyPacket(int kind, const uint8_t* data, size_t size) {
  KeyScan scan = {kind, false};
  annexb_split(data, size, ScanUnit, &scan);
  return scan.key;
}

// Whether a packet may go into the call, starting, pausing or resuming its
// video.
bool PassesCodecGate(videnc_state* ves, int kind, bool key) {
  if (kind != ves->kind) {
    if (!ves->paused) {
      LOG_WARN("SIP video paused: the camera's packets are %s, the call's codec is %s", KindName(kind),
               KindName(ves->kind));
      ves->paused = true;
      ves->waiting_key = true;
    }
    return false;
  }
  if (!ves->waiting_key) return true;
  if (!key) return false;
  if (ves->paused) {
    LOG_INFO("SIP video resumes at an %s key frame", KindName(kind));
  } else {
    LOG_INFO("SIP video starts at an %s key frame", KindName(kind));
  }
  ves->paused = false;
  ves->waiting_key = false;
  return true;
}

// The frame's first plane holds one encoded packet, its width field the
// length and its format the packet's codec. A packet held back is no error.
int Encode(videnc_state* ves, bool update, const struct vidframe* frame, uint64_t timestamp) {
  (void)update;
  if (ves == nullptr || frame == nullptr) return EINVAL;
  const int kind = KindOfFrame(*frame);
  const bool key = kind == ves->kind && IsKeyPacket(kind, frame->data[0], frame->size.w);
  // A request merged with another call's (or a client's) goes out once its
  // second is over, unless this key frame answered it.
  KeyFrameRequestOnUnit(kCallEncoder, key ? 1 : 0);
  if (!PassesCodecGate(ves, kind, key)) return 0;
  return Packetize(ves, frame->data[0], frame->size.w, timestamp);
}

void DecoderDestructor(void* data) {
  viddec_state* st = static_cast<viddec_state*>(data);
  printf("avcodec: decoder stats (keyframes:%u, lost_fragments:%u)\n", st->keyframes, st->lost_fragments);
}

int DecoderUpdate(viddec_state** vdsp, const struct vidcodec* vc, const char* fmtp) {
  if (vdsp == nullptr || vc == nullptr) return EINVAL;
  if (*vdsp != nullptr) return 0;
  viddec_state* st = static_cast<viddec_state*>(mem_zalloc(sizeof(viddec_state), DecoderDestructor));
  if (st == nullptr) return ENOMEM;
  printf("avcodec: video decoder %s (%s)\n", vc->name, fmtp != nullptr ? fmtp : "");
  *vdsp = st;
  return 0;
}

// The door station shows no received video: every packet is dropped.
int Decode(viddec_state* vds, struct vidframe* frame, bool* intra, bool marker, uint16_t seq, struct mbuf* mb) {
  (void)vds;
  (void)frame;
  (void)marker;
  (void)seq;
  (void)mb;
  if (intra != nullptr) *intra = false;
  return 0;
}

bool IsHexText(const char* text, size_t length) {
  if (strlen(text) != length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f') ||
          (text[i] >= 'A' && text[i] <= 'F'))) {
      return false;
    }
  }
  return true;
}

int H264FmtpEncode(struct mbuf* mb, const struct sdp_format* fmt, bool offer, void* arg) {
  (void)offer;
  const struct vidcodec* vc = static_cast<const struct vidcodec*>(arg);
  uint8_t profile[3] = {kDefaultProfileLevel[0], kDefaultProfileLevel[1], kDefaultProfileLevel[2]};
  char value[257] = "";
  if (sipua_conf_get_str("avcodec_profile_level_id", value, sizeof(value)) == 0) {
    if (IsHexText(value, 6)) {
      str_hex(profile, sizeof(profile), value);
    } else {
      struct pl text;
      pl_set_str(&text, value);
      sipua_printf("avcodec: invalid profile_level_id (%r) using default\n", &text);
    }
  }
  return mbuf_printf(mb, "a=fmtp:%s %s;profile-level-id=%02x%02x%02x\r\n", fmt->id, vc->variant, profile[0], profile[1],
                     profile[2]);
}

uint32_t PacketizationMode(const char* fmtp) {
  struct pl text, mode;
  pl_set_str(&text, fmtp != nullptr ? fmtp : "");
  return fmt_param_get(&text, "packetization-mode", &mode) ? pl_u32(&mode) : 0;
}

bool H264FmtpCompare(const char* lfmtp, const char* rfmtp, void* arg) {
  (void)lfmtp;
  const struct vidcodec* vc = static_cast<const struct vidcodec*>(arg);
  return PacketizationMode(vc->variant) == PacketizationMode(rfmtp);
}

const struct vidcodec kH265Codec = {"H265",        nullptr, "profile-id=1", EncoderUpdate, Encode,
                                    DecoderUpdate, Decode,  nullptr,        nullptr,       Packetize};
const struct vidcodec kH264Mode0 = {
    "H264", "packetization-mode=0", nullptr,         EncoderUpdate, Encode, DecoderUpdate,
    Decode, H264FmtpEncode,         H264FmtpCompare, Packetize};
const struct vidcodec kH264Mode1 = {
    "H264", "packetization-mode=1", nullptr,         EncoderUpdate, Encode, DecoderUpdate,
    Decode, H264FmtpEncode,         H264FmtpCompare, Packetize};
}  // namespace

void MimediaCodecsRegister(bool h265) {
  vidcodec_unregister(&kH265Codec);
  vidcodec_unregister(&kH264Mode0);
  vidcodec_unregister(&kH264Mode1);
  if (h265) {
    vidcodec_register(&kH265Codec);
  } else {
    vidcodec_register(&kH264Mode0);
    vidcodec_register(&kH264Mode1);
  }
}
