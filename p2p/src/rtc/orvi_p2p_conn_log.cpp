// The connection record of a session, built on the worker when the session
// closes and posted to the log queue.
#include "rtc/orvi_p2p_conn_log.h"

#include <cjson/cJSON.h>

#include <cstring>
#include <initializer_list>

#include "rtc/orvi_p2p_session.h"
#include "util/orvi_p2p_log.h"

namespace {

// Indexed by the RTC_PATH_* value, which gives each path's key in the handshake object.
const char* const kPathKeys[RTC_PATH_KINDS] = {"ice", "udp", "tcp"};

void add_time(cJSON* obj, const char* key, uint64_t at, uint64_t created) {
  cJSON_AddNumberToObject(obj, key, rtc_conn_log_time(at, created));
}

// Server tokens carry TURN and relay credentials: the record says which
// were given, never what they hold.
void add_tokens(const RtcSession* s, cJSON* open) {
  static const char* const kTokenKeys[RTC_PATH_KINDS] = {"ice_token", "udp_token", "tcp_token"};
  for (int k = 0; k < RTC_PATH_KINDS; ++k) {
    // Writes "***" only for a token that is present and non-empty. A missing token leaves its key
    // out.
    if (s->params.tokens[k] != nullptr && s->params.tokens[k][0] != '\0')
      cJSON_AddStringToObject(open, kTokenKeys[k], "***");
  }
}

uint32_t buffer_entries(const RtcSession* s) {
  if (s->params.webrtc) return 0;
  // Data mode lists at most ORVI_P2P_MAX_CHANNELS buffer sizes. WebRTC mode lists none.
  return s->channel_count < ORVI_P2P_MAX_CHANNELS ? s->channel_count : ORVI_P2P_MAX_CHANNELS;
}

cJSON* build_open(const RtcSession* s) {
  const RtcOptions& o = s->ctx->options;
  cJSON* open = cJSON_CreateObject();
  if (open == nullptr) return nullptr;
  // init_time is the absolute creation stamp. The other times in the record are relative to it.
  cJSON_AddNumberToObject(open, "init_time", static_cast<double>(s->created_ms));
  add_tokens(s, open);
  cJSON_AddNumberToObject(open, "connect_limit_time_ms", s->params.connect_timeout_ms);
  cJSON_AddNumberToObject(open, "video_bitrate_kbps", o.video_bitrate_kbps);
  cJSON_AddNumberToObject(open, "max_session_number", o.max_session_number);
  cJSON_AddNumberToObject(open, "max_channel_number", o.max_channel_number);
  cJSON* send = cJSON_AddArrayToObject(open, "max_send_buffer_size");
  cJSON* recv = cJSON_AddArrayToObject(open, "max_recv_buffer_size");
  // Returns the partial object rather than null, so "open" is still attached, just without the
  // buffer arrays.
  if (send == nullptr || recv == nullptr) {
    P2P_LOGE("ctx_session_upload_log_connection_open error: create channel buffer bytes object failed\n");
    return open;
  }
  // Each channel index adds one entry to both arrays, keeping send and recv aligned by index.
  for (uint32_t i = 0; i < buffer_entries(s); ++i) {
    cJSON_AddItemToArray(send, cJSON_CreateNumber(o.max_send_buffer_size[i]));
    cJSON_AddItemToArray(recv, cJSON_CreateNumber(o.max_recv_buffer_size[i]));
  }
  return open;
}

void add_candidates(cJSON* hs, const char* key, const orvi_p2p_sdp& sdp, uint64_t created) {
  cJSON* list = cJSON_AddArrayToObject(hs, key);
  if (list == nullptr) return;
  // Bounded by both the stated count and the array capacity, so an oversized count cannot read
  // past the candidates.
  for (uint32_t i = 0; i < sdp.candidate_count && i < ORVI_P2P_SDP_MAX_CANDIDATES; ++i) {
    cJSON* item = cJSON_CreateObject();
    cJSON_AddStringToObject(item, "candidate", sdp.candidates[i].text);
    add_time(item, "time", sdp.candidates[i].added_ms, created);
    cJSON_AddItemToArray(list, item);
  }
}

cJSON* build_handshake(const RtcSession* s) {
  const uint64_t c = s->created_ms;
  cJSON* hs = cJSON_CreateObject();
  cJSON* time = cJSON_AddObjectToObject(hs, "time");
  cJSON* signaling = cJSON_AddObjectToObject(time, "signaling");
  if (hs == nullptr || time == nullptr || signaling == nullptr) {
    P2P_LOGE("ctx_session_upload_log_connection_handshak error: create json item failed\n");
    return hs;
  }
  add_time(signaling, "mqtt", s->arrival_ms[SIGNALING_PATH_CLOUD], c);
  add_time(signaling, "http", s->arrival_ms[SIGNALING_PATH_HTTP], c);
  add_time(signaling, "lan", s->arrival_ms[SIGNALING_PATH_LAN], c);
  add_time(signaling, "relay", s->arrival_ms[SIGNALING_PATH_RELAY], c);
  add_time(time, "answer", s->remote_sdp_ms, c);
  add_time(time, "dtls_handshake", s->stream_entered_ms, c);
  add_time(time, "connected", s->connected_ms, c);
  add_time(time, "remote_online", s->remote_online_ms, c);
  // Each path adds what it knows; one that never started reports nothing.
  for (int k : {RTC_PATH_TCP, RTC_PATH_UDP, RTC_PATH_ICE}) {
    cJSON* part = cJSON_AddObjectToObject(hs, kPathKeys[k]);
    RtcPath* path = s->paths[k];
    if (part == nullptr) {
      P2P_LOGE("ctx_session_upload_log_connection_handshak error: create json item failed\n");
      continue;
    }
    if (path != nullptr && path->ops->report != nullptr) path->ops->report(path, c, part);
  }
  add_candidates(hs, "local_candidates", s->local_sdp, c);
  add_candidates(hs, "remote_candidates", s->remote_sdp, c);
  return hs;
}

cJSON* build_close(const RtcSession* s) {
  const uint64_t c = s->created_ms;
  cJSON* close = cJSON_CreateObject();
  if (close == nullptr) {
    P2P_LOGE("ctx_session_upload_log_connection_close error: create json object failed\n");
    return nullptr;
  }
  // The close time is the session's failed stamp, relative to creation, or -1 if it was never
  // stamped.
  add_time(close, "close_time_ms", s->failed_ms, c);
  cJSON_AddNumberToObject(close, "close_reason", s->close_reason);
  cJSON_AddNumberToObject(close, "close_reason_local", s->local_close_reason);
  cJSON_AddNumberToObject(close, "ipv4_nat_type", s->nat_type[0]);
  cJSON_AddNumberToObject(close, "ipv6_nat_type", s->nat_type[1]);
  cJSON* info = cJSON_AddObjectToObject(close, "channel_info");
  if (info == nullptr) {
    P2P_LOGE("ctx_session_upload_log_connection_close error: create channel bytes object failed\n");
    return close;
  }
  static const char* const kKeys[] = {"write_bytes",        "read_bytes",         "send_bytes",
                                      "recv_bytes",         "socket_send_bytes",  "socket_recv_bytes",
                                      "first_send_time_ms", "first_write_time_ms", "first_read_time_ms",
                                      "first_read_try_time_ms", "first_data_time_ms"};
  // kCount is 11. The none and values arrays below must list their entries in the same order as
  // kKeys.
  constexpr int kCount = sizeof(kKeys) / sizeof(kKeys[0]);
  cJSON* lists[kCount];
  for (int i = 0; i < kCount; ++i) {
    lists[i] = cJSON_AddArrayToObject(info, kKeys[i]);
    if (lists[i] == nullptr) {
      // If any array cannot be made, channel_info is returned without per-channel data.
      P2P_LOGE("ctx_session_upload_log_connection_close error: create json item failed\n");
      return close;
    }
  }
  // Data mode: every channel and the extra one (counters of the channel
  // layer, times since creation or -1).
  const uint32_t n = s->params.webrtc ? 0 : s->channel_count + 1;
  for (uint32_t i = 0; i < n && i <= ORVI_P2P_MAX_CHANNELS; ++i) {
    const DataChannel* ch = s->channels[i];  // the extra channel follows the others
    if (ch == nullptr) {
      // A missing channel still adds one entry to every list, zero for counters and -1 for times,
      // so index i means the same channel in each list.
      const double none[kCount] = {0, 0, 0, 0, 0, 0, -1, -1, -1, -1, -1};
      for (int k = 0; k < kCount; ++k) cJSON_AddItemToArray(lists[k], cJSON_CreateNumber(none[k]));
      continue;
    }
    const double values[kCount] = {
        static_cast<double>(ch->bytes_written.load()),
        static_cast<double>(ch->bytes_read.load()),
        static_cast<double>(ch->bytes_sent),
        static_cast<double>(ch->bytes_received),
        static_cast<double>(ch->socket_send_bytes),
        static_cast<double>(ch->socket_recv_bytes),
        rtc_conn_log_time(ch->first_send_ms, c),
        rtc_conn_log_time(ch->first_write_ms.load(), c),
        rtc_conn_log_time(ch->first_read_ms.load(), c),
        rtc_conn_log_time(ch->first_read_try_ms.load(), c),
        rtc_conn_log_time(ch->first_data_ms, c),
    };
    for (int k = 0; k < kCount; ++k) cJSON_AddItemToArray(lists[k], cJSON_CreateNumber(values[k]));
  }
  return close;
}

}  // namespace

