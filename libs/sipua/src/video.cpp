// The video stream of a call: the "video" media line with one format per
// registered codec, frames of the configured source through the codec's
// encoder into RTP, and received RTP through its decoder to the display.
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <new>

#include "internal.h"

namespace {
// RTP payload types from 96 upward are dynamic; codecs get consecutive numbers starting here.
constexpr int kFirstDynamicPt = 96;
}  // namespace

// One per call when video codecs exist. The started and rtcp_started flags make device opening and
// RTCP start happen once, while codec and address may change on each video_start.
struct video {
  struct call* call;
  struct sdp_media* sdp;
  struct rtp_sock* rtp;
  bool started;
  bool rtcp_started;
  struct media_nat_path nat;
  // Set from RTCP and taken by the next encoded frame to force a key frame.
  std::atomic<bool> key_request;

  // Transmit side: used by the source's thread under tx_lock.
  pthread_mutex_t tx_lock;
  const struct vidcodec* vc;
  struct videnc_state* enc;
  int tx_pt;
  struct sa raddr;
  // Random base added to every encoder timestamp.
  uint32_t ts_offset;
  struct vidsrc_st* src;

  struct viddec_state* dec;
  struct vidisp_st* disp;
  // Name of the current codec, cut to 15 characters.
  char codec_name[16];
};

