// Public calls of the library: they post commands to the worker and wait for
// results, or act on a session found by handle while holding a reference.
#include <cjson/cJSON.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "rtc/orvi_p2p_ctx.h"
#include "rtc/orvi_p2p_session.h"
#include "util/orvi_p2p_log.h"
#include "util/orvi_p2p_misc.h"
#include "util/orvi_p2p_random.h"

namespace {

// The context returned must be given back with ctx_release. It is null, after logging text, when
// the library is not initialised.
RtcContext* acquire_or_log(const char* text = "p2p sdk not inited\n") {
  RtcContext* ctx = ctx_acquire();
  if (ctx == nullptr) P2P_LOGE("%s", text);
  return ctx;
}

// Replaces (or adds) a string member with n random characters; the AES key
// is 32 hex digits of 16 CSPRNG bytes, as the session layer decodes it.
void set_random_member(cJSON* object, const char* name, size_t n, bool hex) {
  // 64 bytes holds the 32 hex digits of the key. In hex mode n is ignored, and the key's length
  // comes from the 16-byte buffer alone.
  char value[64];
  if (hex) {
    uint8_t bytes[16];
    orvi_p2p_random_bytes(bytes, sizeof(bytes));
    orvi_p2p_hex_encode(value, sizeof(value), bytes, sizeof(bytes), 0);
  } else {
    orvi_p2p_random_string(value, n + 1);
  }
  // Deleting first keeps a single member of that name instead of adding a second one behind the
  // old value.
  cJSON_DeleteItemFromObjectCaseSensitive(object, name);
  cJSON_AddStringToObject(object, name, value);
}

// Takes the first result that matches; false when the library stops first.
bool wait_result(RtcContext* ctx, uint32_t kind, const char* session_id, RtcSessionResult* out) {
  // The result queue is shared with whoever posts results. Both the scan and the removal happen
  // under result_mutex.
  pthread_mutex_lock(&ctx->result_mutex);
  for (;;) {
    for (int i = 0; i < ctx->result_count; ++i) {
      RtcSessionResult* r = &ctx->results[i];
      // A null session_id matches any result of the kind, which is how listen takes whatever
      // arrives.
      if (r->kind != kind || (session_id != nullptr && strcmp(r->session_id, session_id) != 0)) continue;
      *out = *r;
      // Closing the gap keeps the remaining results in arrival order. With three queued, taking
      // index 0 moves two entries down.
      memmove(r, r + 1, sizeof(RtcSessionResult) * static_cast<size_t>(ctx->result_count - i - 1));
      ctx->result_count--;
      pthread_mutex_unlock(&ctx->result_mutex);
      return true;
    }
    // Stop is checked only after a full scan, so a result already queued is still returned while
    // the library stops.
    if (ctx->stop) break;
    // The queue is scanned again after every wake-up, so a wake without a matching result just
    // waits again.
    pthread_cond_wait(&ctx->result_cond, &ctx->result_mutex);
  }
  pthread_mutex_unlock(&ctx->result_mutex);
  return false;
}

// Consumes command: it is deleted even when printing fails, so callers never free it. Only a
// positive ctx_post result counts as posted.
int post_json(RtcContext* ctx, cJSON* command) {
  char* text = cJSON_PrintUnformatted(command);
  cJSON_Delete(command);
  if (text == nullptr) return -1;
  int result = ctx_post(ctx, CTX_TOPIC_CONTROL, text, strlen(text));
  cJSON_free(text);
  return result > 0 ? 0 : -1;
}

// args lives inside the returned tree, so deleting the command (post_json does) frees it too.
cJSON* command(const char* name, cJSON** args) {
  cJSON* json = cJSON_CreateObject();
  cJSON_AddStringToObject(json, "cmd", name);
  *args = cJSON_AddObjectToObject(json, "args");
  return json;
}

// A session of this handle, referenced; nothing when none is live.
RtcSessionEntry* session_acquire(RtcContext* ctx, int handle) {
  // The reference is taken before session_mutex is dropped, so the entry is counted as used before
  // the list can change. session_release gives it back.
  pthread_mutex_lock(&ctx->session_mutex);
  RtcSessionEntry* entry = ctx->sessions;
  while (entry != nullptr && entry->handle != handle) entry = entry->next;
  if (entry != nullptr) {
    pthread_mutex_lock(&entry->mutex);
    entry->refcount++;
    pthread_mutex_unlock(&entry->mutex);
  }
  pthread_mutex_unlock(&ctx->session_mutex);
  return entry;
}

void session_release(RtcSessionEntry* entry) {
  pthread_mutex_lock(&entry->mutex);
  entry->refcount--;
  pthread_mutex_unlock(&entry->mutex);
}

// The frame of every per-session call: the context and a referenced
// session of the right mode, or the call's early result (-1 not
// initialised, -EAGAIN no such live session or the wrong mode).
struct SessionRef {
  RtcContext* ctx = nullptr;
  RtcSessionEntry* entry = nullptr;
  RtcSession* session = nullptr;
  int error = 0;
  // mode: 0 any, 1 data channels, 2 WebRTC media.
  SessionRef(int handle, int mode) {
    // Whatever was acquired is released by the destructor, so every early return in a caller gives
    // back both references, including error returns.
    ctx = acquire_or_log();
    if (ctx == nullptr) {
      error = -1;
      return;
    }
    entry = session_acquire(ctx, handle);
    // Mode 1 needs a non-WebRTC session with channel 0, and mode 2 a WebRTC session with video. A
    // found entry without a session also gives -EAGAIN.
    if (entry != nullptr) session = static_cast<RtcSession*>(entry->session);
    if (session == nullptr || (mode == 1 && (session->params.webrtc || session->channels[0] == nullptr)) ||
        (mode == 2 && (!session->params.webrtc || session->video == nullptr)))
      error = -EAGAIN;
  }
  // References are dropped in the reverse order of taking them: session first, then context.
  ~SessionRef() {
    if (entry != nullptr) session_release(entry);
    if (ctx != nullptr) ctx_release(ctx);
  }
  // The channel of a checked index (the extra channel is max_channel_number).
  DataChannel* channel(int index, const char* what, int* result) {
    // Index channel_count (the extra channel) passes only when what is null. With 4 channels, user
    // calls accept 0 to 3, and the extra calls pass 4 with no name.
    if (index < 0 || static_cast<uint32_t>(index) > session->channel_count ||
        (what != nullptr && static_cast<uint32_t>(index) == session->channel_count)) {
      P2P_LOGE("%s: invalid channel number: %d/%d\n", what != nullptr ? what : "channel", index,
               static_cast<int>(session->channel_count));
      *result = -EIO;
      return nullptr;
    }
    return session->channels[index];
  }
};

// Posts a command that carries one text member (an id, never a secret).
int post_text_command(const char* log_text, const char* name, const char* member, const char* value) {
  RtcContext* ctx = acquire_or_log();
  if (ctx == nullptr) return -1;
  // A null value is posted as an empty string.
  const char* text = value != nullptr ? value : "";
  P2P_LOGI("%s: %s\n", log_text, text);
  cJSON* args = nullptr;
  cJSON* json = command(name, &args);
  cJSON_AddStringToObject(args, member, text);
  // The post result is not checked, so the call reports 0 even when posting fails.
  post_json(ctx, json);
  ctx_release(ctx);
  return 0;
}

}  // namespace

