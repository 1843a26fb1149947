// Private state shared by the files of the user-agent layer.
#pragma once

#include <pthread.h>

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
  // Media NAT traversal; unset fields follow the configuration file.
  bool medianat_set;
  char* medianat;     // "ice", "stun", "turn"; null: none
  char* stun_server;  // "stun:host[:port]" or "turn:host[:port]"
  char* stun_user;
  char* stun_pass;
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
  struct mnat_sess* mnat;  // null without media NAT traversal
  bool mnat_ready;         // local addresses found (or given up)
  bool answer_pending;     // answer once mnat_ready
  uint16_t scode;          // final status that ended an outgoing call (0: none)
  call_dtmf_h* dtmfh;
  void* dtmf_arg;
  void* app;
};

// core.cpp
struct sip* core_sip();
struct sipsess_sock* core_sessock();
const char* core_software();
void core_print(const char* fmt, ...);

// descriptors.cpp
// Lets the stack watch descriptors below lowest_free + the configured
// number only, and routes libre's debug lines (refusals summed per burst).
int descriptors_limit(int lowest_free);
void descriptors_close();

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
struct rtp_sock* audio_rtp(const struct audio* a);
struct sdp_media* audio_sdp(const struct audio* a);
// Media NAT path: where RTP and RTCP go instead of the SDP's addresses.
void audio_nat_path(const struct sa* rtp, const struct sa* rtcp, void* arg);
const char* audio_codec_name(const struct audio* a);

// video.cpp (no video media when no video codec is registered)
int video_alloc(struct video** vp, struct call* call, struct sdp_session* sdp, const struct sa* laddr);
int video_start(struct video* v);
struct rtp_sock* video_rtp(const struct video* v);
struct sdp_media* video_sdp(const struct video* v);
void video_nat_path(const struct sa* rtp, const struct sa* rtcp, void* arg);
const char* video_codec_name(const struct video* v);

// Room before an RTP header for a TURN channel header.
constexpr size_t kRtpPresz = 4 + RTP_HEADER_SIZE;

// mnat.cpp: media NAT traversal. A session per call finds, for each media
// line's RTP and RTCP socket, the addresses a peer behind another NAT can
// reach, writes them into the local SDP, and after the remote SDP reports
// where to send. The modules (ice, stun, turn) register themselves.
struct mnat_sess;
struct mnat_media;
// The local addresses of every media line are in the SDP (err: gathering
// failed; the host addresses stay).
typedef void(mnat_ready_h)(int err, void* arg);
// Where the media line's RTP and RTCP go from now on.
typedef void(mnat_path_h)(const struct sa* rtp, const struct sa* rtcp, void* arg);
struct mnat {
  struct le le;
  const char* id;
  // Optional: once per session, before its media start.
  int (*sess_start)(struct mnat_sess* sess);
  // Starts finding the media line's addresses; mnat_media_done when found.
  int (*media_start)(struct mnat_media* m);
  // The remote SDP is known (offer or answer; also again later).
  int (*media_update)(struct mnat_media* m);
};
struct mnat_media {
  struct le le;
  struct mnat_sess* sess;
  struct sdp_media* sdpm;
  void* sock[2];  // udp_sock of RTP, RTCP (component 1, 2)
  bool done;
  mnat_path_h* pathh;
  void* arg;
  void* state;  // the module's (a mem object)
};
struct mnat_sess {
  const struct mnat* mnat;
  struct sdp_session* sdp;
  bool offerer;
  bool turn;  // the server is a TURN server (credentials apply)
  struct sa srv;  // unset: no server
  char* user;
  char* pass;
  char ufrag[9];
  char pwd[25];
  uint64_t tiebrk;
  struct list medial;
  struct tmr guard;
  struct tmr check;
  bool ready;
  mnat_ready_h* readyh;
  void* arg;
  void* state;  // the module's (a mem object)
};
void mnat_register(struct mnat* mnat);
void mnat_unregister(struct mnat* mnat);
const struct mnat* mnat_find(const char* id);
// The module and server an account's calls use; null mnat: none.
int mnat_sess_alloc(struct mnat_sess** sessp, const struct account* acc, struct sdp_session* sdp, bool offerer,
                    mnat_ready_h* readyh, void* arg);
int mnat_media_add(struct mnat_sess* sess, struct rtp_sock* rtp, struct sdp_media* sdpm, mnat_path_h* pathh,
                   void* arg);
// Starts every media line; the ready handler follows (never from inside).
int mnat_sess_start(struct mnat_sess* sess);
// Called by modules when a media line's addresses are found.
void mnat_media_done(struct mnat_media* m);
// Tells the media line to send to the peer's SDP addresses.
void mnat_media_sdp_path(struct mnat_media* m);
// Passes the remote SDP to every media line.
void mnat_sess_update(struct mnat_sess* sess);
// Layers of the UDP helpers (lowest first on receive): TURN, then ICE and STUN.
constexpr int kLayerTurn = -10;
constexpr int kLayerIce = 0;
constexpr int kLayerStun = 0;

// rtpstream.cpp: one RTP/RTCP socket of a media line.
// Where a stream's media go when a media NAT module said so.
struct media_nat_path {
  bool set;
  struct sa rtp, rtcp;
};
// Keeps the path (RTCP falls back to the RTP address); a running stream
// (started) sends there at once: raddr under tx_lock, RTCP of rs.
void media_nat_path_apply(struct media_nat_path* path, const struct sa* rtp, const struct sa* rtcp, bool started,
                          pthread_mutex_t* tx_lock, struct sa* raddr, struct rtp_sock* rs);
int rtp_open(struct rtp_sock** rsp, const struct sa* laddr, rtp_recv_h* recvh, rtcp_recv_h* rtcph, void* arg);