namespace {
void VideoDestructor(void* data) {
  struct video* v = static_cast<struct video*>(data);
  mem_deref(v->src);
  mem_deref(v->disp);
  mem_deref(v->enc);
  mem_deref(v->dec);
  mem_deref(v->rtp);
  pthread_mutex_destroy(&v->tx_lock);
  // mem_zalloc runs no constructors, so video_alloc builds the atomic with placement new and it is
  // destroyed here by hand.
  v->key_request.~atomic();
}

int FmtpEncode(struct mbuf* mb, const struct sdp_format* fmt, bool offer, void* data) {
  const struct vidcodec* vc = static_cast<const struct vidcodec*>(data);
  // Codecs without their own fmtp encoder add no parameters.
  return vc->fmtp_ench != nullptr ? vc->fmtp_ench(mb, fmt, offer, data) : 0;
}

bool FmtpCompare(const char* params1, const char* params2, void* data) {
  const struct vidcodec* vc = static_cast<const struct vidcodec*>(data);
  // Without a comparator, any parameters are accepted.
  return vc->fmtp_cmph == nullptr || vc->fmtp_cmph(params1, params2, data);
}

// One RTP payload from the encoder, on the source's thread under tx_lock.
int SendPayload(bool marker, uint64_t rtp_ts, const uint8_t* hdr, size_t hdr_len, const uint8_t* pld, size_t pld_len,
                void* arg) {
  struct video* v = static_cast<struct video*>(arg);
  // kRtpPresz bytes of headroom stay in front of the data for the RTP header. Writing starts after
  // the headroom, and pos returns there before sending.
  struct mbuf* mb = mbuf_alloc(kRtpPresz + hdr_len + pld_len);
  if (mb == nullptr) return ENOMEM;
  mb->pos = mb->end = kRtpPresz;
  int err = 0;
  if (hdr_len > 0) err = mbuf_write_mem(mb, hdr, hdr_len);
  if (err == 0 && pld_len > 0) err = mbuf_write_mem(mb, pld, pld_len);
  if (err == 0) {
    mb->pos = kRtpPresz;
    // The 64-bit encoder timestamp is cut to 32 bits and offset, wrapping as RTP timestamps do.
    err = rtp_send(v->rtp, &v->raddr, false, marker, static_cast<uint8_t>(v->tx_pt),
                   v->ts_offset + static_cast<uint32_t>(rtp_ts), mb);
  }
  mem_deref(mb);
  return err;
}

void SourceFrame(struct vidframe* frame, uint64_t timestamp, void* arg) {
  struct video* v = static_cast<struct video*>(arg);
  pthread_mutex_lock(&v->tx_lock);
  // Frames are dropped until an encoder exists and the peer address is known. exchange clears the
  // key frame request, so one request yields one forced frame.
  if (v->enc != nullptr && v->vc->ench != nullptr && sa_isset(&v->raddr, SA_ALL)) {
    v->vc->ench(v->enc, v->key_request.exchange(false), frame, timestamp);
  }
  pthread_mutex_unlock(&v->tx_lock);
}

void SourceError(int err, void* arg) {
  (void)arg;
  core_print("video: source error (%m)\n", err);
}

void RtpReceive(const struct sa* src, const struct rtp_header* hdr, struct mbuf* mb, void* arg) {
  (void)src;
  struct video* v = static_cast<struct video*>(arg);
  if (v->dec == nullptr || v->vc == nullptr || v->vc->dech == nullptr) return;
  struct vidframe frame = {};
  bool intra = false;
  // Output the decoder did not complete, with no plane data, is not displayed.
  if (v->vc->dech(v->dec, &frame, &intra, hdr->m, hdr->seq, mb) != 0 || frame.data[0] == nullptr) return;
  // The display module is looked up by its configured name for every frame.
  const struct vidisp* vd = vidisp_find(sipua_config()->video_display[0]);
  if (v->disp != nullptr && vd != nullptr && vd->disph != nullptr) {
    // tmr_jiffies counts milliseconds; times 1000 gives the microsecond timestamp.
    vd->disph(v->disp, call_peeruri(v->call), &frame, tmr_jiffies() * 1000);
  }
}

void RtcpReceive(const struct sa* src, struct rtcp_msg* msg, void* arg) {
  (void)src;
  struct video* v = static_cast<struct video*>(arg);
  // Both a full intra request and a picture loss indication ask for a key frame.
  if (msg->hdr.pt == RTCP_FIR || (msg->hdr.pt == RTCP_PSFB && msg->hdr.count == RTCP_PSFB_PLI)) {
    v->key_request = true;
  }
}

// The registered codec of the peer's first format that we also offer.
const struct vidcodec* ChooseCodec(const struct video* v, const struct sdp_format** chosen) {
  // The peer's format order decides. The first remote format marked supported wins, paired with
  // the first registered codec of that name whose comparator accepts the peer's parameters against
  // null local ones.
  for (struct le* le = list_head(sdp_media_format_lst(v->sdp, false)); le != nullptr; le = le->next) {
    const struct sdp_format* fmt = static_cast<const struct sdp_format*>(le->data);
    if (!fmt->sup) continue;
    for (struct le* cle = list_head(vidcodec_list()); cle != nullptr; cle = cle->next) {
      const struct vidcodec* vc = static_cast<const struct vidcodec*>(cle->data);
      if (str_casecmp(vc->name, fmt->name) != 0) continue;
      if (vc->fmtp_cmph != nullptr && !vc->fmtp_cmph(nullptr, fmt->params, const_cast<struct vidcodec*>(vc))) continue;
      *chosen = fmt;
      return vc;
    }
  }
  return nullptr;
}

void OpenDevices(struct video* v) {
  const struct sipua_config* config = sipua_config();
  const struct vidsrc* vs = vidsrc_find(config->video_source[0]);
  // The source gets the configured frame rate and size and delivers YUV420P frames to SourceFrame
  // on its own thread.
  struct vidsrc_prm prm = {static_cast<double>(config->video_fps), VID_FMT_YUV420P};
  struct vidsz size = {config->video_width, config->video_height};
  int err = vs != nullptr
                ? vs->alloch(&v->src, vs, &prm, &size, nullptr, config->video_source[1], SourceFrame, SourceError, v)
                : ENOENT;
  // A missing source or display only prints, and the call continues without sending or without
  // showing video.
  if (err != 0) core_print("video: no video source \"%s\" (%m): sending nothing\n", config->video_source[0], err);
  const struct vidisp* vd = vidisp_find(config->video_display[0]);
  err = vd != nullptr ? vd->alloch(&v->disp, vd, config->video_display[1], v) : ENOENT;
  if (err != 0) core_print("video: no video display \"%s\" (%m)\n", config->video_display[0], err);
}
}  // namespace