int orvi_p2p_rtc_reset_local_id(const char* local_id) {
  return post_text_command("try to reset local id", "reset", "local_id", local_id);
}

int orvi_p2p_rtc_connect(const char* remote_id, const char* token, int token_len, const char* trace_id, int lan_mode,
                         int timeout_ms) {
  RtcContext* ctx = acquire_or_log();
  if (ctx == nullptr) return -1;
  if (remote_id == nullptr) remote_id = "";
  if (trace_id == nullptr) trace_id = "";
  // The token must parse as a JSON object. Anything else, including an empty or null token, fails
  // with -EIO.
  cJSON* parsed = (token != nullptr && token_len > 0) ? cJSON_ParseWithLength(token, static_cast<size_t>(token_len))
                                                      : nullptr;
  if (!cJSON_IsObject(parsed)) {
    P2P_LOGE("connect failed: invalid token\n");
    cJSON_Delete(parsed);
    ctx_release(ctx);
    return -EIO;
  }
  cJSON* session = cJSON_GetObjectItemCaseSensitive(parsed, "session");
  // With no session object, one is made with empty uid and devId, and the branch below always
  // fills it with fresh random members.
  bool created = session == nullptr;
  if (created) {
    session = cJSON_AddObjectToObject(parsed, "session");
    cJSON_AddStringToObject(session, "uid", "");
    cJSON_AddStringToObject(session, "devId", "");
  }
  // In LAN mode, secrets are regenerated even when the token brings its own session. A session
  // member that is not an object gets nothing and fails the check below.
  if (cJSON_IsObject(session) && (created || lan_mode)) {
    set_random_member(session, "sessionId", 32, false);
    set_random_member(session, "icePassword", 24, false);
    set_random_member(session, "iceUfrag", 4, false);
    set_random_member(session, "aesKey", 32, true);
  }
  static const char* const kMembers[] = {"sessionId", "icePassword", "iceUfrag", "aesKey"};
  bool ok = cJSON_IsObject(session);
  // All four members must end up as strings, whether supplied in the token or generated.
  for (const char* name : kMembers) ok = ok && cJSON_IsString(cJSON_GetObjectItemCaseSensitive(session, name));
  if (!ok) {
    P2P_LOGE("connect failed: invalid token\n");
    cJSON_Delete(parsed);
    ctx_release(ctx);
    return -EIO;
  }
  char session_id[64];
  // The id is copied out now because parsed moves into the command and is deleted when it is
  // posted.
  snprintf(session_id, sizeof(session_id), "%s", cJSON_GetObjectItemCaseSensitive(session, "sessionId")->valuestring);
  char* printed = cJSON_PrintUnformatted(parsed);
  if (printed != nullptr) {
    size_t len = strlen(printed);
    // The masked copy gets 64 bytes more than the printed token. Logging is skipped quietly if
    // printing or allocation fails.
    char* masked = static_cast<char*>(malloc(len + 64));
    if (masked != nullptr) {
      ctx_mask_secrets(printed, len, masked, len + 64);
      P2P_LOGI("token: %s\n", masked);
      free(masked);
    }
    cJSON_free(printed);
  }
  P2P_LOGI("try connect to %s, token len = %d\n", remote_id, token_len);
  // The timeout is clamped to 1000–30000 ms: 500 becomes 1000, and 60000 becomes 30000.
  if (timeout_ms < 1000) timeout_ms = 1000;
  if (timeout_ms > 30000) timeout_ms = 30000;
  cJSON* args = nullptr;
  cJSON* json = command("connect", &args);
  cJSON_AddStringToObject(args, "remote_id", remote_id);
  // Ownership of parsed passes to the command tree here, so it must not be deleted separately
  // afterwards.
  cJSON_AddItemToObject(args, "token", parsed);
  cJSON_AddStringToObject(args, "trace_id", trace_id);
  cJSON_AddNumberToObject(args, "timeout_ms", timeout_ms);
  cJSON_AddNumberToObject(args, "lan_mode", lan_mode ? 1 : 0);
  // -ESRCH remains when posting fails or the library stops before a result arrives.
  int result = -ESRCH;
  RtcSessionResult r;
  // Kind-0 results are matched by session id, so concurrent connects each take their own result.
  if (post_json(ctx, json) == 0 && wait_result(ctx, 0, session_id, &r)) {
    if (r.result < 0) {
      P2P_LOGE("connect to %s timeout\n", remote_id);
      // A failed result that still carries a handle above 0 has that session closed with reason 0
      // before -ESRCH is returned.
      if (r.handle > 0) orvi_p2p_rtc_close(r.handle, 0);
    } else {
      result = r.handle;
    }
  }
  P2P_LOGI("connect to %s result %d\n", remote_id, result);
  ctx_release(ctx);
  return result;
}

