// The library context's life: init and deinit, the four threads (worker with
// its libuv loop, async task, cloud-out and LAN-out signalling tasks), the
// wake-up pipe and the worker's inbox of signalling and control commands.
#include "rtc/orvi_p2p_ctx.h"
#include "relay/orvi_p2p_relay_rtc_path.h"
#include "stun/orvi_p2p_ice_rtc_path.h"

#include <cjson/cJSON.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "rtc/orvi_p2p_srtp.h"
#include "util/orvi_p2p_log.h"
#include "util/orvi_p2p_misc.h"

namespace {

// g_init_mutex guards g_ctx and g_users. g_users counts public calls between ctx_acquire and
// ctx_release, and teardown waits on g_users_cond for it to reach zero.
pthread_mutex_t g_init_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_users_cond = PTHREAD_COND_INITIALIZER;
RtcContext* g_ctx = nullptr;
int g_users = 0;

const char* kSdkVersion = "orvi_p2p_sdk_v3.3.1";
const char* kBuildDate = "Nov 20 2020";
const char* kBuildTime = "16:00:00";

// Bits of threads_started, so teardown joins only the threads that were actually started.
enum { THREAD_WORKER = 1, THREAD_ASYNC = 2, THREAD_MQTT = 4, THREAD_LAN = 8 };

// Logs a received or posted text with its secrets masked.
void log_masked(const char* prefix, int topic, const char* text, size_t len) {
  // The masking output gets 64 bytes more than the input. Only the n bytes it reports are logged.
  size_t size = len + 64;
  char* masked = static_cast<char*>(malloc(size));
  if (masked == nullptr) return;
  size_t n = ctx_mask_secrets(text, len, masked, size);
  P2P_LOGD("%s: topic(%d), msg:%.*s\n", prefix, topic, static_cast<int>(n), masked);
  free(masked);
}

// ---- worker ----

void on_pipe_alloc(uv_handle_t* handle, size_t, uv_buf_t* buf) {
  auto* ctx = static_cast<RtcContext*>(handle->data);
  *buf = uv_buf_init(ctx->pipe_buf, sizeof(ctx->pipe_buf));
}

void on_pipe_recv(uv_udp_t* handle, ssize_t nread, const uv_buf_t*, const struct sockaddr*, unsigned) {
  auto* ctx = static_cast<RtcContext*>(handle->data);
  // A wake-up byte needs no handling: the loop turn is what it was for.
  if (nread < 0) {
    P2P_LOGE("pipe socket recv eof or error, %d(%s)\n", static_cast<int>(nread), uv_strerror(static_cast<int>(nread)));
    // The handle is not closed inside its own callback. The worker closes and reopens it at the
    // start of its next turn.
    ctx->pipe_failed = 1;
  }
}

// Binds to loopback port 0, so the system picks the port. The bound address is published under
// pipe_mutex because ctx_wakeup reads it from other threads. On failure pipe stays null and the
// next turn tries again.
void open_pipe(RtcContext* ctx) {
  auto* pipe = static_cast<uv_udp_t*>(calloc(1, sizeof(uv_udp_t)));
  if (pipe == nullptr) return;
  uv_udp_init(&ctx->loop, pipe);
  pipe->data = ctx;
  struct sockaddr_in addr;
  uv_ip4_addr("127.0.0.1", 0, &addr);
  if (uv_udp_bind(pipe, reinterpret_cast<const struct sockaddr*>(&addr), 0) != 0 ||
      uv_udp_recv_start(pipe, on_pipe_alloc, on_pipe_recv) != 0) {
    uv_close(reinterpret_cast<uv_handle_t*>(pipe), orvi_p2p_misc_release_uv_handle);
    return;
  }
  struct sockaddr_in bound;
  int bound_len = sizeof(bound);
  uv_udp_getsockname(pipe, reinterpret_cast<struct sockaddr*>(&bound), &bound_len);
  pthread_mutex_lock(&ctx->pipe_mutex);
  ctx->pipe_addr = bound;
  pthread_mutex_unlock(&ctx->pipe_mutex);
  char text[64];
  uv_ip4_name(&bound, text, sizeof(text));
  P2P_LOGI("pipe addr: %s:%d\n", text, ntohs(bound.sin_port));
  ctx->pipe = pipe;
  ctx->pipe_failed = 0;
}

void process_control(RtcContext* ctx, const char* text, size_t len);

void worker_process_inbox(RtcContext* ctx, char* buf) {
  for (;;) {
    uint32_t topic = 0;
    // Reset every pass, because the pop overwrites len with the length of the message it returns.
    uint32_t len = ORVI_P2P_MSG_QUEUE_MAX_MSG;
    // Messages are read whole (the queue holds none longer than the buffer).
    if (orvi_p2p_msg_queue_try_pop(ctx->inbox, &topic, buf, &len) <= 0) return;
    // The buffer was allocated one byte larger than the largest message, so the terminator always
    // fits.
    buf[len] = '\0';
    log_masked("ctx process incomming msg", static_cast<int>(topic), buf, len);
    if (topic == CTX_TOPIC_SIGNALING) {
      ctx_process_signaling(ctx, buf, len);
    } else if (topic == CTX_TOPIC_CONTROL) {
      process_control(ctx, buf, len);
    }
  }
}

void* worker_thread(void* arg) {
  auto* ctx = static_cast<RtcContext*>(arg);
  pthread_setname_np(pthread_self(), "orvi_p2p");
  char* buf = static_cast<char*>(malloc(ORVI_P2P_MSG_QUEUE_MAX_MSG + 1));
  ctx->tick = static_cast<uv_timer_t*>(calloc(1, sizeof(uv_timer_t)));
  if (buf == nullptr || ctx->tick == nullptr) {
    P2P_LOGF("worker: out of memory\n");
    free(buf);
    free(ctx->tick);
    ctx->tick = nullptr;
    return nullptr;
  }
  uv_timer_init(&ctx->loop, ctx->tick);
  // The timer does nothing: it bounds each loop turn to 200 ms.
  uv_timer_start(ctx->tick, [](uv_timer_t*) {}, 200, 200);
  while (!ctx->stop) {
    if (ctx->pipe_failed && ctx->pipe != nullptr) {
      uv_close(reinterpret_cast<uv_handle_t*>(ctx->pipe), orvi_p2p_misc_release_uv_handle);
      ctx->pipe = nullptr;
    }
    if (ctx->pipe == nullptr) open_pipe(ctx);
    worker_process_inbox(ctx, buf);
    // A new local id is applied only once no session is live, so running sessions keep the id they
    // started with.
    if (ctx->pending_local_id[0] != '\0' && ctx->live_sessions == 0) {
      memcpy(ctx->options.local_id, ctx->pending_local_id, sizeof(ctx->options.local_id));
      ctx->pending_local_id[0] = '\0';
    }
    // uv_run returns 0 when nothing is active. The 100 ms sleep then keeps the loop from spinning.
    if (uv_run(&ctx->loop, UV_RUN_ONCE) == 0) usleep(100000);
  }
  // After the stop, the sessions go first, then the pipe and tick are closed. The final
  // UV_RUN_DEFAULT runs their close callbacks, and the unreferenced stop handle does not keep it
  // waiting.
  ctx_sessions_shutdown(ctx);
  if (ctx->pipe != nullptr) uv_close(reinterpret_cast<uv_handle_t*>(ctx->pipe), orvi_p2p_misc_release_uv_handle);
  ctx->pipe = nullptr;
  uv_close(reinterpret_cast<uv_handle_t*>(ctx->tick), orvi_p2p_misc_release_uv_handle);
  ctx->tick = nullptr;
  uv_run(&ctx->loop, UV_RUN_DEFAULT);
  free(buf);
  return nullptr;
}

// ---- control commands ----

bool is_hex32(const char* text) {
  // Accepts exactly 32 characters, each 0-9, a-f or A-F.
  if (text == nullptr || strlen(text) != 32) return false;
  for (const char* p = text; *p != '\0'; ++p)
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f') || (*p >= 'A' && *p <= 'F'))) return false;
  return true;
}

void control_connect(RtcContext* ctx, const cJSON* args) {
  const cJSON* remote_id = cJSON_GetObjectItemCaseSensitive(args, "remote_id");
  const cJSON* token = cJSON_GetObjectItemCaseSensitive(args, "token");
  const cJSON* trace_id = cJSON_GetObjectItemCaseSensitive(args, "trace_id");
  const cJSON* timeout = cJSON_GetObjectItemCaseSensitive(args, "timeout_ms");
  const cJSON* lan_mode = cJSON_GetObjectItemCaseSensitive(args, "lan_mode");
  const cJSON* session = cJSON_GetObjectItemCaseSensitive(token, "session");
  const cJSON* session_id = cJSON_GetObjectItemCaseSensitive(session, "sessionId");
  // Every rejection posts a failed result, so the caller waiting for this
  // session id is released with -ESRCH.
  const char* sid = cJSON_IsString(session_id) ? session_id->valuestring : "";
  if (!cJSON_IsString(remote_id) || !cJSON_IsObject(token) || !cJSON_IsString(trace_id) || !cJSON_IsNumber(timeout) ||
      !cJSON_IsNumber(lan_mode)) {
    P2P_LOGE("invalid control msg:connect: invalid args\n");
    ctx_post_result(ctx, 0, -1, 0, sid);
    return;
  }
  static const char* const kSessionMembers[] = {"uid", "devId", "sessionId", "iceUfrag", "icePassword", "aesKey"};
  bool ok = cJSON_IsObject(session);
  for (const char* name : kSessionMembers) ok = ok && cJSON_IsString(cJSON_GetObjectItemCaseSensitive(session, name));
  bool lan = lan_mode->valuedouble != 0;
  // With lan_mode set, the request passes without any servers. Otherwise it needs an "ices" array,
  // a "udpRelay" object or a "tcpRelay" object.
  bool servers = cJSON_IsArray(cJSON_GetObjectItemCaseSensitive(token, "ices")) ||
                 (!lan && cJSON_IsObject(cJSON_GetObjectItemCaseSensitive(token, "udpRelay"))) ||
                 (!lan && cJSON_IsObject(cJSON_GetObjectItemCaseSensitive(token, "tcpRelay")));
  if (!ok || (!servers && !lan)) {
    P2P_LOGE("format server tokens failed\n");
    ctx_post_result(ctx, 0, -1, 0, sid);
    return;
  }
  // The member loop already confirmed aesKey is a string, so valuestring can be read here.
  if (!is_hex32(cJSON_GetObjectItemCaseSensitive(session, "aesKey")->valuestring)) {
    P2P_LOGE("connect: aesKey is not 32 hex digits\n");
    ctx_post_result(ctx, 0, -1, 0, sid);
    return;
  }
  // The token object is passed to session creation as unformatted JSON text and freed right after.
  char* token_text = cJSON_PrintUnformatted(token);
  void* created = token_text != nullptr
                      ? ctx_session_create_outgoing(ctx, remote_id->valuestring, token_text, trace_id->valuestring,
                                                    lan ? 1 : 0, static_cast<int>(timeout->valuedouble))
                      : nullptr;
  cJSON_free(token_text);
  if (created == nullptr) {
    P2P_LOGE("create rtc session failed\n");
    ctx_post_result(ctx, 0, -1, 0, sid);
  }
}

void process_control(RtcContext* ctx, const char* text, size_t len) {
  cJSON* json = cJSON_ParseWithLength(text, len);
  if (json == nullptr) {
    P2P_LOGE("invalid control msg: not a json\n=========\n%u bytes\n==========\n", static_cast<unsigned>(len));
    return;
  }
  const cJSON* cmd = cJSON_GetObjectItemCaseSensitive(json, "cmd");
  const cJSON* args = cJSON_GetObjectItemCaseSensitive(json, "args");
  if (!cJSON_IsString(cmd)) {
    P2P_LOGE("invalid control msg: invalid json, no cmd field\n");
  } else if (!cJSON_IsObject(args)) {
    P2P_LOGE("invalid control msg: invalid json, no args field\n");
  } else {
    const char* name = cmd->valuestring;
    P2P_LOGI("process control %s\n", name);
    if (strcmp(name, "connect") == 0) {
      control_connect(ctx, args);
    } else if (strcmp(name, "connect_break") == 0) {
      ctx_sessions_connect_break(ctx);
    } else if (strcmp(name, "listen_break") == 0) {
      ctx_post_result(ctx, -1, 0, 1, "");
    } else if (strcmp(name, "close") == 0) {
      const cJSON* handle = cJSON_GetObjectItemCaseSensitive(args, "handle");
      const cJSON* reason = cJSON_GetObjectItemCaseSensitive(args, "reason");
      // A handle that names no live session is ignored.
      if (cJSON_IsString(handle))
        ctx_sessions_close(ctx, atoi(handle->valuestring), cJSON_IsNumber(reason) ? reason->valueint : 0);
    } else if (strcmp(name, "reset") == 0) {
      P2P_LOGI("handling reset local id\n");
      const cJSON* local_id = cJSON_GetObjectItemCaseSensitive(args, "local_id");
      // Accepts up to ORVI_P2P_LOCAL_ID_LEN characters. The worker loop copies the pending id into
      // the options once no session is live.
      if (!cJSON_IsString(local_id) || strlen(local_id->valuestring) > ORVI_P2P_LOCAL_ID_LEN) {
        P2P_LOGE("invalid control msg:reset: invalid args\n");
      } else {
        ctx_sessions_reset(ctx);
        strcpy(ctx->pending_local_id, local_id->valuestring);
      }
    } else if (strcmp(name, "retransmit_signaling") == 0) {
      const cJSON* session_id = cJSON_GetObjectItemCaseSensitive(args, "session_id");
      const cJSON* remote_id = cJSON_GetObjectItemCaseSensitive(args, "remote_id");
      if (!cJSON_IsString(session_id)) {
        P2P_LOGE("invalid control msg:retransmit_signaling: invalid args\n");
      } else {
        // Only a live session still connecting answers again.
        const cJSON* path = cJSON_GetObjectItemCaseSensitive(args, "path");
        ctx_sessions_retransmit(ctx, cJSON_IsString(remote_id) ? remote_id->valuestring : "", session_id->valuestring,
                                cJSON_IsString(path) ? path->valuestring : "mqtt");
      }
    } else if (strcmp(name, "set_remote_online") == 0) {
      const cJSON* remote_id = cJSON_GetObjectItemCaseSensitive(args, "remote_id");
      if (cJSON_IsString(remote_id)) ctx_sessions_remote_online(ctx, remote_id->valuestring);
    } else {
      P2P_LOGW("unknown control command %s\n", name);
    }
  }
  cJSON_Delete(json);
}

// ---- async task ----

void* async_thread(void* arg) {
  auto* ctx = static_cast<RtcContext*>(arg);
  pthread_setname_np(pthread_self(), "orvi_p2p_async_");
  char version[128];
  // Queued before anything else, so the version text is the first record handed to the log
  // callback.
  int n = snprintf(version, sizeof(version), "{\"orvi_p2p_sdk_version\":\"%s, %s %s\"}", kSdkVersion, kBuildDate,
                   kBuildTime);
  orvi_p2p_msg_queue_push(ctx->log_queue, CTX_TOPIC_LOG, version, static_cast<uint32_t>(n));
  char* record = static_cast<char*>(malloc(8192));
  if (record == nullptr) return nullptr;
  auto* identity = static_cast<DtlsIdentity*>(malloc(sizeof(DtlsIdentity)));
  while (!ctx->stop) {
    // Keeps one spare DTLS identity ready. A new one is made only when the queue is empty, which
    // happens after ctx_take_identity takes the spare.
    if (identity != nullptr && orvi_p2p_msg_queue_size(ctx->identity_queue) == 0 && ctx_make_identity(identity) == 0)
      orvi_p2p_msg_queue_push(ctx->identity_queue, CTX_TOPIC_IDENTITY, identity, sizeof(DtlsIdentity));
    uint32_t topic = 0;
    // Reset every pass, because the pop overwrites it with the length of the record read.
    uint32_t len = 8191;
    int got = orvi_p2p_msg_queue_try_pop(ctx->log_queue, &topic, record, &len);
    if (got <= 0) {
      // Up to 200 ms, cut short when the library stops.
      for (int i = 0; i < 20 && !ctx->stop; ++i) usleep(10000);
      continue;
    }
    if (topic != CTX_TOPIC_LOG) continue;
    P2P_LOGD("ctx process async task: topic(%d), msg:%.*s\n", static_cast<int>(topic), static_cast<int>(len), record);
    if (ctx->options.on_log != nullptr) ctx->options.on_log(record, static_cast<int>(len));
  }
  free(identity);
  free(record);
  return nullptr;
}

// ---- signalling-out tasks ----

void signaling_out(RtcContext* ctx, int lan) {
  // The same body serves both signalling-out threads. lan picks the queue, the log name and the
  // callback route.
  orvi_p2p_msg_queue* queue = lan ? ctx->lan_out : ctx->cloud_out;
  const char* name = lan ? "lan" : "mqtt";
  char* buf = static_cast<char*>(malloc(ORVI_P2P_MSG_QUEUE_MAX_MSG + 1));
  if (buf == nullptr) return;
  for (;;) {
    uint32_t len = ORVI_P2P_MSG_QUEUE_MAX_MSG;
    // Blocks until a message arrives. A failed pop ends the task, and teardown closes these queues
    // before joining the threads.
    if (orvi_p2p_msg_queue_pop(queue, nullptr, buf, &len) < 0) break;
    if (len >= CTX_SIGNALING_OUT_MAX) {
      // Dropped whole: a piece of it would not parse anyway.
      P2P_LOGE("%s msg too large: %d\n", name, static_cast<int>(len));
      continue;
    }
    cJSON* json = cJSON_ParseWithLength(buf, len);
    cJSON* header = cJSON_GetObjectItemCaseSensitive(json, "header");
    if (!cJSON_IsObject(header)) {
      P2P_LOGE("%s task: message without header dropped\n", name);
      cJSON_Delete(json);
      continue;
    }
    // Any "path" the sender set is replaced by the name of the task that delivers the message:
    // "lan" or "mqtt".
    cJSON_DeleteItemFromObjectCaseSensitive(header, "path");
    cJSON_AddStringToObject(header, "path", name);
    char* text = cJSON_PrintUnformatted(json);
    const cJSON* to = cJSON_GetObjectItemCaseSensitive(header, "to");
    const cJSON* moto = cJSON_GetObjectItemCaseSensitive(header, "moto_id");
    if (text != nullptr) {
      int text_len = static_cast<int>(strlen(text));
      // LAN messages go to the lan callback by "to". Cloud messages go to the moto callback when
      // "moto_id" is non-empty, otherwise to the mqtt callback by "to". A message with no usable
      // target is dropped.
      if (lan) {
        if (cJSON_IsString(to) && to->valuestring[0] != '\0' && ctx->options.on_signaling_lan != nullptr)
          ctx->options.on_signaling_lan(to->valuestring, text, text_len);
      } else if (cJSON_IsString(moto) && moto->valuestring[0] != '\0') {
        if (ctx->options.on_signaling_moto != nullptr) ctx->options.on_signaling_moto(moto->valuestring, text, text_len);
      } else if (cJSON_IsString(to) && to->valuestring[0] != '\0') {
        if (ctx->options.on_signaling_mqtt != nullptr) ctx->options.on_signaling_mqtt(to->valuestring, text, text_len);
      }
      cJSON_free(text);
    }
    cJSON_Delete(json);
  }
  P2P_LOGI("%s task quit\n", name);
  free(buf);
}

void* mqtt_thread(void* arg) {
  pthread_setname_np(pthread_self(), "orvi_p2p_mqtt_t");
  signaling_out(static_cast<RtcContext*>(arg), 0);
  return nullptr;
}

void* lan_thread(void* arg) {
  pthread_setname_np(pthread_self(), "orvi_p2p_lan_ta");
  signaling_out(static_cast<RtcContext*>(arg), 1);
  return nullptr;
}

// ---- init and deinit ----

void close_queues(RtcContext* ctx) {
  orvi_p2p_msg_queue_close(ctx->identity_queue);
  orvi_p2p_msg_queue_close(ctx->log_queue);
  orvi_p2p_msg_queue_close(ctx->inbox);
  orvi_p2p_msg_queue_close(ctx->cloud_out);
  orvi_p2p_msg_queue_close(ctx->lan_out);
}

// Stops what runs and frees everything; the init mutex is held.
void teardown(RtcContext* ctx) {
  // Order matters. stop and closed queues end the async and signalling loops. The result broadcast
  // wakes callers blocked on results. The wake-up byte and stop_async pull the worker out of
  // uv_run so it can be joined.
  ctx->stop = 1;
  close_queues(ctx);
  pthread_mutex_lock(&ctx->result_mutex);
  pthread_cond_broadcast(&ctx->result_cond);
  pthread_mutex_unlock(&ctx->result_mutex);
  ctx_wakeup(ctx);
  if (ctx->threads_started & THREAD_WORKER) {
    uv_async_send(ctx->stop_async);
    pthread_join(ctx->worker, nullptr);
  }
  // The worker has left the loop: the stop handle is closed here.
  uv_close(reinterpret_cast<uv_handle_t*>(ctx->stop_async), orvi_p2p_misc_release_uv_handle);
  uv_run(&ctx->loop, UV_RUN_DEFAULT);
  if (ctx->threads_started & THREAD_ASYNC) pthread_join(ctx->async_task, nullptr);
  if (ctx->threads_started & THREAD_MQTT) pthread_join(ctx->mqtt_task, nullptr);
  if (ctx->threads_started & THREAD_LAN) pthread_join(ctx->lan_task, nullptr);
  // Callers blocked in connect or listen have been released; wait for them
  // to leave before the context goes.
  while (g_users > 0) pthread_cond_wait(&g_users_cond, &g_init_mutex);
  // The sessions went with the worker: nothing protects media any more.
  if (ctx->srtp_inited) rtc_srtp_global_deinit();
  // The wake-up socket opened by ctx_wakeup, if any, is closed here.
  if (ctx->pipe_fd >= 0) close(ctx->pipe_fd);
  mbedtls_ctr_drbg_free(&ctx->drbg);
  mbedtls_entropy_free(&ctx->entropy);
  uv_loop_close(&ctx->loop);
  orvi_p2p_msg_queue_destroy(ctx->identity_queue);
  orvi_p2p_msg_queue_destroy(ctx->log_queue);
  orvi_p2p_msg_queue_destroy(ctx->inbox);
  orvi_p2p_msg_queue_destroy(ctx->cloud_out);
  orvi_p2p_msg_queue_destroy(ctx->lan_out);
  pthread_mutex_destroy(&ctx->result_mutex);
  pthread_cond_destroy(&ctx->result_cond);
  pthread_mutex_destroy(&ctx->session_mutex);
  pthread_cond_destroy(&ctx->session_cond);
  pthread_mutex_destroy(&ctx->recent_mutex);
  pthread_mutex_destroy(&ctx->pipe_mutex);
  pthread_mutex_destroy(&ctx->identity_mutex);
  free(ctx);
}

bool aes_callbacks_valid(const RtcAesCallbacks* aes) {
  if (aes->on_create == nullptr) return true;
  return aes->on_destroy != nullptr && aes->on_encrypt != nullptr && aes->on_decrypt != nullptr;
}

int start_thread(pthread_t* thread, void* (*run)(void*), RtcContext* ctx, const char* what) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    P2P_LOGE("pthread_attr_init failed, errno = %d, errstr = %s\n", errno, strerror(errno));
    return -1;
  }
  // Each library thread gets a 0x20000-byte (128 KiB) stack.
  int ret = pthread_attr_setstacksize(&attr, 0x20000);
  if (ret != 0) {
    P2P_LOGE("pthread_attr_setstacksize failed, errno = %d, errstr = %s\n", ret, strerror(ret));
    pthread_attr_destroy(&attr);
    return -1;
  }
  ret = pthread_create(thread, &attr, run, ctx);
  pthread_attr_destroy(&attr);
  if (ret != 0) {
    P2P_LOGE("create %s thread failed, errno = %d, errstr = %s\n", what, ret, strerror(ret));
    return -1;
  }
  return 0;
}

}  // namespace

