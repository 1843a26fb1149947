// Media of the SIP user-agent layer: the module interfaces (audio source and
// player, video source, display and codec) that supply and consume a call's
// media, the G.711 codecs, the RFC 6184 and RFC 7798 packetizers and the
// in-band DTMF detector.
//
// Module states are libre mem objects made by the module's alloc handler; the
// stack releases them with mem_deref, which runs the module's destructor.
// Registration calls run on the stack's thread (or inside thread enter/leave).
#pragma once

#include "sipua/sipua.h"

// ---- audio ------------------------------------------------------------------

// 16-bit signed samples, interleaved channels.
struct auframe {
  int16_t* sampv;
  size_t sampc;  // samples (all channels)
  uint32_t srate;
  uint8_t ch;
  uint64_t timestamp;  // us
};

struct ausrc_prm {
  uint32_t srate;
  uint8_t ch;
  uint32_t ptime;  // ms
};
struct ausrc_st;
struct ausrc;
typedef void(ausrc_read_h)(struct auframe* af, void* arg);
typedef void(ausrc_error_h)(int err, const char* text, void* arg);
typedef int(ausrc_alloc_h)(struct ausrc_st** stp, const struct ausrc* as, struct ausrc_prm* prm, const char* device,
                           ausrc_read_h* readh, ausrc_error_h* errh, void* arg);
struct ausrc {
  const char* name;
  ausrc_alloc_h* alloch;
};

struct auplay_prm {
  uint32_t srate;
  uint8_t ch;
  uint32_t ptime;  // ms
};
struct auplay_st;
struct auplay;
// The player asks for af->sampc samples; the stack fills them (silence when it has none).
typedef void(auplay_write_h)(struct auframe* af, void* arg);
typedef int(auplay_alloc_h)(struct auplay_st** stp, const struct auplay* ap, struct auplay_prm* prm, const char* device,
                            auplay_write_h* writeh, void* arg);
struct auplay {
  const char* name;
  auplay_alloc_h* alloch;
};

int ausrc_register(const struct ausrc* as);
void ausrc_unregister(const struct ausrc* as);
const struct ausrc* ausrc_find(const char* name);
int auplay_register(const struct auplay* ap);
void auplay_unregister(const struct auplay* ap);
const struct auplay* auplay_find(const char* name);

// Audio codecs: static payload types at 8000 Hz, one byte per sample.
struct aucodec {
  const char* pt;  // "0", "8"
  const char* name;
  uint32_t srate;
  uint8_t ch;
  void (*encode)(uint8_t* out, const int16_t* in, size_t count);
  void (*decode)(int16_t* out, const uint8_t* in, size_t count);
};
int aucodec_register(const struct aucodec* ac);
void aucodec_unregister(const struct aucodec* ac);
const struct aucodec* aucodec_find(const char* name, uint32_t srate, uint8_t ch);
const struct list* aucodec_list();  // elements carry const struct aucodec*

// G.711 "PCMU" (payload type 0) and "PCMA" (8).
int g711_init();
void g711_close();
uint8_t g711_linear2ulaw(int16_t sample);
int16_t g711_ulaw2linear(uint8_t code);
uint8_t g711_linear2alaw(int16_t sample);
int16_t g711_alaw2linear(uint8_t code);

// ---- video ------------------------------------------------------------------

// A frame holds a picture, or, for a source that hands over packets already
// encoded, one Annex B packet in data[0] with its byte count in size.w; the
// format then names the packet's codec, so a call's encoder can refuse
// packets of another codec than the one the call negotiated.
enum vidfmt { VID_FMT_YUV420P = 0, VID_FMT_H264 = 1, VID_FMT_H265 = 2 };
struct vidsz {
  unsigned w, h;
};
struct vidframe {
  uint8_t* data[4];
  uint16_t linesize[4];
  struct vidsz size;
  enum vidfmt fmt;
};

struct vidsrc_prm {
  double fps;
  enum vidfmt fmt;
};
struct vidsrc_st;
struct vidsrc;
typedef void(vidsrc_frame_h)(struct vidframe* frame, uint64_t timestamp, void* arg);  // timestamp in us
typedef void(vidsrc_error_h)(int err, void* arg);
typedef int(vidsrc_alloc_h)(struct vidsrc_st** stp, const struct vidsrc* vs, struct vidsrc_prm* prm,
                            const struct vidsz* size, const char* fmt, const char* device, vidsrc_frame_h* frameh,
                            vidsrc_error_h* errh, void* arg);
struct vidsrc {
  const char* name;
  vidsrc_alloc_h* alloch;
};