// Blocks until a kind-1 result of any session id arrives, or until the library stops (then
// -EBUSY).
int orvi_p2p_rtc_listen(void) {
  RtcContext* ctx = acquire_or_log();
  if (ctx == nullptr) return -1;
  P2P_LOGI("try listen\n");
  int result = -EBUSY;
  RtcSessionResult r;
  while (wait_result(ctx, 1, nullptr, &r)) {
    // A handle of -1 ends listening without a session.
    if (r.handle == -1) {
      P2P_LOGI("listen break\n");
      break;
    }
    // Failed sessions are closed and waiting goes on, so the caller only ever gets a handle whose
    // result was not negative.
    if (r.result < 0) {
      P2P_LOGI("accept failed session\n");
      orvi_p2p_rtc_close(r.handle, 0);
      continue;
    }
    result = r.handle;
    break;
  }
  P2P_LOGI("listen result %d\n", result);
  ctx_release(ctx);
  return result;
}

int orvi_p2p_rtc_listen_break(void) {
  RtcContext* ctx = acquire_or_log();
  if (ctx == nullptr) return -1;
  P2P_LOGI("break listen\n");
  cJSON* args = nullptr;
  // Returns 0 whether or not the command could be posted.
  post_json(ctx, command("listen_break", &args));
  ctx_release(ctx);
  return 0;
}

