// The Mimedia video codecs "H264" and "H265": the encoder only packetizes the
// device encoder's packets into RTP payloads (RFC 6184 or RFC 7798), the
// decoder drops what the peer sends. The H.264 records write the
// profile-level-id of the stack's configuration into the SDP.
#include <stdio.h>
#include <string.h>

#include "MimediaPrivate.h"

struct videnc_state {
  unsigned bitrate;
  unsigned pktsize;
  double fps;
  int kind;  // 1 H.264, 2 H.265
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

// The frame's first plane holds one encoded packet, its width field the length.
int Encode(videnc_state* ves, bool update, const struct vidframe* frame, uint64_t timestamp) {
  (void)update;
  if (frame == nullptr) return EINVAL;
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