struct vidisp_st;
struct vidisp;
typedef int(vidisp_alloc_h)(struct vidisp_st** stp, const struct vidisp* vd, const char* device, void* arg);
typedef int(vidisp_disp_h)(struct vidisp_st* st, const char* title, const struct vidframe* frame, uint64_t timestamp);
struct vidisp {
  const char* name;
  vidisp_alloc_h* alloch;
  vidisp_disp_h* disph;
};

int vidsrc_register(const struct vidsrc* vs);
void vidsrc_unregister(const struct vidsrc* vs);
const struct vidsrc* vidsrc_find(const char* name);
int vidisp_register(const struct vidisp* vd);
void vidisp_unregister(const struct vidisp* vd);
const struct vidisp* vidisp_find(const char* name);

struct videnc_param {
  unsigned bitrate;  // bit/s
  unsigned pktsize;  // largest RTP payload
  double fps;
};
struct videnc_state;
struct viddec_state;
struct vidcodec;
// One RTP payload: hdr (may be empty) followed by pld; rtp_ts on the 90 kHz clock.
typedef int(videnc_packet_h)(bool marker, uint64_t rtp_ts, const uint8_t* hdr, size_t hdr_len, const uint8_t* pld,
                             size_t pld_len, void* arg);
typedef int(videnc_update_h)(struct videnc_state** vesp, const struct vidcodec* vc, struct videnc_param* prm,
                             const char* fmtp, videnc_packet_h* pkth, void* arg);
// update asks for a key frame; timestamp in us.
typedef int(videnc_encode_h)(struct videnc_state* ves, bool update, const struct vidframe* frame, uint64_t timestamp);
typedef int(videnc_packetize_h)(struct videnc_state* ves, const uint8_t* buf, size_t size, uint64_t timestamp);
typedef int(viddec_update_h)(struct viddec_state** vdsp, const struct vidcodec* vc, const char* fmtp);
// Gives a picture in frame->data[0] (left null when the packet completed none).
typedef int(viddec_decode_h)(struct viddec_state* vds, struct vidframe* frame, bool* intra, bool marker, uint16_t seq,
                             struct mbuf* mb);
// Writes the codec's a=fmtp line for a format; the format's data is the codec.
typedef int(vidcodec_fmtp_enc_h)(struct mbuf* mb, const struct sdp_format* fmt, bool offer, void* arg);
// Whether the peer's format parameters fit this codec record.
typedef bool(vidcodec_fmtp_cmp_h)(const char* lfmtp, const char* rfmtp, void* arg);
struct vidcodec {
  const char* name;     // "H264", "H265"
  const char* variant;  // e.g. "packetization-mode=1", or null
  const char* fmtp;     // fixed format parameters, or null
  videnc_update_h* encupdh;
  videnc_encode_h* ench;
  viddec_update_h* decupdh;
  viddec_decode_h* dech;
  vidcodec_fmtp_enc_h* fmtp_ench;
  vidcodec_fmtp_cmp_h* fmtp_cmph;
  videnc_packetize_h* packetizeh;
};
int vidcodec_register(const struct vidcodec* vc);
void vidcodec_unregister(const struct vidcodec* vc);
const struct vidcodec* vidcodec_find(const char* name, const char* variant);
const struct list* vidcodec_list();  // elements carry const struct vidcodec*

// 90 kHz RTP clock of a time stamp in us.
uint64_t video_calc_rtp_timestamp(uint64_t timestamp_us);

// ---- packetizers --------------------------------------------------------------

// Splits an Annex B buffer (start codes of 3 or 4 bytes) into its NAL units.
typedef void(nal_unit_h)(const uint8_t* nal, size_t size, bool last, void* arg);
void annexb_split(const uint8_t* buf, size_t size, nal_unit_h* handler, void* arg);
// RFC 6184: each NAL unit of an Annex B buffer as one payload when it fits
// pktsize, else as FU-A fragments. The marker is set on the buffer's last payload.
int h264_packetize(uint64_t rtp_ts, const uint8_t* buf, size_t size, size_t pktsize, videnc_packet_h* pkth, void* arg);
// RFC 7798: the same with the two-byte NAL header and FU packets (type 49).
int h265_packetize(uint64_t rtp_ts, const uint8_t* buf, size_t size, size_t pktsize, videnc_packet_h* pkth, void* arg);

// ---- in-band DTMF ------------------------------------------------------------

// Goertzel detector for 8000 Hz audio: reports a key once when its tone pair
// has lasted two blocks, and its end when the tone stops.
struct dtmf_detector;
typedef void(dtmf_key_h)(char key, bool end, void* arg);
int dtmf_detector_alloc(struct dtmf_detector** detp, uint32_t srate, dtmf_key_h* handler, void* arg);
void dtmf_detector_feed(struct dtmf_detector* det, const int16_t* samples, size_t count);