int orvi_p2p_rtc_close(int handle, int reason) {
  RtcContext* ctx = acquire_or_log();
  if (ctx == nullptr) return -1;
  P2P_LOGI("close session %d\n", handle);
  cJSON* args = nullptr;
  cJSON* json = command("close", &args);
  char text[16];
  // The handle travels as a decimal string in the command.
  snprintf(text, sizeof(text), "%d", handle);
  cJSON_AddStringToObject(args, "handle", text);
  cJSON_AddNumberToObject(args, "reason", reason);
  // Only posts the close command. Nothing waits for the worker, so the session may still be live
  // when this returns.
  post_json(ctx, json);
  P2P_LOGI("close session %d over\n", handle);
  ctx_release(ctx);
  return 0;
}

int orvi_p2p_rtc_set_remote_online(const char* remote_id) {
  return post_text_command("set remote online", "set_remote_online", "remote_id", remote_id);
}

namespace {

// Drops entries from the oldest while 20 or more are listed or the oldest is
// 600000 ms old; the recent mutex is held.
void prune_recent(RtcContext* ctx) {
  // Only the oldest entry's age is tested, which relies on entries being appended in creation
  // order. Pruning to below CTX_MAX_RECENT leaves room for one append.
  uint64_t now = orvi_p2p_time_ms();
  while (ctx->recent_count > 0 &&
         (ctx->recent_count >= CTX_MAX_RECENT || now - ctx->recent[0].created_ms >= CTX_RECENT_MAX_AGE_MS)) {
    P2P_LOGD("ctx_del_session: session id: %s\n", ctx->recent[0].session_id);
    memmove(&ctx->recent[0], &ctx->recent[1], sizeof(RecentSession) * static_cast<size_t>(ctx->recent_count - 1));
    ctx->recent_count--;
  }
}

// Linear scan that returns the first match, or null.
RecentSession* find_recent(RtcContext* ctx, const char* session_id) {
  for (int i = 0; i < ctx->recent_count; ++i)
    if (strcmp(ctx->recent[i].session_id, session_id) == 0) return &ctx->recent[i];
  return nullptr;
}

// Appends an entry (the recent mutex is held); room is made first.
RecentSession* append_recent(RtcContext* ctx, const char* session_id) {
  // ctx_set_user_string appends without pruning, so a full table drops its oldest entry here
  // instead.
  if (ctx->recent_count == CTX_MAX_RECENT) {
    memmove(&ctx->recent[0], &ctx->recent[1], sizeof(RecentSession) * (CTX_MAX_RECENT - 1));
    ctx->recent_count--;
  }
  RecentSession* entry = &ctx->recent[ctx->recent_count++];
  // Zeroing leaves the user string empty until ctx_set_user_string fills it.
  memset(entry, 0, sizeof(*entry));
  entry->created_ms = orvi_p2p_time_ms();
  snprintf(entry->session_id, sizeof(entry->session_id), "%s", session_id);
  return entry;
}

}  // namespace

// Returns -1 when the id is already listed (a repeated offer) and 0 after adding it. Expired
// entries are pruned first, so an old id can be added again.
int ctx_add_session(RtcContext* ctx, const char* session_id) {
  pthread_mutex_lock(&ctx->recent_mutex);
  prune_recent(ctx);
  if (find_recent(ctx, session_id) != nullptr) {
    pthread_mutex_unlock(&ctx->recent_mutex);
    return -1;
  }
  P2P_LOGD("ctx_add_session: session id: %s\n", session_id);
  append_recent(ctx, session_id);
  pthread_mutex_unlock(&ctx->recent_mutex);
  return 0;
}