RtcContext* ctx_get(void) { return g_ctx; }

// Public calls hold the context through these two, so deinit waits for them.
RtcContext* ctx_acquire(void) {
  pthread_mutex_lock(&g_init_mutex);
  RtcContext* ctx = g_ctx;
  // A context that is stopping is not handed out, so no new caller can enter it during teardown.
  if (ctx != nullptr && ctx->stop) ctx = nullptr;
  if (ctx != nullptr) g_users++;
  pthread_mutex_unlock(&g_init_mutex);
  return ctx;
}

void ctx_release(RtcContext*) {
  pthread_mutex_lock(&g_init_mutex);
  g_users--;
  pthread_cond_broadcast(&g_users_cond);
  pthread_mutex_unlock(&g_init_mutex);
}

void ctx_wakeup(RtcContext* ctx) {
  pthread_mutex_lock(&ctx->pipe_mutex);
  // Port 0 means the worker has not bound its pipe yet, so nothing is sent. The worker's 200 ms
  // tick bounds the wait for the inbox anyway.
  if (ctx->pipe_addr.sin_port != 0) {
    if (ctx->pipe_fd < 0) {
      ctx->pipe_fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (ctx->pipe_fd < 0) P2P_LOGE("ctx_worker_thread_wakeup: create socket failed\n");
      else P2P_LOGD("ctx_worker_thread_wakeup: create pipe ofd = %ld\n", static_cast<long>(ctx->pipe_fd));
    }
    if (ctx->pipe_fd >= 0) {
      char byte = 0;
      // EAGAIN is ignored: a full socket buffer already holds unread wake-up bytes. Any other
      // error closes the socket so the next call creates a new one.
      if (sendto(ctx->pipe_fd, &byte, 1, 0, reinterpret_cast<struct sockaddr*>(&ctx->pipe_addr),
                 sizeof(ctx->pipe_addr)) < 0 &&
          errno != EAGAIN) {
        P2P_LOGE("send to pipe failed, errno (%d), errstr (%s)\n", errno, strerror(errno));
        close(ctx->pipe_fd);
        ctx->pipe_fd = -1;
      }
    }
  }
  pthread_mutex_unlock(&ctx->pipe_mutex);
}