int video_alloc(struct video** vp, struct call* call, struct sdp_session* sdp, const struct sa* laddr) {
  *vp = nullptr;
  // Without any video codec there is no video stream: *vp stays null and 0 is returned.
  if (list_isempty(vidcodec_list())) return 0;
  struct video* v = static_cast<struct video*>(mem_zalloc(sizeof(*v), VideoDestructor));
  if (v == nullptr) return ENOMEM;
  new (&v->key_request) std::atomic<bool>(false);
  pthread_mutex_init(&v->tx_lock, nullptr);
  v->call = call;
  sa_init(&v->raddr, AF_UNSPEC);
  v->ts_offset = rand_u32();
  int err = rtp_open(&v->rtp, laddr, RtpReceive, RtcpReceive, v);
  if (err == 0) err = sdp_media_add(&v->sdp, sdp, sdp_media_video, sa_port(rtp_local(v->rtp)), sdp_proto_rtpavp);
  int pt = kFirstDynamicPt;
  // Each codec, in registration order, gets the next payload type. With two codecs they are
  // offered as 96 and 97, each at the 90 kHz clock with one channel.
  for (struct le* le = list_head(vidcodec_list()); err == 0 && le != nullptr; le = le->next) {
    struct vidcodec* vc = static_cast<struct vidcodec*>(le->data);
    char id[16];
    snprintf(id, sizeof(id), "%d", pt++);
    err = sdp_format_add(nullptr, v->sdp, false, id, vc->name, 90000, 1, FmtpEncode, FmtpCompare, vc, false, "%s",
                         vc->fmtp != nullptr ? vc->fmtp : "");
  }
  // On any failure, the destructor releases whatever was already opened.
  if (err != 0) {
    mem_deref(v);
    return err;
  }
  *vp = v;
  return 0;
}

int video_start(struct video* v) {
  // With no video object, or with a peer port of 0 (the line was declined or disabled), nothing
  // starts and 0 is returned.
  if (v == nullptr || sdp_media_rport(v->sdp) == 0) return 0;
  const struct sdp_format* fmt = nullptr;
  const struct vidcodec* vc = ChooseCodec(v, &fmt);
  if (vc == nullptr) {
    core_print("video: no common video codec\n");
    return ENOENT;
  }
  const struct sipua_config* config = sipua_config();
  pthread_mutex_lock(&v->tx_lock);
  int err = 0;
  // A different codec drops the old encoder and decoder so that the update handlers build new
  // ones. With the same codec, the existing ones are passed to the handlers.
  if (vc != v->vc) {
    v->enc = static_cast<struct videnc_state*>(mem_deref(v->enc));
    v->dec = static_cast<struct viddec_state*>(mem_deref(v->dec));
  }
  v->vc = vc;
  v->tx_pt = fmt->pt;
  // A NAT path, when set, takes precedence over the SDP address.
  sa_cpy(&v->raddr, v->nat.set ? &v->nat.rtp : sdp_media_raddr(v->sdp));
  struct videnc_param prm = {config->video_bitrate, config->video_pktsize, static_cast<double>(config->video_fps)};
  // The encoder is set up under tx_lock because the source thread reads enc, vc, tx_pt and raddr.
  if (vc->encupdh != nullptr) err = vc->encupdh(&v->enc, vc, &prm, fmt->params, SendPayload, v);
  pthread_mutex_unlock(&v->tx_lock);
  if (err != 0) core_print("video: encoder %s failed (%m)\n", vc->name, err);
  if (vc->decupdh != nullptr && vc->decupdh(&v->dec, vc, fmt->params) != 0) core_print("video: no decoder\n");
  snprintf(v->codec_name, sizeof(v->codec_name), "%s", vc->name);
  // RTCP and the devices start once; later calls change only the codec and the addresses.
  if (!v->rtcp_started) {
    struct sa rtcp;
    sdp_media_raddr_rtcp(v->sdp, &rtcp);
    rtcp_start(v->rtp, "sipua", v->nat.set ? &v->nat.rtcp : &rtcp);
    v->rtcp_started = true;
  }
  if (!v->started) {
    v->started = true;
    OpenDevices(v);
  }
  return err;
}

struct rtp_sock* video_rtp(const struct video* v) { return v->rtp; }
struct sdp_media* video_sdp(const struct video* v) { return v->sdp; }

void video_nat_path(const struct sa* rtp, const struct sa* rtcp, void* arg) {
  struct video* v = static_cast<struct video*>(arg);
  // Before video_start, this only records the path, which video_start then uses for raddr and
  // RTCP.
  media_nat_path_apply(&v->nat, rtp, rtcp, v->started, &v->tx_lock, &v->raddr, v->rtp);
}

const char* video_codec_name(const struct video* v) { return v != nullptr ? v->codec_name : ""; }