void ctx_set_user_string(RtcContext* ctx, const char* session_id, const char* user) {
  pthread_mutex_lock(&ctx->recent_mutex);
  RecentSession* entry = find_recent(ctx, session_id);
  // An unknown id gets a new entry, so a user string can be stored for a session that never sent
  // an offer.
  if (entry == nullptr) entry = append_recent(ctx, session_id);
  snprintf(entry->user, sizeof(entry->user), "%s", user);
  P2P_LOGD("ctx_set_user_string: session id: %s, user str: %s\n", session_id, entry->user);
  pthread_mutex_unlock(&ctx->recent_mutex);
}

int orvi_p2p_rtc_set_signaling_v2(int, const char* msg, int len, const char* user_string) {
  RtcContext* ctx = acquire_or_log("set signaling: sdk not init\n");
  if (ctx == nullptr) return -1;
  P2P_LOGI("orvi_p2p_rtc_set_signaling: msglen = %d\n", len);
  int result = 0;
  // If the parse fails json is null, and the chained lookups below all give null. The null json is
  // reported first.
  cJSON* json = (msg != nullptr && len > 0) ? cJSON_ParseWithLength(msg, static_cast<size_t>(len)) : nullptr;
  const cJSON* header = cJSON_GetObjectItemCaseSensitive(json, "header");
  const cJSON* sid = cJSON_GetObjectItemCaseSensitive(header, "sessionid");
  const cJSON* from = cJSON_GetObjectItemCaseSensitive(header, "from");
  const cJSON* type = cJSON_GetObjectItemCaseSensitive(header, "type");
  const cJSON* path = cJSON_GetObjectItemCaseSensitive(header, "path");
  if (json == nullptr) {
    P2P_LOGE("set signaling: not a json(%d bytes)\n", len);
    result = -1;
  } else if (!cJSON_IsString(sid) || !cJSON_IsString(from) || !cJSON_IsString(type) ||
             strlen(sid->valuestring) >= sizeof(RecentSession::session_id)) {
    P2P_LOGE("set signaling: invalid json\n");
    result = -1;
  } else {
    // Only offers are registered. A second offer with an id still listed is not forwarded; a
    // retransmit_signaling command goes to the worker instead, with path "mqtt" when the header
    // has none.
    bool repeated = strcmp(type->valuestring, "offer") == 0 && ctx_add_session(ctx, sid->valuestring) != 0;
    // The user string is stored for every valid message, repeated offers and non-offers included.
    // This runs after registration, so an offer's entry already exists.
    if (user_string != nullptr) ctx_set_user_string(ctx, sid->valuestring, user_string);
    if (repeated) {
      P2P_LOGI("got repeated offer, drop\n");
      cJSON* args = nullptr;
      cJSON* command_json = command("retransmit_signaling", &args);
      cJSON_AddStringToObject(args, "session_id", sid->valuestring);
      cJSON_AddStringToObject(args, "remote_id", from->valuestring);
      cJSON_AddStringToObject(args, "path", cJSON_IsString(path) ? path->valuestring : "mqtt");
      post_json(ctx, command_json);
    } else if (ctx_post(ctx, CTX_TOPIC_SIGNALING, msg, static_cast<size_t>(len)) <= 0) {
      result = -1;
    }
  }
  cJSON_Delete(json);
  P2P_LOGI("orvi_p2p_rtc_set_signaling: done\n");
  ctx_release(ctx);
  return result;
}

int orvi_p2p_rtc_set_signaling(int unused, const char* msg, int len) {
  return orvi_p2p_rtc_set_signaling_v2(unused, msg, len, nullptr);
}

