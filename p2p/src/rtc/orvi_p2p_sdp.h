// The SDP record of a session (one local, one remote), how the local SDP is
// built, how a received one is parsed into bounded fields, and how the two
// are matched (offer/answer, RFC 4566 lines as WebRTC peers write them).
#pragma once

#include <stddef.h>
#include <stdint.h>

#define ORVI_P2P_SDP_MAX_CANDIDATES 64
#define ORVI_P2P_SDP_MAX_MEDIA 8
#define ORVI_P2P_SDP_MAX_AUDIO_CODECS 8
#define ORVI_P2P_SDP_MAX_VIDEO_CODECS 32
#define ORVI_P2P_SDP_MAX_DATA_CODECS 8

enum { ORVI_P2P_SDP_SETUP_ACTPASS = 0, ORVI_P2P_SDP_SETUP_ACTIVE = 1, ORVI_P2P_SDP_SETUP_PASSIVE = 2 };
enum { ORVI_P2P_SDP_DIR_NONE = 0, ORVI_P2P_SDP_DIR_SENDONLY, ORVI_P2P_SDP_DIR_RECVONLY, ORVI_P2P_SDP_DIR_SENDRECV };
enum { ORVI_P2P_SDP_RTX_OFF = 1, ORVI_P2P_SDP_RTX_ON = 2 };

typedef struct {
  char name[32];
  int pt;
  uint32_t ssrc;
  uint32_t clock;
  uint32_t channels;
} orvi_p2p_sdp_audio_codec;

typedef struct {
  char name[32];
  int pt;
  int apt;  // associated payload type of an "rtx" entry, else -1
  uint32_t ssrc;
  uint32_t clock;
  char fmtp[65];  // the profile-level-id of an H.264 entry
} orvi_p2p_sdp_video_codec;

typedef struct {
  char name[32];
  int number;
  uint32_t channels;
} orvi_p2p_sdp_data_codec;

typedef struct {
  char text[256];
  uint64_t added_ms;
} orvi_p2p_sdp_candidate;

typedef struct {
  char mid[65];
  char kind[8];  // "audio", "video" or "orvi"
} orvi_p2p_sdp_media;

typedef struct orvi_p2p_sdp {
  uint32_t version;
  char stream_id[65];
  char cname[65];
  char aes_key[48];
  char fingerprint[256];
  char ice_ufrag[128];
  char ice_pwd[128];
  orvi_p2p_sdp_candidate candidates[ORVI_P2P_SDP_MAX_CANDIDATES];
  uint32_t candidate_count;
  orvi_p2p_sdp_media media[ORVI_P2P_SDP_MAX_MEDIA];
  uint32_t media_count;
  uint32_t setup;
  struct {
    char track_id[65];
    uint32_t direction;
    orvi_p2p_sdp_audio_codec codecs[ORVI_P2P_SDP_MAX_AUDIO_CODECS];
    uint32_t codec_count;
    orvi_p2p_sdp_audio_codec codec;  // negotiated
    int rtx_pt;
    uint32_t rtx_ssrc;
  } audio;
  struct {
    char track_id[65];
    uint32_t direction;
    uint32_t rtx_mode;
    orvi_p2p_sdp_video_codec codecs[ORVI_P2P_SDP_MAX_VIDEO_CODECS];
    uint32_t codec_count;
    orvi_p2p_sdp_video_codec codec;  // negotiated
    int rtx_pt;
    uint32_t rtx_ssrc;
    uint32_t rtx_clock;
  } video;
  struct {
    orvi_p2p_sdp_data_codec codecs[ORVI_P2P_SDP_MAX_DATA_CODECS];
    uint32_t codec_count;
    orvi_p2p_sdp_data_codec codec;  // negotiated
  } data;
} orvi_p2p_sdp;

// Clears the record and sets its identity; texts longer than their fields
// are refused (-1).
int orvi_p2p_sdp_init(orvi_p2p_sdp* sdp, const char* stream_id, const char* cname, const char* fingerprint,
                      const char* ice_ufrag, const char* ice_pwd, uint32_t setup);
int orvi_p2p_sdp_add_media(orvi_p2p_sdp* sdp, const char* mid, const char* kind);
void orvi_p2p_sdp_set_media_kind(orvi_p2p_sdp* sdp, const char* mid, const char* kind);
// -1 unless pt is 0; without a name the default PCMU entry is used.
int orvi_p2p_sdp_add_audio_codec(orvi_p2p_sdp* sdp, const char* name, int pt, uint32_t ssrc, uint32_t clock,
                                 uint32_t channels);
int orvi_p2p_sdp_add_video_codec(orvi_p2p_sdp* sdp, const char* name, int pt, uint32_t ssrc, uint32_t clock,
                                 const char* fmtp);
int orvi_p2p_sdp_add_rtx_codec(orvi_p2p_sdp* sdp, int pt, int apt, uint32_t ssrc, uint32_t clock);
int orvi_p2p_sdp_add_data_codec(orvi_p2p_sdp* sdp, const char* name, int number, uint32_t channels);
// Appends unless listed already; -1 when too long or the list is full.
int orvi_p2p_sdp_add_candidate(orvi_p2p_sdp* sdp, const char* text);
// Hex text of at most 23 bytes / its bytes; -1 otherwise.
int orvi_p2p_sdp_set_aes_key(orvi_p2p_sdp* sdp, const uint8_t* key, size_t len);
int orvi_p2p_sdp_get_aes_key(const orvi_p2p_sdp* sdp, uint8_t* key, size_t* len);
int orvi_p2p_sdp_set_fingerprint(orvi_p2p_sdp* sdp, const char* fingerprint);
// The SDP text ("offer" or "answer") into buf; its length, or -1 when it
// does not fit.
int orvi_p2p_sdp_build(const orvi_p2p_sdp* sdp, const char* type, char* buf, size_t size);
// Fills the (remote) record from the text; -1 with a log line when a value
// does not fit its field or "a=aes-key:" is not 32 hex digits.
int orvi_p2p_sdp_parse(orvi_p2p_sdp* remote, const char* text);
int orvi_p2p_sdp_negotiate(orvi_p2p_sdp* local, orvi_p2p_sdp* remote, const char* received_type);
const char* orvi_p2p_sdp_direction_name(uint32_t direction);
