// A session: one connection to one peer, set up by signalling, carried over
// up to three paths and driven by a four-state machine on a 5 ms timer of
// the worker's loop. Data mode carries reliable byte channels, WebRTC mode
// SRTP media keyed by DTLS. Only the worker creates and frees a session; a
// public call holds a reference meanwhile, and the list holds one until the
// user closes the session.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <uv.h>

#include <atomic>

#include "rtc/orvi_p2p_ctx.h"
#include "rtc/orvi_p2p_datachan.h"
#include "rtc/orvi_p2p_dtls.h"
#include "rtc/orvi_p2p_frame_list.h"
#include "rtc/orvi_p2p_nack.h"
#include "rtc/orvi_p2p_path.h"
#include "rtc/orvi_p2p_rtp.h"
#include "rtc/orvi_p2p_sdp.h"
#include "rtc/orvi_p2p_signaling.h"
#include "rtc/orvi_p2p_srtp.h"
#include "util/orvi_p2p_msg_queue.h"

enum { RTC_STATE_P2P_CONNECT = 0, RTC_STATE_DTLS_SRTP_KEY_NEGO = 1, RTC_STATE_STREAM = 2, RTC_STATE_FAILED = 3 };
enum { RTC_STEP_DONE = 0, RTC_STEP_FAILED = 1, RTC_STEP_WAIT = 2 };

// Close reasons: the first one set wins.
enum {
  RTC_CLOSE_NONE = 0,
  RTC_CLOSE_DTLS = 2,
  RTC_CLOSE_CONNECT_BREAK = 3,
  RTC_CLOSE_LOCAL = 4,
  RTC_CLOSE_REMOTE = 5,
  RTC_CLOSE_KEEPALIVE = 6,
  RTC_CLOSE_AUTH = 7,
  RTC_CLOSE_FINGERPRINT = 9,
  RTC_CLOSE_CONNECT_FAILED = 10,
  RTC_CLOSE_RESET = 11,
  RTC_CLOSE_SESSION_LIMIT = 12,
};

#define RTC_MEDIA_QUEUE_BYTES 51200
#define RTC_DTLS_TIMEOUT_MS 15000
#define RTC_INCOMING_TIMEOUT_MS 15000

typedef struct RtcSessionParams {
  uint32_t connect_timeout_ms;
  uint32_t lan_mode;
  uint32_t webrtc;
  uint32_t role;  // 0 caller, 1 callee
  char remote_id[81];
  char session_id[64];
  char sub_dev_id[65];
  char moto_id[65];
  char trace_id[256];
  char auth[128];
  char ice_ufrag[32];
  char ice_pwd[32];
  char aes_key_text[64];
  uint32_t channels;
  int32_t stream_type;
  char* tokens[RTC_PATH_KINDS];  // printed JSON or nothing, owned
} RtcSessionParams;

typedef struct RtcMediaStats {
  uint32_t video_frames, video_dropped, audio_frames, audio_in_frames, audio_read_frames;
  uint64_t video_bytes, video_sent_bytes, audio_bytes, audio_sent_bytes, audio_in_bytes, audio_read_bytes;
  uint32_t rtp_sent;
  int64_t video_first_ms, audio_first_ms, audio_in_first_ms;
} RtcMediaStats;

// The TCP relay's copies of timed-out data segments (a data segment that
// TCP already carried, sent again): written by the worker, read by any
// thread.
typedef struct RtcTcpCopies {
  std::atomic<uint64_t> sent;           // copies that took TCP on their schedule
  std::atomic<uint64_t> held;           // copies due while bytes still waited on this side: left off TCP
  std::atomic<uint64_t> transmissions;  // bit n: a copy went on schedule as its segment's n-th transmission
                                        // (63: or a later one)
  std::atomic<uint64_t> most_queued;    // the most bytes that waited on this side under a copy
  std::atomic<uint64_t> late;           // copies owed for a held one that took TCP off the schedule
} RtcTcpCopies;

// The same, read at once.
typedef struct RtcTcpCopyCounts {
  uint64_t sent, held, transmissions, most_queued, late;
} RtcTcpCopyCounts;