// Returns 0 whenever the library is initialised, found or not. out is emptied first, so a miss or
// a bad message leaves an empty string.
int orvi_p2p_rtc_get_signaling_user_string(int, const char* msg, int len, char* out, int size) {
  RtcContext* ctx = acquire_or_log();
  if (ctx == nullptr) return -1;
  if (out != nullptr && size > 0) out[0] = '\0';
  cJSON* json = (msg != nullptr && len > 0) ? cJSON_ParseWithLength(msg, static_cast<size_t>(len)) : nullptr;
  const cJSON* header = cJSON_GetObjectItemCaseSensitive(json, "header");
  const cJSON* sid = cJSON_GetObjectItemCaseSensitive(header, "sessionid");
  if (json == nullptr) {
    P2P_LOGE("orvi_p2p_rtc_get_signaling_user_string: not json\n");
  } else if (!cJSON_IsObject(header)) {
    P2P_LOGE("orvi_p2p_rtc_get_signaling_user_string: no header\n");
  } else if (!cJSON_IsString(sid)) {
    P2P_LOGE("orvi_p2p_rtc_get_signaling_user_string: no sessionid\n");
  } else {
    bool found = false;
    pthread_mutex_lock(&ctx->recent_mutex);
    // Searched newest first, so the most recent entry of a session id wins.
    for (int i = ctx->recent_count - 1; i >= 0 && !found; --i) {
      if (strcmp(ctx->recent[i].session_id, sid->valuestring) != 0) continue;
      if (out != nullptr && size > 0) snprintf(out, static_cast<size_t>(size), "%s", ctx->recent[i].user);
      found = true;
    }
    pthread_mutex_unlock(&ctx->recent_mutex);
    if (!found) P2P_LOGW("orvi_p2p_rtc_get_signaling_user_string: get user str failed\n");
  }
  cJSON_Delete(json);
  ctx_release(ctx);
  return 0;
}

int orvi_p2p_rtc_get_session_info(int handle, RtcSessionInfo* info) {
  SessionRef ref(handle, 0);
  if (ref.error != 0) return ref.error;
  // A null info is checked only after the session lookup, so a bad handle still reports its own
  // error.
  if (info == nullptr) return -EAGAIN;
  RtcSession* s = ref.session;
  memset(info, 0, sizeof(*info));
  info->handle = handle;
  info->is_webrtc = s->params.webrtc;
  // Codec fields are fixed values, the same for every session.
  snprintf(info->audio_codec, sizeof(info->audio_codec), "%s", "PCMU");
  info->audio_sample_rate = 8000;
  info->audio_channels = 1;
  snprintf(info->video_codec, sizeof(info->video_codec), "%s", "H264");
  info->video_clock_rate = 90000;
  // The record's fields are narrower than the session's: cut, not overrun.
  snprintf(info->trace_id, sizeof(info->trace_id), "%.*s", static_cast<int>(sizeof(info->trace_id) - 1),
           s->params.trace_id);
  snprintf(info->session_id, sizeof(info->session_id), "%s", s->params.session_id);
  snprintf(info->sub_dev_id, sizeof(info->sub_dev_id), "%.*s", static_cast<int>(sizeof(info->sub_dev_id) - 1),
           s->params.sub_dev_id);
  info->stream_type = s->params.stream_type;
  return 0;
}

int orvi_p2p_rtc_check_closed(int handle) {
  SessionRef ref(handle, 0);
  if (ref.error != 0) return ref.error;
  RtcSession* s = ref.session;
  // Closed, or missing, is -EACCES. WebRTC sessions look at the incoming audio list, and data
  // sessions at channel 0's receive pool.
  if (s->params.webrtc)
    return s->audio_in == nullptr || orvi_p2p_rtc_packet_list_is_closed(s->audio_in) ? -EACCES : 0;
  return s->channels[0] == nullptr || orvi_p2p_mbuf_pool_is_closed(s->channels[0]->rcv_pool) ? -EACCES : 0;
}

int orvi_p2p_rtc_push_frame(int handle, const RtcMediaFrame* frame) {
  SessionRef ref(handle, 2);
  if (ref.error != 0) return ref.error;
  // A null frame is a successful no-op, reached only after the session checks.
  if (frame == nullptr) return 0;
  return rtc_media_push_frame(ref.session, frame);
}

int orvi_p2p_rtc_recv_frame(int handle, RtcMediaFrame* frame) {
  // An unusable output frame returns 0 before any context or session is acquired.
  if (frame == nullptr || frame->data == nullptr || frame->capacity == 0) return 0;
  SessionRef ref(handle, 2);
  if (ref.error != 0) return ref.error;
  return rtc_media_recv_frame(ref.session, frame);
}