double rtc_conn_log_time(uint64_t at, uint64_t created) {
  // With created 1000: at 0 gives -1, at 1250 gives 250, and at 900 gives 0, because earlier
  // stamps are clamped.
  if (at == 0) return -1;
  return at >= created ? static_cast<double>(at - created) : 0;
}

// A part that cannot be built is left out rather than failing the whole record. Null only when the
// root object itself cannot be made.
cJSON* rtc_conn_log_build(const RtcSession* s) {
  cJSON* root = cJSON_CreateObject();
  if (root == nullptr) {
    P2P_LOGE("ctx_session_upload_log_connection error: create json object failed\n");
    return nullptr;
  }
  const RtcSessionParams& p = s->params;
  cJSON_AddStringToObject(root, "type", "connection");
  cJSON_AddStringToObject(root, "connection_type", p.webrtc ? "webrtc" : "kcp");
  cJSON_AddStringToObject(root, "session_id", p.session_id);
  cJSON_AddStringToObject(root, "trace_id", p.trace_id);
  cJSON_AddStringToObject(root, "moto_id", p.moto_id);
  cJSON_AddStringToObject(root, "sub_dev_id", p.sub_dev_id);
  cJSON_AddNumberToObject(root, "session_handle", s->entry.handle);
  // Role 0 is reported as caller, and any other value as callee.
  cJSON_AddStringToObject(root, "role", p.role == 0 ? "caller" : "callee");
  cJSON_AddStringToObject(root, "local_id", s->ctx->options.local_id);
  cJSON_AddStringToObject(root, "remote_id", p.remote_id);
  cJSON_AddStringToObject(root, "sdk_version", "orvi_p2p_sdk_v3.3.1");
  cJSON* open = build_open(s);
  if (open == nullptr) {
    P2P_LOGE("ctx_session_upload_log_connection_open error: create json item failed\n");
  } else {
    cJSON_AddItemToObject(root, "open", open);
  }
  cJSON* hs = build_handshake(s);
  if (hs != nullptr) cJSON_AddItemToObject(root, "handshake", hs);
  cJSON* close = build_close(s);
  if (close != nullptr) cJSON_AddItemToObject(root, "close", close);
  return root;
}

void rtc_conn_log_post(RtcSession* s) {
  cJSON* root = rtc_conn_log_build(s);
  if (root == nullptr) return;
  char* text = cJSON_PrintUnformatted(root);
  // The tree is freed as soon as it is printed. Only the text goes on to the queue.
  cJSON_Delete(root);
  if (text == nullptr) {
    P2P_LOGE("ctx_session_upload_log_connection_open error: print json failed\n");
    return;
  }
  // Above the backlog limit the record is dropped with a warning instead of growing the queue.
  if (orvi_p2p_msg_queue_size(s->ctx->log_queue) < RTC_CONN_LOG_QUEUE_MAX) {
    orvi_p2p_msg_queue_push(s->ctx->log_queue, CTX_TOPIC_LOG, text, static_cast<uint32_t>(strlen(text)));
  } else {
    P2P_LOGW("rtc session %d connection record dropped: log queue full\n", s->entry.handle);
  }
  // The printed text is freed after the push attempt on both branches.
  cJSON_free(text);
}