typedef struct RtcSession {
  RtcSessionEntry entry;  // handle, reference count; entry.session is this
  RtcContext* ctx;
  RtcSessionParams params;
  orvi_p2p_sdp local_sdp;
  orvi_p2p_sdp remote_sdp;
  uv_timer_t* timer;
  uint32_t state;
  uint32_t entered;
  uint64_t state_start;
  uint64_t state_timeout;
  SignalingRecords incoming;
  SignalingRecords outgoing;

  RtcPath* paths[RTC_PATH_KINDS];
  int status[RTC_PATH_KINDS];
  uint32_t weight[RTC_PATH_KINDS];
  uint64_t bytes_sent[RTC_PATH_KINDS];
  uint64_t bytes_received[RTC_PATH_KINDS];
  uint32_t transport_updates;
  // Per channel: a data segment went over TCP, and the newest one that did.
  int tcp_sent[ORVI_P2P_MAX_CHANNELS + 1];
  uint32_t tcp_last_sn[ORVI_P2P_MAX_CHANNELS + 1];
  RtcTcpCopies tcp_copies;

  int dtls_status;
  uint32_t closing;  // 0 no, 1 requested, 2 removed from the list
  uint32_t closed_by_remote;
  uint32_t connect_break;
  uint32_t result_posted;
  uint32_t retransmit_interval;
  uint64_t last_retransmit;
  uint32_t close_reason;
  int32_t local_close_reason;
  int remote_credentials_pending;
  int remote_candidates_done;    // the peer signalled its end of candidates
  int remote_candidates_handed;  // ...and ICE was told

  uint64_t created_ms, arrival_ms[5], remote_online_ms, remote_sdp_ms, connected_ms, stream_entered_ms, failed_ms;
  int nat_type[2];

  // Data mode.
  orvi_p2p_slab_allocator* slab;
  DataChannel* channels[ORVI_P2P_MAX_CHANNELS + 1];  // the last is the extra channel
  uint32_t channel_count;                             // normal channels
  InbandBuffer inband;
  uint8_t aes_key[16];
  uint8_t random[16];

  // WebRTC mode.
  DtlsIdentity identity;
  RtcDtls* dtls;
  RtcSrtp srtp;
  int srtp_ready;
  orvi_p2p_rtc_packet_list* audio_in;
  orvi_p2p_rtc_packet_list* audio_out;
  orvi_p2p_rtc_frame_list* video;
  orvi_p2p_msg_queue* rtp_in;
  orvi_p2p_msg_queue* rtcp_in;
  orvi_p2p_rtp_session rtp_audio, rtp_video, rtp_rtx, rtp_rtcp;
  uint32_t rtx_mode;
  pthread_mutex_t media_mutex;  // gate, audio clock, push-side counters
  RtcVideoGate gate;
  uint64_t audio_clock_us;
  int audio_started;
  RtcNackStats nack;
  RtcMediaStats stats;
  uint64_t stream_start_ms;
  uint64_t last_report_ms;
} RtcSession;

// Creation (worker). Outgoing from a "connect": nothing on failure. Incoming
// from an offer: nothing with the close reason to answer in *reason.
RtcSession* rtc_session_create(RtcContext* ctx, RtcSessionParams* params, int* reason);
void rtc_session_set_close_reason(RtcSession* s, uint32_t reason);
// Signalling sent for the session: recorded, to the queues its role uses;
// a first sending of a data-mode session also goes in-band.
void rtc_session_send_signaling(RtcSession* s, const char* text, int retransmission);
void rtc_session_retransmit(RtcSession* s);
// Builds a message of this session with the given type and "msg" (taken).
char* rtc_session_build_message(RtcSession* s, const char* type, cJSON* msg);
// The output of every data-mode channel's reliable transport (worker):
// sealed packets spread over the paths.
int rtc_session_channel_output(const uint8_t* packet, int len, ikcpcb* kcp, void* user);
// Demultiplexer of every path's datagrams (worker).
void rtc_session_on_packet(RtcSession* s, int kind, const uint8_t* data, size_t len);
// Closes buffers and frees everything (worker, reference count 0, out of the list).
void rtc_session_destroy(RtcSession* s);
// The TCP copies of a data-mode session so far (any thread): 0, -1 not
// initialised, -EAGAIN no such data-mode session.
int rtc_session_tcp_copies(int handle, RtcTcpCopyCounts* out);

// WebRTC-mode media (orvi_p2p_session_media.cpp).
int rtc_media_create(RtcSession* s, uint32_t video_bitrate_kbps);
void rtc_media_destroy(RtcSession* s);
// After the DTLS handshake: SRTP sessions and RTP send sessions; 0 or -1.
int rtc_media_start(RtcSession* s);
// One STREAM run: audio and video out, RTP and RTCP in, reports.
void rtc_media_work(RtcSession* s);
void rtc_media_on_packet(RtcSession* s, const uint8_t* data, size_t len);
int rtc_media_push_frame(RtcSession* s, const RtcMediaFrame* frame);
int rtc_media_recv_frame(RtcSession* s, RtcMediaFrame* frame);