namespace {

int channel_send(int handle, int channel, bool extra, const void* data, int len, int timeout_ms) {
  SessionRef ref(handle, 1);
  if (ref.error != 0) return ref.error;
  char what[48];
  snprintf(what, sizeof(what), "rtc %d send", handle);
  int result = 0;
  // The extra channel is addressed by index channel_count with a null name, which is what lets
  // SessionRef::channel accept that index.
  DataChannel* ch = ref.channel(extra ? static_cast<int>(ref.session->channel_count) : channel,
                                extra ? nullptr : what, &result);
  if (ch == nullptr) return result;
  // Logs only when datachan_stamp_first reports that it recorded the first write time.
  if (datachan_stamp_first(&ch->first_write_ms)) P2P_LOGI("channel %u first write\n", ch->index);
  result = datachan_write(ch, static_cast<const uint8_t*>(data), len, timeout_ms);
  // The user's bytes only: the session's own in-band messages are not.
  if (result > 0) ch->bytes_written += static_cast<uint64_t>(result);
  P2P_LOGT("channel id %u, send rc = %d\n", ch->index, result);
  return result;
}

int channel_recv(int handle, int channel, bool extra, void* buf, int* len, int timeout_ms) {
  // *len is zeroed before any check, so every failure reports no bytes. The caller's capacity is
  // restored only once the checks pass.
  int capacity = len != nullptr ? *len : 0;
  if (len != nullptr) *len = 0;
  SessionRef ref(handle, 1);
  if (ref.error != 0) return ref.error;
  int result = 0;
  DataChannel* ch = ref.channel(extra ? static_cast<int>(ref.session->channel_count) : channel,
                                extra ? nullptr : "recv", &result);
  if (ch == nullptr) return result;
  // Buffer checks come after the channel checks, so a bad handle or index reports its own error
  // before -ESRCH.
  if (buf == nullptr || len == nullptr || capacity <= 0) return -ESRCH;
  *len = capacity;
  return datachan_read(ch, static_cast<uint8_t*>(buf), len, timeout_ms);
}

}  // namespace

int orvi_p2p_rtc_send(int handle, int channel, const void* data, int len, int timeout_ms) {
  return channel_send(handle, channel, false, data, len, timeout_ms);
}

int orvi_p2p_rtc_send_extra(int handle, const void* data, int len, int timeout_ms) {
  return channel_send(handle, 0, true, data, len, timeout_ms);
}

int orvi_p2p_rtc_recv(int handle, int channel, void* buf, int* len, int timeout_ms) {
  return channel_recv(handle, channel, false, buf, len, timeout_ms);
}

int orvi_p2p_rtc_recv_extra(int handle, void* buf, int* len, int timeout_ms) {
  return channel_recv(handle, 0, true, buf, len, timeout_ms);
}

int orvi_p2p_rtc_check_buffer(int handle, int channel, int* send_backlog, int* recv_backlog) {
  SessionRef ref(handle, 1);
  if (ref.error != 0) return ref.error;
  int result = 0;
  DataChannel* ch = ref.channel(channel, "check buffer", &result);
  if (ch == nullptr) return result;
  // Backlogs are what orvi_p2p_mbuf_pool_over_mark reports for each pool. A null pointer skips
  // that side.
  if (send_backlog != nullptr) *send_backlog = static_cast<int>(orvi_p2p_mbuf_pool_over_mark(ch->snd_pool));
  if (recv_backlog != nullptr) *recv_backlog = static_cast<int>(orvi_p2p_mbuf_pool_over_mark(ch->rcv_pool));
  return 0;
}

int rtc_session_tcp_copies(int handle, RtcTcpCopyCounts* out) {
  SessionRef ref(handle, 1);
  if (ref.error != 0) return ref.error;
  const RtcTcpCopies& c = ref.session->tcp_copies;
  *out = {c.sent.load(), c.held.load(), c.transmissions.load(), c.most_queued.load(), c.late.load()};
  return 0;
}

int orvi_p2p_rtc_get_unsent_count(int handle, int channel) {
  SessionRef ref(handle, 1);
  if (ref.error != 0) return ref.error;
  int result = 0;
  DataChannel* ch = ref.channel(channel, "get unsent count", &result);
  if (ch == nullptr) return result;
  // The count is the number of segments KCP still holds for sending, queued plus awaiting
  // acknowledgement, not bytes.
  return ikcp_waitsnd(ch->kcp);
}