int ctx_post(RtcContext* ctx, uint32_t topic, const char* text, size_t len) {
  // An oversized message is not queued and returns 0 without waking the worker.
  if (len > ORVI_P2P_MSG_QUEUE_MAX_MSG) return 0;
  int result = orvi_p2p_msg_queue_push(ctx->inbox, topic, text, static_cast<uint32_t>(len));
  ctx_wakeup(ctx);
  return result;
}

void ctx_post_result(RtcContext* ctx, int handle, int result, uint32_t kind, const char* session_id) {
  pthread_mutex_lock(&ctx->result_mutex);
  // When the list is full, entries shift down one slot, dropping index 0, the oldest, to make room
  // at the end.
  if (ctx->result_count == CTX_MAX_RESULTS) {
    // Nobody took the oldest: it goes.
    memmove(&ctx->results[0], &ctx->results[1], sizeof(RtcSessionResult) * (CTX_MAX_RESULTS - 1));
    ctx->result_count--;
  }
  RtcSessionResult* r = &ctx->results[ctx->result_count++];
  memset(r, 0, sizeof(*r));
  r->handle = handle;
  r->result = result;
  r->kind = kind;
  snprintf(r->session_id, sizeof(r->session_id), "%s", session_id != nullptr ? session_id : "");
  pthread_cond_broadcast(&ctx->result_cond);
  pthread_mutex_unlock(&ctx->result_mutex);
}

