// The library's one context: option copy, queues, threads, result and
// session lists, wake-up pipe, DTLS identities. Internal to the library; the
// session layer and the signalling module reach it through these calls.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <pthread.h>
#include <uv.h>

#include <atomic>

#include <cjson/cJSON.h>

#include "orvi_p2p_rtc.h"
#include "util/orvi_p2p_msg_queue.h"

// Inbox topics.
enum { CTX_TOPIC_SIGNALING = 0, CTX_TOPIC_CONTROL = 1, CTX_TOPIC_LOG = 2, CTX_TOPIC_IDENTITY = 4 };

// Largest signalling-out message sent; longer ones are dropped whole.
#define CTX_SIGNALING_OUT_MAX 65536
// A signalling-out queue takes nothing more while it holds this much.
#define CTX_SIGNALING_OUT_BACKLOG 102400

typedef struct DtlsIdentity {
  char cert[8192];
  char key[8192];
  char fingerprint[1024];
  uint32_t cert_len;
  uint32_t key_len;
} DtlsIdentity;

typedef struct RtcSessionResult {
  int handle;   // -1 marks a listen break
  int result;   // 1 connected, -1 failed
  uint32_t kind;  // 0 outgoing connect, 1 incoming
  char session_id[64];
} RtcSessionResult;

typedef struct RecentSession {
  uint64_t created_ms;
  char session_id[64];
  char user[64];
} RecentSession;

#define CTX_MAX_RESULTS 64
// Offers seen lately: at most 19 ids kept, none older than 600000 ms.
#define CTX_MAX_RECENT 20
#define CTX_RECENT_MAX_AGE_MS 600000

// One live session as the context sees it; the session layer owns the rest.
typedef struct RtcSessionEntry {
  struct RtcSessionEntry* next;
  int handle;
  int refcount;
  pthread_mutex_t mutex;
  void* session;  // the session layer's record
} RtcSessionEntry;

typedef struct RtcContext {
  uv_loop_t loop;
  RtcOptions options;
  char pending_local_id[ORVI_P2P_LOCAL_ID_LEN + 1];
  orvi_p2p_msg_queue* inbox;
  orvi_p2p_msg_queue* log_queue;
  orvi_p2p_msg_queue* identity_queue;
  orvi_p2p_msg_queue* cloud_out;
  orvi_p2p_msg_queue* lan_out;
  std::atomic<int> stop;  // set by deinit, read by every thread of the library
  pthread_t worker, async_task, mqtt_task, lan_task;
  int threads_started;  // bit per thread

  pthread_mutex_t result_mutex;
  pthread_cond_t result_cond;
  RtcSessionResult results[CTX_MAX_RESULTS];
  int result_count;

  pthread_mutex_t session_mutex;
  pthread_cond_t session_cond;
  RtcSessionEntry* sessions;
  uint32_t last_handle;
  uint32_t live_sessions;

  pthread_mutex_t recent_mutex;
  RecentSession recent[CTX_MAX_RECENT];
  int recent_count;

  uv_udp_t* pipe;
  struct sockaddr_in pipe_addr;
  int pipe_failed;
  int pipe_fd;
  pthread_mutex_t pipe_mutex;
  char pipe_buf[2048];
  uv_timer_t* tick;
  uv_async_t* stop_async;  // wakes the worker at deinit, pipe or not

  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  int srtp_inited;  // this context holds libsrtp2
  pthread_mutex_t identity_mutex;
  DtlsIdentity current_identity;
} RtcContext;

// Clamps of the option record (channel count, session count, buffer sizes,
// bitrate), applied in place.
void ctx_clamp_options(RtcOptions* options);
// The live context or nothing; used by the public calls under the init
// mutex's protection of the pointer.
RtcContext* ctx_get(void);
// The live context, held until ctx_release (deinit waits for holders); nothing
// when the library is not initialised or stopping.
RtcContext* ctx_acquire(void);
void ctx_release(RtcContext* ctx);
// Posts a text to the inbox and wakes the worker; the queue's result.
int ctx_post(RtcContext* ctx, uint32_t topic, const char* text, size_t len);
void ctx_wakeup(RtcContext* ctx);
// Appends a result and wakes every waiter.
void ctx_post_result(RtcContext* ctx, int handle, int result, uint32_t kind, const char* session_id);
// Queues an outgoing signalling text for the "mqtt" or "lan" path; refused
// while that queue holds 102400 bytes or more.
int ctx_post_signaling_out(RtcContext* ctx, int lan, const char* text, size_t len);
// Makes a DTLS identity (key, certificate, "sha-256" fingerprint); 0 or -1.
int ctx_make_identity(DtlsIdentity* identity);
// Takes the waiting identity (it becomes the current one) or copies the
// current one.
void ctx_take_identity(RtcContext* ctx, DtlsIdentity* out);
// Copies text with the values of "aesKey", "icePassword", "credential",
// "a=aes-key:" and "a=ice-pwd:" replaced by ***.
size_t ctx_mask_secrets(const char* text, size_t len, char* out, size_t out_size);

// Enters an offer's session id in the recent list: 0, or -1 when it is listed
// already (a repeated offer).
int ctx_add_session(RtcContext* ctx, const char* session_id);
// Stores the user string of a session id (entering the id when missing).
void ctx_set_user_string(RtcContext* ctx, const char* session_id, const char* user);
// A received signalling message (inbox topic 0), on the worker.
void ctx_process_signaling(RtcContext* ctx, const char* text, size_t len);

struct SignalingHeader;

// Session layer hooks, run on the worker. Creating an outgoing session from a
// "connect" command: the session's record or nothing (the caller then gets a
// failed result). Finding the session of a received message; creating an
// incoming one from an offer (nothing, with the close reason in *reason, when
// it cannot be made); handing a message to its session.
void* ctx_session_create_outgoing(RtcContext* ctx, const char* remote_id, const char* token_json,
                                  const char* trace_id, int lan_mode, int timeout_ms);
void* ctx_session_find(RtcContext* ctx, const char* remote_id, const char* session_id);
void* ctx_session_create_incoming(RtcContext* ctx, const struct SignalingHeader* header, const cJSON* message,
                                  int* reason);
void ctx_session_on_signaling(RtcContext* ctx, void* session, const struct SignalingHeader* header,
                              const cJSON* message, const char* text, size_t len);
// Control commands acting on live sessions (worker): "close" (an unknown
// handle is ignored; a second close keeps the first local reason),
// "connect_break", "set_remote_online", "reset" and "retransmit_signaling".
void ctx_sessions_close(RtcContext* ctx, int handle, int reason);
void ctx_sessions_connect_break(RtcContext* ctx);
void ctx_sessions_remote_online(RtcContext* ctx, const char* remote_id);
void ctx_sessions_reset(RtcContext* ctx);
void ctx_sessions_retransmit(RtcContext* ctx, const char* remote_id, const char* session_id, const char* path);
// Worker shutdown: every session's buffers closed, callers let go, every
// session freed.
void ctx_sessions_shutdown(RtcContext* ctx);
