// Private state shared by the files of the user-agent layer.
#pragma once

#include "sipua/media.h"

struct audio;
struct video;

struct account {
  char* buf;  // the AoR text as given (addr points into it)
  struct sip_addr addr;
  char* aor;  // "sip:user@host[:port]"
  char* user;
  char* host;
  uint16_t port;
  char* dispname;
  char* auth_user;
  char* auth_pass;
  char* outbound;
  uint32_t regint;
  uint32_t prio;
  uint32_t answer_delay;
  enum sip_transp tp;
  struct list params;  // custom parameters (struct account_param)
};

struct ua {
  struct le le;
  struct account* acc;
  struct sipreg* reg;
  bool registered;
  struct list calls;
};

struct call {
  struct le le;
  struct ua* ua;
  struct sipsess* sess;
  struct sdp_session* sdp;
  struct audio* audio;
  struct video* video;
  char* peer_uri;
  char* peer_name;
  uint32_t linenum;
  enum call_state state;
  bool outgoing;
  bool answered;
  bool got_offer;
  struct tmr tmr_answer;
  call_dtmf_h* dtmfh;
  void* dtmf_arg;
  void* app;
};

// core.cpp
struct sip* core_sip();
struct sipsess_sock* core_sessock();
const char* core_software();
void core_print(const char* fmt, ...);

// transport.cpp
int transport_start(bool udp, bool tcp, bool tls);
void transport_close();

// event.cpp
void ua_event(struct ua* ua, enum ua_event ev, struct call* call, const char* fmt, ...);

// account.cpp
int account_alloc(struct account** accp, const char* aor);
// The transport parameter for request URIs (";transport=tcp"), or "".
const char* account_transport_param(const struct account* acc);
int account_auth_handler(char** username, char** password, const char* realm, void* arg);

// ua.cpp
void uag_call_added();
void uag_call_removed();
void ua_close_all();
// The agent for an incoming request (selector first, then the stack's rules).
struct ua* uag_select(const struct sip_msg* msg);

// incoming.cpp
void incoming_connection(const struct sip_msg* msg, void* arg);
int incoming_init();
void incoming_close();

// call.cpp
int call_alloc_outgoing(struct call** callp, struct ua* ua, const char* uri);
int call_accept_incoming(struct call** callp, struct ua* ua, const struct sip_msg* msg);
int call_answer(struct call* call);
// Ends the call without raising an event; the caller unlinks and releases it.
void call_terminate(struct call* call, uint16_t scode, const char* reason);
// Raised by the session handlers: the call is closed and released.
void call_closed(struct call* call, const char* reason);
void call_dtmf(struct call* call, char key, bool end, enum call_dtmf_source source);
void call_info_handler(struct sip* sip, const struct sip_msg* msg, void* arg);

// fragment.cpp: the H.264 and H.265 packetizers. fuh fills the header_len
// bytes before a fragment of nal; its last byte holds the unit type, to which
// the start and end bits are added. The unit's first header_len - 1 bytes are
// left out of the fragments. EINVAL when pktsize leaves no payload.
typedef void(fu_header_h)(const uint8_t* nal, uint8_t* header);
int nal_packetize(uint64_t rtp_ts, const uint8_t* buf, size_t size, size_t pktsize, size_t header_len,
                  fu_header_h* fuh, videnc_packet_h* pkth, void* arg);

// audio.cpp
int audio_alloc(struct audio** ap, struct call* call, struct sdp_session* sdp, const struct sa* laddr);
int audio_start(struct audio* a);
int audio_send_digit(struct audio* a, char key);
const char* audio_codec_name(const struct audio* a);

// video.cpp (no video media when no video codec is registered)
int video_alloc(struct video** vp, struct call* call, struct sdp_session* sdp, const struct sa* laddr);
int video_start(struct video* v);
const char* video_codec_name(const struct video* v);

// rtpstream.cpp: one RTP/RTCP socket of a media line.
int rtp_open(struct rtp_sock** rsp, const struct sa* laddr, rtp_recv_h* recvh, rtcp_recv_h* rtcph, void* arg);