int ctx_post_signaling_out(RtcContext* ctx, int lan, const char* text, size_t len) {
  orvi_p2p_msg_queue* queue = lan ? ctx->lan_out : ctx->cloud_out;
  // A message over the backlog limit or the largest message size is refused with 0.
  if (orvi_p2p_msg_queue_size(queue) >= CTX_SIGNALING_OUT_BACKLOG) return 0;
  if (len > ORVI_P2P_MSG_QUEUE_MAX_MSG) return 0;
  return orvi_p2p_msg_queue_push(queue, 0, text, static_cast<uint32_t>(len));
}

void ctx_take_identity(RtcContext* ctx, DtlsIdentity* out) {
  uint32_t len = sizeof(DtlsIdentity);
  pthread_mutex_lock(&ctx->identity_mutex);
  // Only a pop of exactly one whole identity replaces the current one. Otherwise the last identity
  // is reused.
  if (orvi_p2p_msg_queue_try_pop(ctx->identity_queue, nullptr, out, &len) == static_cast<int>(sizeof(DtlsIdentity)))
    ctx->current_identity = *out;
  else
    *out = ctx->current_identity;
  pthread_mutex_unlock(&ctx->identity_mutex);
}

uint32_t orvi_p2p_rtc_get_api_version(void) { return ORVI_P2P_API_VERSION; }

int orvi_p2p_rtc_get_p2p_skill(void) { return 3; }

int orvi_p2p_rtc_init(const RtcOptions* options) {
  if (options == nullptr) return -1;
  pthread_mutex_lock(&g_init_mutex);
  // A second init returns 0 and keeps the first context and its options.
  if (g_ctx != nullptr) {
    pthread_mutex_unlock(&g_init_mutex);
    return 0;
  }
  orvi_p2p_log_set_level(ORVI_P2P_LOG_INFO);
  orvi_p2p_relay_rtc_path_install();
  orvi_p2p_ice_rtc_path_install();
  P2P_LOGI("orvi p2p rtc sdk version: 0x%x, %s %s\n", ORVI_P2P_API_VERSION, kBuildDate, kBuildTime);
  // AES callbacks are optional, but once on_create is set, on_destroy, on_encrypt and on_decrypt
  // are all required.
  if (!aes_callbacks_valid(&options->cb.aes)) {
    P2P_LOGE("orvi p2p rtc init: aes callbacks incomplete\n");
    pthread_mutex_unlock(&g_init_mutex);
    return -1;
  }
  auto* ctx = static_cast<RtcContext*>(calloc(1, sizeof(RtcContext)));
  if (ctx == nullptr) {
    P2P_LOGE("orvi p2p rtc init: out of memory\n");
    pthread_mutex_unlock(&g_init_mutex);
    return -1;
  }
  if (uv_loop_init(&ctx->loop) != 0) {
    free(ctx);
    pthread_mutex_unlock(&g_init_mutex);
    return -1;
  }
  ctx->stop_async = static_cast<uv_async_t*>(calloc(1, sizeof(uv_async_t)));
  if (ctx->stop_async == nullptr || uv_async_init(&ctx->loop, ctx->stop_async, [](uv_async_t*) {}) != 0) {
    free(ctx->stop_async);
    uv_loop_close(&ctx->loop);
    free(ctx);
    pthread_mutex_unlock(&g_init_mutex);
    return -1;
  }
  // It must not keep the worker's final loop run alive.
  uv_unref(reinterpret_cast<uv_handle_t*>(ctx->stop_async));
  ctx->options = *options;
  // Forces a terminator at ORVI_P2P_LOCAL_ID_LEN, whatever the caller left in the copied id.
  ctx->options.local_id[ORVI_P2P_LOCAL_ID_LEN] = '\0';
  ctx_clamp_options(&ctx->options);
  ctx->pipe_fd = -1;
  pthread_mutex_init(&ctx->pipe_mutex, nullptr);
  pthread_mutex_init(&ctx->result_mutex, nullptr);
  pthread_cond_init(&ctx->result_cond, nullptr);
  pthread_mutex_init(&ctx->session_mutex, nullptr);
  pthread_cond_init(&ctx->session_cond, nullptr);
  pthread_mutex_init(&ctx->recent_mutex, nullptr);
  pthread_mutex_init(&ctx->identity_mutex, nullptr);
  mbedtls_entropy_init(&ctx->entropy);
  mbedtls_ctr_drbg_init(&ctx->drbg);
  ctx->inbox = orvi_p2p_msg_queue_create();
  ctx->log_queue = orvi_p2p_msg_queue_create();
  ctx->identity_queue = orvi_p2p_msg_queue_create();
  ctx->cloud_out = orvi_p2p_msg_queue_create();
  ctx->lan_out = orvi_p2p_msg_queue_create();
  bool failed = ctx->inbox == nullptr || ctx->log_queue == nullptr || ctx->identity_queue == nullptr ||
                ctx->cloud_out == nullptr || ctx->lan_out == nullptr;
  if (!failed) {
    int ret = mbedtls_ctr_drbg_seed(&ctx->drbg, mbedtls_entropy_func, &ctx->entropy, nullptr, 0);
    if (ret != 0) {
      P2P_LOGE("drbg seed failed! mbedtls_ctr_drbg_seed returned %d:%s\n", ret, "entropy");
      failed = true;
    }
  }
  if (!failed) {
    if (rtc_srtp_global_init() != 0) {
      P2P_LOGE("orvi p2p rtc init: srtp_init\n");
      failed = true;
    } else {
      ctx->srtp_inited = 1;
    }
  }
  // One identity is made before any thread starts, so ctx_take_identity always has one to return.
  if (!failed && ctx_make_identity(&ctx->current_identity) != 0) failed = true;
  if (!failed) {
    struct {
      pthread_t* thread;
      void* (*run)(void*);
      const char* what;
      int bit;
    } threads[] = {{&ctx->worker, worker_thread, "worker", THREAD_WORKER},
                   {&ctx->async_task, async_thread, "async worker", THREAD_ASYNC},
                   {&ctx->mqtt_task, mqtt_thread, "signaling mqtt worker", THREAD_MQTT},
                   {&ctx->lan_task, lan_thread, "signaling lan", THREAD_LAN}};
    // Stops at the first thread that fails. The bits set so far tell teardown which threads to
    // join.
    for (const auto& t : threads) {
      if (start_thread(t.thread, t.run, ctx, t.what) != 0) {
        failed = true;
        break;
      }
      ctx->threads_started |= t.bit;
    }
  }
  if (failed) {
    // teardown also undoes a partial init. g_ctx is never set, so nothing can acquire the failed
    // context.
    teardown(ctx);
    pthread_mutex_unlock(&g_init_mutex);
    return -1;
  }
  g_ctx = ctx;
  pthread_mutex_unlock(&g_init_mutex);
  return 0;
}

// Returns 0 whether or not the library was initialised.
int orvi_p2p_rtc_deinit(void) {
  P2P_LOGI("deinit\n");
  pthread_mutex_lock(&g_init_mutex);
  RtcContext* ctx = g_ctx;
  if (ctx != nullptr) {
    teardown(ctx);
    g_ctx = nullptr;
  }
  pthread_mutex_unlock(&g_init_mutex);
  return 0;
}
