// Sessions: creation (caller from "connect", callee from an offer), the
// four-state machine on a 5 ms timer, path events and weights, data-mode
// packet routing, signalling send and retransmission, close paths and the
// worker-only release at reference count 0.
#include "rtc/orvi_p2p_session.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pool/orvi_p2p_slab.h"
#include "rtc/orvi_p2p_conn_log.h"
#include "util/orvi_p2p_log.h"
#include "util/orvi_p2p_misc.h"
#include "util/orvi_p2p_random.h"

namespace {

const char* const kStateNames[] = {"P2P_CONNECT", "DTLS_SRTP_KEY_NEGO", "STREAM", "FAILED"};

uint32_t now32() { return static_cast<uint32_t>(orvi_p2p_time_ms()); }

// Copies text into a field of size bytes, cut to fit on purpose: the local id
// is longer than an SDP cname, and a caller's trace id longer than the
// signalling header carries.
void copy_text(char* out, size_t size, const char* text) {
  snprintf(out, size, "%.*s", static_cast<int>(size - 1), text != nullptr ? text : "");
}

bool decode_key(const char* hex, uint8_t key[16]) {
  if (hex == nullptr || strlen(hex) != 32) return false;
  for (int i = 0; i < 16; ++i) {
    int hi = orvi_p2p_hex_value(hex[2 * i]), lo = orvi_p2p_hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    key[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

int refcount(RtcSession* s) {
  pthread_mutex_lock(&s->entry.mutex);
  int n = s->entry.refcount;
  pthread_mutex_unlock(&s->entry.mutex);
  return n;
}

void unlink_session(RtcSession* s) {
  RtcContext* ctx = s->ctx;
  pthread_mutex_lock(&ctx->session_mutex);
  for (RtcSessionEntry** p = &ctx->sessions; *p != nullptr; p = &(*p)->next) {
    if (*p == &s->entry) {
      *p = s->entry.next;
      break;
    }
  }
  pthread_mutex_unlock(&ctx->session_mutex);
  pthread_mutex_lock(&s->entry.mutex);
  s->entry.refcount--;
  pthread_mutex_unlock(&s->entry.mutex);
  s->closing = 2;
}

// ---- paths ----

void recompute_weights(RtcSession* s) {
  rtc_path_weights(s->status, s->weight);
  s->transport_updates++;
  P2P_LOGI("rtc %d transport update %u: %d %d %d, %u %u %u\n", s->entry.handle, s->transport_updates, s->status[0],
           s->status[1], s->status[2], s->weight[0], s->weight[1], s->weight[2]);
}

void on_path_status(void* user, int kind, int status) {
  auto* s = static_cast<RtcSession*>(user);
  if (kind < 0 || kind >= RTC_PATH_KINDS) return;
  P2P_LOGI("rtc session %d on %s status: %d, cost: %llu\n", s->entry.handle, rtc_path_name(kind), status,
           static_cast<unsigned long long>(orvi_p2p_time_ms() - s->created_ms));
  // A failure always counts; otherwise only a step up does.
  if (status < 0 || status > s->status[kind]) {
    s->status[kind] = status < 0 ? -1 : status;
    recompute_weights(s);
  }
}

void on_path_data(void* user, int kind, const uint8_t* data, size_t len) {
  auto* s = static_cast<RtcSession*>(user);
  if (kind < 0 || kind >= RTC_PATH_KINDS) return;
  s->bytes_received[kind] += len;
  if (s->status[kind] == 1) {
    P2P_LOGI("rtc %d on %s data, cost: %llu\n", s->entry.handle, rtc_path_name(kind),
             static_cast<unsigned long long>(orvi_p2p_time_ms() - s->created_ms));
    s->status[kind] = 2;
    recompute_weights(s);
  }
  rtc_session_on_packet(s, kind, data, len);
}

// A candidate line as the SDP records list it: without its line end.
void add_sdp_candidate(orvi_p2p_sdp* sdp, const char* line) {
  char text[512];
  size_t len = strcspn(line, "\r\n");
  if (len == 0 || len >= sizeof(text)) return;
  memcpy(text, line, len);
  text[len] = '\0';
  orvi_p2p_sdp_add_candidate(sdp, text);
}

void on_path_candidate(void* user, int status, const char* candidate) {
  auto* s = static_cast<RtcSession*>(user);
  P2P_LOGI("on local ice candidate: status[%d] %.*s\n", status,
           candidate != nullptr ? static_cast<int>(strcspn(candidate, "\r\n")) : 0,
           candidate != nullptr ? candidate : "");
  if (status != 0 || candidate == nullptr) return;
  add_sdp_candidate(&s->local_sdp, candidate);
  cJSON* msg = cJSON_CreateObject();
  cJSON_AddStringToObject(msg, "candidate", candidate);
  char* text = rtc_session_build_message(s, "candidate", msg);
  if (text != nullptr) {
    rtc_session_send_signaling(s, text, 0);
    cJSON_free(text);
  }
}

void on_path_nat_type(void* user, int family, int type) {
  auto* s = static_cast<RtcSession*>(user);
  if (family == 2) s->nat_type[0] = type;
  if (family == 10) s->nat_type[1] = type;
}

// The peer's end of candidates ("candidate" with an empty text) tells ICE
// that no more pairs will come: it then fails as soon as every check has,
// instead of waiting out its time-out. It is handed over once ICE exists and
// the peer's SDP (credentials and the candidates it lists) is applied, so an
// end marker that overtakes the SDP cannot end the checks before they begin.
void hand_end_of_candidates(RtcSession* s) {
  RtcPath* ice = s->paths[RTC_PATH_ICE];
  if (!s->remote_candidates_done || s->remote_candidates_handed || s->remote_sdp_ms == 0 || ice == nullptr ||
      ice->ops->add_remote_candidate == nullptr)
    return;
  s->remote_candidates_handed = 1;
  ice->ops->add_remote_candidate(ice, "");
}

void create_path(RtcSession* s, int kind) {
  s->status[kind] = -1;
  const char* token = s->params.tokens[kind];
  if (token == nullptr || token[0] == '\0') return;
  RtcPathConfig config = {&s->ctx->loop,
                          kind,
                          s->params.role == 0 ? 1 : 0,
                          s->ctx->options.local_id,
                          s->params.remote_id,
                          s->params.session_id,
                          token,
                          s->params.ice_ufrag,
                          s->params.ice_pwd};
  RtcPathEvents events = {s, on_path_status, on_path_data, on_path_candidate, on_path_nat_type};
  s->paths[kind] = rtc_path_create(&config, &events);
  if (s->paths[kind] == nullptr) {
    P2P_LOGE("rtc session %d create %s session failed\n", s->entry.handle, rtc_path_name(kind));
    return;
  }
  s->status[kind] = 0;
  if (kind == RTC_PATH_ICE && s->paths[kind]->ops->add_remote_candidate != nullptr) {
    for (uint32_t i = 0; i < s->remote_sdp.candidate_count; ++i)
      s->paths[kind]->ops->add_remote_candidate(s->paths[kind], s->remote_sdp.candidates[i].text);
    hand_end_of_candidates(s);
  }
}

void hand_credentials(RtcSession* s) {
  if (!s->remote_credentials_pending) return;
  s->remote_credentials_pending = 0;
  RtcPath* ice = s->paths[RTC_PATH_ICE];
  if (ice != nullptr && ice->ops->set_remote_credentials != nullptr)
    ice->ops->set_remote_credentials(ice, s->remote_sdp.ice_ufrag, s->remote_sdp.ice_pwd);
}

int send_path(RtcSession* s, int kind, const uint8_t* data, size_t len) {
  RtcPath* path = s->paths[kind];
  if (path == nullptr) return -1;
  s->bytes_sent[kind] += len;
  return path->ops->send(path, data, len);
}

int dtls_send(void* user, const uint8_t* data, size_t len) {
  auto* s = static_cast<RtcSession*>(user);
  return send_path(s, RTC_PATH_ICE, data, len) == 0 ? 0 : -1;
}

// Why a data segment TCP already carried goes over TCP again. TCP delivers
// to the relay and the relay to the peer's socket, but the peer's reliable
// transport may still refuse the segment (beyond its receive window, which
// the first burst of a channel can overrun before the peer's window is
// known; no receive buffer; channels not set up yet), and a relay drops what
// comes before it has paired both ends. A segment refused that way and never
// sent again stalled its channel for good, so TCP takes a copy of a segment
// whose retransmission time-out ran out. Fast retransmissions (the
// duplicates reordering between paths causes) stay off TCP, and so does a
// timed-out copy while the TCP write queue still holds bytes: the earlier
// copy is then most likely still waiting there. On a starved CPU (or a slow
// relay) the queue delay outgrows the time-out; every segment in flight then
// timed out again and again, its copies queued behind the first ones, the
// queue grew without end (tens of MB) and new data hardly moved. For the
// same reason the copies of one segment back off, as the reliable transport
// itself resends at a steady time-out: TCP takes its 8th, 16th, 32nd...
// transmission only (the first copy a second or more after the segment,
// when the acknowledgements of a busy relay had time to come back).
// A copy due while bytes wait is owed: under load the queue is rarely empty
// just then, and the next power of two is as many time-outs away as the
// segment has had (minutes once a slow path made the time-out long). An
// owed copy takes TCP on the segment's first time-out that finds nothing
// waiting; then the schedule goes on. The mark lives with the segment, so
// an acknowledged one is forgotten with it, and every segment of a burst
// whose copies were held in one flush is owed its own.
bool tcp_copy_due(uint32_t transmissions) {
  return transmissions >= 8 && (transmissions & (transmissions - 1)) == 0;
}

const uint32_t kTcpCopyOwed = 1;  // bit of a segment's note

size_t tcp_unsent(RtcSession* s) {
  RtcPath* path = s->paths[RTC_PATH_TCP];
  return path != nullptr && path->ops->unsent != nullptr ? path->ops->unsent(path) : 0;
}

// A copy that takes TCP: counted, with the transmission it went on (a late
// one apart) and the bytes it went behind.
void note_tcp_copy(RtcSession* s, uint32_t transmissions, bool late) {
  RtcTcpCopies* c = &s->tcp_copies;
  if (late) {
    c->late++;
  } else {
    c->sent++;
    c->transmissions |= uint64_t{1} << (transmissions < 63 ? transmissions : 63);
  }
  uint64_t queued = tcp_unsent(s);
  if (queued > c->most_queued) c->most_queued = queued;
}

// Whether a copy (a data segment TCP already carried) takes TCP now, on
// its schedule or owed; *late tells which.
bool tcp_copy_allowed(RtcSession* s, const ikcpcb* kcp, bool* late) {
  uint32_t transmissions = kcp->out_timed_out;
  if (transmissions == 0) return false;
  bool due = tcp_copy_due(transmissions);
  uint32_t* note = kcp->out_note;
  bool owed = note != nullptr && (*note & kTcpCopyOwed) != 0;
  if (!due && !owed) return false;
  if (tcp_unsent(s) != 0) {
    if (due) {
      s->tcp_copies.held++;
      if (note != nullptr) *note |= kTcpCopyOwed;
    }
    return false;
  }
  if (note != nullptr) *note &= ~kTcpCopyOwed;
  *late = !due;
  return true;
}

}  // namespace

// Every channel's packets, tagged: spread over the paths by their weights.
// The extra channel's data (in-band signalling) never takes ICE.
int rtc_session_channel_output(const uint8_t* packet, int len, ikcpcb* kcp, void* user) {
  auto* s = static_cast<RtcSession*>(user);
  if (len <= 0) return 0;
  bool extra = kcp->conv == DATACHAN_EXTRA_CONV;
  bool push = ikcp_get_cmd(packet) == IKCP_CMD_PUSH;
  uint32_t sn = ikcp_get_sn(packet);
  uint32_t index = extra ? s->channel_count : kcp->conv;
  if (index > ORVI_P2P_MAX_CHANNELS) return 0;
  // A data segment not newer than the last one sent over TCP is a copy.
  bool tcp_copy = push && s->tcp_sent[index] && static_cast<int32_t>(sn - s->tcp_last_sn[index]) <= 0;
  bool late = false;
  auto tcp_allowed = [&]() {
    if (!push) return true;
    if (tcp_copy) return tcp_copy_allowed(s, kcp, &late);
    s->tcp_sent[index] = 1;
    s->tcp_last_sn[index] = sn;
    return true;
  };
  size_t n = static_cast<size_t>(len);
  DataChannel* ch = s->channels[index];
  if (ch != nullptr) {
    if (ch->first_send_ms == 0) {
      ch->first_send_ms = orvi_p2p_time_ms();
      P2P_LOGI("channel %u first send\n", index);
    }
    ch->bytes_sent += n - DATACHAN_TAG_LEN;
  }
  auto send_counted = [&](int kind) {
    if (kind == RTC_PATH_TCP && tcp_copy) note_tcp_copy(s, kcp->out_timed_out, late);
    send_path(s, kind, packet, n);
    if (ch != nullptr) ch->socket_send_bytes += n;
  };
  if (extra && push) {
    if (s->paths[RTC_PATH_UDP] != nullptr) send_counted(RTC_PATH_UDP);
    if (s->paths[RTC_PATH_TCP] != nullptr && tcp_allowed()) send_counted(RTC_PATH_TCP);
    return 0;
  }
  uint32_t r = 1 + orvi_p2p_random_u32() % 99;
  if (s->paths[RTC_PATH_ICE] != nullptr && r <= s->weight[RTC_PATH_ICE]) send_counted(RTC_PATH_ICE);
  if (s->paths[RTC_PATH_UDP] != nullptr && r <= s->weight[RTC_PATH_UDP]) send_counted(RTC_PATH_UDP);
  if (s->paths[RTC_PATH_TCP] != nullptr && r <= s->weight[RTC_PATH_TCP] && tcp_allowed())
    send_counted(RTC_PATH_TCP);
  return 0;
}

namespace {

// ---- data-mode channels ----

int create_channels(RtcSession* s) {
  const RtcOptions* o = &s->ctx->options;
  s->slab = orvi_p2p_slab_create(1600, 100);
  if (s->slab == nullptr) return -1;
  const RtcAesCallbacks* aes = o->cb.aes.on_create != nullptr ? &o->cb.aes : nullptr;
  DataChannel* made[ORVI_P2P_MAX_CHANNELS + 1] = {};
  int result = 0;
  for (uint32_t i = 0; i <= s->channel_count && result == 0; ++i) {
    bool extra = i == s->channel_count;
    uint32_t send_limit = extra ? 102400 : o->max_send_buffer_size[i];
    uint32_t recv_limit = extra ? 102400 : o->max_recv_buffer_size[i];
    made[i] = datachan_create(i, extra ? DATACHAN_EXTRA_CONV : i, s->slab, send_limit, recv_limit, s->aes_key, aes,
                              rtc_session_channel_output, s);
    if (made[i] == nullptr) {
      result = -1;
    } else {
      made[i]->rtc = s->entry.handle;
    }
  }
  // Published under the list's mutex: public calls look them up after it.
  pthread_mutex_lock(&s->ctx->session_mutex);
  memcpy(s->channels, made, sizeof(made));
  pthread_mutex_unlock(&s->ctx->session_mutex);
  return result;
}

void close_channels(RtcSession* s) {
  for (uint32_t i = 0; i <= s->channel_count; ++i) {
    if (s->channels[i] == nullptr) continue;
    orvi_p2p_mbuf_pool_close(s->channels[i]->snd_pool);
    orvi_p2p_mbuf_pool_close(s->channels[i]->rcv_pool);
  }
}

// Closes what callers block on (frame lists or channel buffers): they
// return now, and nothing more is taken.
void release_callers(RtcSession* s) {
  if (s->params.webrtc) {
    if (s->video != nullptr) orvi_p2p_rtc_frame_list_set_close_flag(s->video);
    if (s->audio_in != nullptr) orvi_p2p_rtc_packet_list_set_close_flag(s->audio_in);
    if (s->audio_out != nullptr) orvi_p2p_rtc_packet_list_set_close_flag(s->audio_out);
  } else {
    close_channels(s);
  }
}

// In-band frames from the extra channel: signalling that came by a relay.
void drain_inband(RtcSession* s) {
  DataChannel* extra = s->channels[s->channel_count];
  static uint8_t value[DATACHAN_INBAND_SIZE];
  for (;;) {
    bool fed = false;
    size_t room = sizeof(s->inband.data) - s->inband.used;
    if (room > 0) {
      int len = static_cast<int>(room);
      uint8_t chunk[DATACHAN_INBAND_SIZE];
      if (datachan_read(extra, chunk, &len, 0) == 0 && len > 0) {
        inband_feed(&s->inband, chunk, static_cast<size_t>(len));
        fed = true;
      }
    }
    uint16_t type = 0;
    size_t value_len = 0;
    int got = inband_next(&s->inband, &type, value, sizeof(value), &value_len);
    // A partial frame waits for more bytes.
    if (got == 0 && !fed) return;
    if (got < 0 || type != 1 || value_len >= 16384) continue;
    // As if handed to orvi_p2p_rtc_set_signaling: a repeated offer is not
    // posted again.
    cJSON* json = cJSON_ParseWithLength(reinterpret_cast<const char*>(value), value_len);
    const cJSON* header = cJSON_GetObjectItemCaseSensitive(json, "header");
    const cJSON* type_item = cJSON_GetObjectItemCaseSensitive(header, "type");
    const cJSON* sid = cJSON_GetObjectItemCaseSensitive(header, "sessionid");
    bool post = cJSON_IsString(type_item) && cJSON_IsString(sid);
    if (post && strcmp(type_item->valuestring, "offer") == 0 && ctx_add_session(s->ctx, sid->valuestring) != 0)
      post = false;
    cJSON_Delete(json);
    if (post) ctx_post(s->ctx, CTX_TOPIC_SIGNALING, reinterpret_cast<const char*>(value), value_len);
  }
}

void data_on_packet(RtcSession* s, const uint8_t* data, size_t len) {
  if (s->channels[0] == nullptr) return;  // keys not set up yet
  // The tag first: nothing of an unauthenticated packet is looked at.
  long body = datachan_open(s->aes_key, data, len);
  if (body < 0) return;
  uint32_t conv = ikcp_getconv(data);
  uint32_t index;
  if (conv == DATACHAN_EXTRA_CONV) {
    index = s->channel_count;
  } else if (conv < s->channel_count) {
    index = conv;
  } else {
    P2P_LOGW("recv invalid kcp packet, channel id = %u(%u)\n", conv, s->channel_count);
    return;
  }
  DataChannel* ch = s->channels[index];
  if (ch->first_data_ms == 0) {
    ch->first_data_ms = orvi_p2p_time_ms();
    P2P_LOGI("channel %u get first data\n", index);
  }
  ch->bytes_received += static_cast<uint64_t>(body);
  ch->socket_recv_bytes += len;
  datachan_input(ch, data, static_cast<size_t>(body), now32());
  if (index == s->channel_count) drain_inband(s);
}

// ---- state handlers ----

int fail_setup(RtcSession* s) {
  P2P_LOGE("rtc session %d init mbedtls failed\n", s->entry.handle);
  return RTC_STEP_FAILED;
}

int connect_enter(RtcSession* s) {
  const RtcOptions* o = &s->ctx->options;
  s->state_timeout = s->params.connect_timeout_ms;
  if (s->params.webrtc) {
    if (s->params.role == 1) {
      int auth = o->on_auth == nullptr ? -1
                                       : o->on_auth(o->local_id, static_cast<int>(strlen(o->local_id)), s->params.auth,
                                                    static_cast<int>(strlen(s->params.auth)));
      if (auth < 0) {
        rtc_session_set_close_reason(s, RTC_CLOSE_AUTH);
        P2P_LOGE("rtc session %d auth failed(%s)\n", s->entry.handle, o->on_auth == nullptr ? "no callback" : "refused");
        return RTC_STEP_FAILED;
      }
      P2P_LOGI("rtc session %d auth success\n", s->entry.handle);
    }
    ctx_take_identity(s->ctx, &s->identity);
    orvi_p2p_sdp_set_fingerprint(&s->local_sdp, s->identity.fingerprint);
    s->dtls = static_cast<RtcDtls*>(calloc(1, sizeof(RtcDtls)));
    // The app's side is the DTLS server: the device (callee) is the client.
    if (s->dtls == nullptr ||
        rtc_dtls_setup(s->dtls, &s->identity, s->params.role == 1, s->remote_sdp.fingerprint, dtls_send, s) != 0) {
      P2P_LOGF("rtc session %d dtls set-up failed\n", s->entry.handle);
      return RTC_STEP_FAILED;
    }
  }
  if (s->params.role == 1) {
    size_t key_len = sizeof(s->aes_key);
    if (!s->params.webrtc &&
        (orvi_p2p_sdp_get_aes_key(&s->local_sdp, s->aes_key, &key_len) != 0 || key_len != sizeof(s->aes_key)))
      return fail_setup(s);
  }
  if (!s->params.webrtc && create_channels(s) != 0) return fail_setup(s);
  orvi_p2p_random_bytes(s->random, sizeof(s->random));

  // An SDP that does not fit 4096 bytes is not sent.
  static char sdp_text[4096];
  const char* type = s->params.role == 0 ? "offer" : "answer";
  if (orvi_p2p_sdp_build(&s->local_sdp, type, sdp_text, sizeof(sdp_text)) < 0) {
    P2P_LOGE("rtc session %d build sdp failed\n", s->entry.handle);
    return RTC_STEP_FAILED;
  }
  cJSON* msg = cJSON_CreateObject();
  cJSON_AddStringToObject(msg, "sdp", sdp_text);
  static const char* const kTokenNames[] = {"token", "udp_token", "tcp_token"};
  for (int k = 0; k < RTC_PATH_KINDS; ++k) {
    if (s->params.tokens[k] == nullptr || s->params.tokens[k][0] == '\0') continue;
    cJSON* token = cJSON_Parse(s->params.tokens[k]);
    if (token != nullptr) cJSON_AddItemToObject(msg, kTokenNames[k], token);
  }
  char* text = rtc_session_build_message(s, type, msg);
  if (text != nullptr) {
    rtc_session_send_signaling(s, text, 0);
    cJSON_free(text);
  }
  for (int k = 0; k < RTC_PATH_KINDS; ++k) create_path(s, k);
  recompute_weights(s);
  return RTC_STEP_WAIT;
}

int handle_connect(RtcSession* s) {
  if (!s->entered) {
    s->entered = 1;
    s->state_start = orvi_p2p_time_ms();
    if (connect_enter(s) == RTC_STEP_FAILED) return RTC_STEP_FAILED;
  }
  if (s->connect_break) {
    P2P_LOGI("rtc session %d connect break\n", s->entry.handle);
    return RTC_STEP_FAILED;
  }
  hand_credentials(s);
  uint64_t now = orvi_p2p_time_ms();
  if (s->status[RTC_PATH_ICE] > 0) {
    s->connected_ms = now;
    return RTC_STEP_DONE;
  }
  if (s->status[RTC_PATH_ICE] == 0 && s->remote_sdp_ms == 0 &&
      now - s->state_start >= s->retransmit_interval) {
    rtc_session_retransmit(s);
    s->retransmit_interval *= 2;
    if (s->retransmit_interval < 1000) s->retransmit_interval = 1000;
  }
  if (s->status[RTC_PATH_UDP] > 0 || s->status[RTC_PATH_TCP] > 0) {
    s->connected_ms = now;
    return RTC_STEP_DONE;
  }
  if (s->closing || s->closed_by_remote) {
    P2P_LOGI("rtc session %d close: %u,%u\n", s->entry.handle, s->closing, s->closed_by_remote);
    return RTC_STEP_FAILED;
  }
  if (orvi_p2p_time_expired(s->state_start, static_cast<uint32_t>(s->state_timeout))) {
    rtc_session_set_close_reason(s, RTC_CLOSE_CONNECT_FAILED);
    P2P_LOGE("rtc session %d connect timeout\n", s->entry.handle);
    return RTC_STEP_FAILED;
  }
  if (s->status[0] < 0 && s->status[1] < 0 && s->status[2] < 0) {
    rtc_session_set_close_reason(s, RTC_CLOSE_CONNECT_FAILED);
    P2P_LOGE("rtc session %d connect failed\n", s->entry.handle);
    return RTC_STEP_FAILED;
  }
  return RTC_STEP_WAIT;
}

int handle_dtls(RtcSession* s) {
  if (s->connect_break) {
    P2P_LOGI("rtc session %d connect break\n", s->entry.handle);
    return RTC_STEP_FAILED;
  }
  if (!s->params.webrtc) return RTC_STEP_DONE;
  if (!s->entered) {
    s->entered = 1;
    s->state_start = orvi_p2p_time_ms();
    s->state_timeout = RTC_DTLS_TIMEOUT_MS;
    // The caller learns the peer's fingerprint from the answer.
    copy_text(s->dtls->remote_fingerprint, sizeof(s->dtls->remote_fingerprint), s->remote_sdp.fingerprint);
  }
  if (s->dtls_status == 0) {
    uint64_t start = orvi_p2p_time_ms();
    int step = rtc_dtls_step(s->dtls);
    uint64_t took = orvi_p2p_time_ms() - start;
    if (took >= 11) P2P_LOGD("mbedtls_ssl_handshake: %llu ms\n", static_cast<unsigned long long>(took));
    if (step == 0) {
      s->dtls_status = rtc_media_start(s) == 0 ? 1 : -1;
    } else if (step == 1) {
      s->dtls_status = -1;
      // A certificate unlike the SDP's fingerprint: the keys go to nobody.
      if (s->dtls->close_reason != 0) rtc_session_set_close_reason(s, static_cast<uint32_t>(s->dtls->close_reason));
    }
  }
  if (!s->closing && !s->closed_by_remote && (s->status[RTC_PATH_ICE] >= 1 || s->status[RTC_PATH_UDP] > 0)) {
    if (s->dtls_status == 1) return RTC_STEP_DONE;
    if (s->dtls_status == 0 && !orvi_p2p_time_expired(s->state_start, static_cast<uint32_t>(s->state_timeout)))
      return RTC_STEP_WAIT;
    rtc_session_set_close_reason(s, RTC_CLOSE_DTLS);
    return RTC_STEP_FAILED;
  }
  // DTLS runs over ICE only: without it (or closing) the session fails.
  if (!s->closing && !s->closed_by_remote) rtc_session_set_close_reason(s, RTC_CLOSE_DTLS);
  return RTC_STEP_FAILED;
}

int handle_stream(RtcSession* s) {
  if (!s->entered) {
    s->entered = 1;
    s->state_start = orvi_p2p_time_ms();
    s->stream_start_ms = s->state_start;
    s->last_report_ms = s->state_start;
    // The record's "dtls_handshake": the key negotiation is over (data mode
    // has none to make) once the stream begins.
    s->stream_entered_ms = s->state_start;
    if (!s->result_posted) {
      s->result_posted = 1;
      ctx_post_result(s->ctx, s->entry.handle, 1, s->params.role, s->params.session_id);
    }
    hand_credentials(s);
  }
  if (s->closing || s->closed_by_remote) {
    P2P_LOGI("rtc %d closed by remote or local, local:%u remote:%u\n", s->entry.handle, s->closing,
             s->closed_by_remote);
    return RTC_STEP_FAILED;
  }
  if (s->status[RTC_PATH_ICE] < 1 && s->status[RTC_PATH_UDP] <= 0 && s->status[RTC_PATH_TCP] <= 0) {
    P2P_LOGE("rtc %d keepalive failed\n", s->entry.handle);
    rtc_session_set_close_reason(s, RTC_CLOSE_KEEPALIVE);
    return RTC_STEP_FAILED;
  }
  if (s->params.webrtc) {
    rtc_media_work(s);
  } else {
    uint32_t now = now32();
    for (uint32_t i = 0; i <= s->channel_count; ++i) datachan_update(s->channels[i], now);
  }
  return RTC_STEP_WAIT;
}

int handle_failed(RtcSession* s) {
  if (!s->entered) {
    s->entered = 1;
    if (!s->result_posted) {
      s->result_posted = 1;
      ctx_post_result(s->ctx, s->entry.handle, -1, s->params.role, s->params.session_id);
    }
    cJSON* msg = cJSON_CreateObject();
    cJSON_AddNumberToObject(msg, "close_reason_local", s->local_close_reason);
    cJSON_AddNumberToObject(msg, "close_reason", s->close_reason);
    char* text = rtc_session_build_message(s, "disconnect", msg);
    if (text != nullptr) {
      rtc_session_send_signaling(s, text, 0);
      cJSON_free(text);
    }
    // The in-band copy waits in the extra channel's transport: it goes out
    // now, before the channels close and a user's close takes the paths.
    if (!s->params.webrtc) datachan_flush(s->channels[s->channel_count], now32());
    release_callers(s);
    s->failed_ms = orvi_p2p_time_ms();
    P2P_LOGI("rtc session %d closed, reason %u, local reason %d\n", s->entry.handle, s->close_reason,
             s->local_close_reason);
    rtc_conn_log_post(s);
  }
  if (s->closing == 1) unlink_session(s);
  return RTC_STEP_WAIT;
}

void on_timer(uv_timer_t* timer) {
  auto* s = static_cast<RtcSession*>(timer->data);
  for (int guard = 0; guard < 8; ++guard) {
    int result;
    switch (s->state) {
      case RTC_STATE_P2P_CONNECT: result = handle_connect(s); break;
      case RTC_STATE_DTLS_SRTP_KEY_NEGO: result = handle_dtls(s); break;
      case RTC_STATE_STREAM: result = handle_stream(s); break;
      default: result = handle_failed(s); break;
    }
    if (result == RTC_STEP_WAIT) break;
    uint32_t next = s->state;
    if (result == RTC_STEP_FAILED) next = RTC_STATE_FAILED;
    else if (s->state == RTC_STATE_P2P_CONNECT) next = RTC_STATE_DTLS_SRTP_KEY_NEGO;
    else if (s->state == RTC_STATE_DTLS_SRTP_KEY_NEGO) next = RTC_STATE_STREAM;
    if (next == s->state) break;  // no other result is produced
    P2P_LOGI("rtc session %u state change: %s -> %s\n", static_cast<unsigned>(s->entry.handle), kStateNames[s->state],
             kStateNames[next]);
    s->state = next;
    s->entered = 0;
  }
  if (s->closing == 2 && refcount(s) == 0) {
    P2P_LOGI("destroy rtc session %d\n", s->entry.handle);
    rtc_session_destroy(s);
  }
}

}  // namespace

// ---- creation and destruction ----

RtcSession* rtc_session_create(RtcContext* ctx, RtcSessionParams* params, int* reason) {
  *reason = 0;
  if (ctx->live_sessions >= ctx->options.max_session_number) {
    P2P_LOGE("incoming connection refused: %u/%u, sessionid: %s\n", ctx->live_sessions,
             ctx->options.max_session_number, params->session_id);
    *reason = RTC_CLOSE_SESSION_LIMIT;
    return nullptr;
  }
  if (ctx->pending_local_id[0] != '\0') {
    P2P_LOGE("incoming connection refused: reseting local id\n");
    return nullptr;
  }
  auto* s = static_cast<RtcSession*>(calloc(1, sizeof(RtcSession)));
  if (s == nullptr) return nullptr;
  s->ctx = ctx;
  s->params = *params;
  memset(params->tokens, 0, sizeof(params->tokens));  // taken over
  s->entry.session = s;
  s->entry.refcount = 1;  // the list's
  pthread_mutex_init(&s->entry.mutex, nullptr);
  pthread_mutex_init(&s->media_mutex, nullptr);
  s->created_ms = orvi_p2p_time_ms();
  s->retransmit_interval = 1500;
  s->channel_count = ctx->options.max_channel_number;
  for (int k = 0; k < RTC_PATH_KINDS; ++k) s->status[k] = -1;
  orvi_p2p_signaling_records_init(&s->incoming);
  orvi_p2p_signaling_records_init(&s->outgoing);
  bool ok = true;
  char cname[65];
  copy_text(cname, sizeof(cname), ctx->options.local_id);
  ok = orvi_p2p_sdp_init(&s->local_sdp, s->params.session_id, cname, "", s->params.ice_ufrag, s->params.ice_pwd,
                         s->params.role == 0 ? ORVI_P2P_SDP_SETUP_ACTPASS : ORVI_P2P_SDP_SETUP_ACTIVE) == 0;
  ok = ok && orvi_p2p_sdp_init(&s->remote_sdp, "", "", "", "", "",
                               s->params.role == 0 ? ORVI_P2P_SDP_SETUP_ACTIVE : ORVI_P2P_SDP_SETUP_ACTPASS) == 0;
  if (ok && s->params.webrtc) {
    ok = rtc_media_create(s, ctx->options.video_bitrate_kbps) == 0;
  } else if (ok) {
    if (s->params.role == 0) {
      orvi_p2p_sdp_add_media(&s->local_sdp, "orvi0", "orvi");
      ok = decode_key(s->params.aes_key_text, s->aes_key) &&
           orvi_p2p_sdp_set_aes_key(&s->local_sdp, s->aes_key, sizeof(s->aes_key)) == 0;
    }
    orvi_p2p_sdp_add_data_codec(&s->local_sdp, "AES/KCP", 6001, s->channel_count);
  }
  s->timer = static_cast<uv_timer_t*>(calloc(1, sizeof(uv_timer_t)));
  if (!ok || s->timer == nullptr) {
    P2P_LOGE("rtc session create failed: %s\n", params->session_id);
    free(s->timer);
    s->timer = nullptr;
    rtc_session_destroy(s);
    return nullptr;
  }
  uv_timer_init(&ctx->loop, s->timer);
  s->timer->data = s;
  pthread_mutex_lock(&ctx->session_mutex);
  // Handles are positive and unique: after the largest comes 1 again, and
  // a handle still in use is skipped.
  for (bool taken = true; taken;) {
    ctx->last_handle++;
    if (static_cast<int>(ctx->last_handle) <= 0) ctx->last_handle = 1;
    taken = false;
    for (RtcSessionEntry* e = ctx->sessions; e != nullptr && !taken; e = e->next)
      taken = e->handle == static_cast<int>(ctx->last_handle);
  }
  s->entry.handle = static_cast<int>(ctx->last_handle);
  s->entry.next = ctx->sessions;
  ctx->sessions = &s->entry;
  ctx->live_sessions++;
  pthread_mutex_unlock(&ctx->session_mutex);
  ctx_add_session(ctx, s->params.session_id);
  // The first run comes from the loop: a callee's offer is applied first.
  uv_timer_start(s->timer, on_timer, 0, 5);
  P2P_LOGI("rtc session %d created, %s, %s, session id %s\n", s->entry.handle, s->params.role == 0 ? "caller" : "callee",
           s->params.webrtc ? "webrtc" : "data", s->params.session_id);
  return s;
}

void rtc_session_destroy(RtcSession* s) {
  for (int k = 0; k < RTC_PATH_KINDS; ++k)
    if (s->paths[k] != nullptr) s->paths[k]->ops->destroy(s->paths[k]);
  if (s->timer != nullptr) {
    uv_timer_stop(s->timer);
    uv_close(reinterpret_cast<uv_handle_t*>(s->timer), orvi_p2p_misc_release_uv_handle);
    s->ctx->live_sessions--;
  }
  for (uint32_t i = 0; i <= ORVI_P2P_MAX_CHANNELS; ++i) datachan_destroy(s->channels[i]);
  orvi_p2p_slab_destroy(s->slab);
  if (s->dtls != nullptr) {
    rtc_dtls_free(s->dtls);
    free(s->dtls);
  }
  rtc_media_destroy(s);
  orvi_p2p_signaling_records_free(&s->incoming);
  orvi_p2p_signaling_records_free(&s->outgoing);
  for (int k = 0; k < RTC_PATH_KINDS; ++k) cJSON_free(s->params.tokens[k]);
  pthread_mutex_destroy(&s->entry.mutex);
  pthread_mutex_destroy(&s->media_mutex);
  memset(s->aes_key, 0, sizeof(s->aes_key));
  free(s);
}

void ctx_sessions_shutdown(RtcContext* ctx) {
  for (;;) {
    pthread_mutex_lock(&ctx->session_mutex);
    RtcSessionEntry* entry = ctx->sessions;
    pthread_mutex_unlock(&ctx->session_mutex);
    if (entry == nullptr) break;
    auto* s = static_cast<RtcSession*>(entry->session);
    release_callers(s);
    unlink_session(s);
    // Callers inside a per-session call see the closed buffers and lists and
    // leave; the session is freed only after the last one did, however long
    // that takes (a caller's AES callback may be slow): freeing it under a
    // caller would have it write into freed memory.
    for (int waited = 0; refcount(s) > 0; ++waited) {
      if (waited > 0 && waited % 500 == 0)
        P2P_LOGW("rtc session %d still referenced at shutdown, waiting\n", s->entry.handle);
      usleep(10000);
    }
    rtc_session_destroy(s);
  }
}

void rtc_session_set_close_reason(RtcSession* s, uint32_t reason) {
  if (s->close_reason == 0) s->close_reason = reason;
}

// ---- signalling ----

char* rtc_session_build_message(RtcSession* s, const char* type, cJSON* msg) {
  SignalingHeader h;
  memset(&h, 0, sizeof(h));
  copy_text(h.from, sizeof(h.from), s->ctx->options.local_id);
  copy_text(h.to, sizeof(h.to), s->params.remote_id);
  copy_text(h.sub_dev_id, sizeof(h.sub_dev_id), s->params.sub_dev_id);
  copy_text(h.sessionid, sizeof(h.sessionid), s->params.session_id);
  copy_text(h.moto_id, sizeof(h.moto_id), s->params.moto_id);
  copy_text(h.type, sizeof(h.type), type);
  copy_text(h.trace_id, sizeof(h.trace_id), s->params.trace_id);
  return orvi_p2p_signaling_build(&h, msg);
}

void rtc_session_send_signaling(RtcSession* s, const char* text, int retransmission) {
  size_t len = strlen(text);
  if (!retransmission) {
    cJSON* json = cJSON_ParseWithLength(text, len);
    const cJSON* type = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(json, "header"), "type");
    orvi_p2p_signaling_records_add(&s->outgoing, cJSON_IsString(type) ? type->valuestring : "", orvi_p2p_time_ms(),
                                   text, len);
    DataChannel* extra = s->params.webrtc ? nullptr : s->channels[s->channel_count];
    if (extra != nullptr && json != nullptr) {
      cJSON* header = cJSON_GetObjectItemCaseSensitive(json, "header");
      cJSON_DeleteItemFromObjectCaseSensitive(header, "path");
      cJSON_AddStringToObject(header, "path", "relay");
      char* copy = cJSON_PrintUnformatted(json);
      size_t copy_len = copy != nullptr ? strlen(copy) : 0;
      auto* frame = static_cast<uint8_t*>(malloc(copy_len + 8));
      int n = frame != nullptr && copy != nullptr
                  ? inband_encode(1, reinterpret_cast<const uint8_t*>(copy), copy_len, frame, copy_len + 8)
                  : -1;
      int ret = n > 0 ? datachan_write(extra, frame, n, 0) : -1;
      if (ret < 0) P2P_LOGD("rtc %d send signaling through relay failed, ret = %d\n", s->entry.handle, ret);
      free(frame);
      if (copy != nullptr) cJSON_free(copy);
    }
    cJSON_Delete(json);
  }
  if (s->params.role == 0) {
    if (!retransmission) ctx_post_signaling_out(s->ctx, 1, text, len);
    ctx_post_signaling_out(s->ctx, 0, text, len);
    return;
  }
  if (s->arrival_ms[SIGNALING_PATH_CLOUD] != 0 || s->arrival_ms[SIGNALING_PATH_HTTP] != 0)
    ctx_post_signaling_out(s->ctx, 0, text, len);
  if (s->arrival_ms[SIGNALING_PATH_LAN] != 0) ctx_post_signaling_out(s->ctx, 1, text, len);
}

void rtc_session_retransmit(RtcSession* s) {
  uint64_t now = orvi_p2p_time_ms();
  P2P_LOGI("rtc session %d retransmit signaling, time: %llu\n", s->entry.handle, static_cast<unsigned long long>(now));
  s->last_retransmit = now;
  const cJSON* record = nullptr;
  cJSON_ArrayForEach(record, s->outgoing.list) {
    const cJSON* content = cJSON_GetObjectItemCaseSensitive(record, "content");
    if (cJSON_IsString(content)) rtc_session_send_signaling(s, content->valuestring, 1);
  }
}

void rtc_session_on_packet(RtcSession* s, int, const uint8_t* data, size_t len) {
  if (s->state == RTC_STATE_FAILED || len == 0) return;
  if (!s->params.webrtc) {
    data_on_packet(s, data, len);
    return;
  }
  if (data[0] >= 20 && data[0] <= 63) {
    P2P_LOGD("on dtls msg: len = %d\n", static_cast<int>(len));
    if (s->dtls == nullptr || rtc_dtls_feed(s->dtls, data, len) != 0)
      P2P_LOGW("recv dtls packet but rtc state = %u\n", s->state);
    return;
  }
  rtc_media_on_packet(s, data, len);
}

// ---- hooks of the context ----

namespace {

RtcSession* find_session(RtcContext* ctx, const char* remote_id, const char* session_id) {
  RtcSession* found = nullptr;
  pthread_mutex_lock(&ctx->session_mutex);
  for (RtcSessionEntry* e = ctx->sessions; e != nullptr && found == nullptr; e = e->next) {
    auto* s = static_cast<RtcSession*>(e->session);
    if (strcmp(s->params.remote_id, remote_id) == 0 && strcmp(s->params.session_id, session_id) == 0) found = s;
  }
  pthread_mutex_unlock(&ctx->session_mutex);
  return found;
}

char* print_member(const cJSON* object, const char* name, bool array) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
  if (array ? !cJSON_IsArray(item) : !cJSON_IsObject(item)) return nullptr;
  return cJSON_PrintUnformatted(item);
}

template <size_t N>
bool fits(char (&field)[N], const char* text) {
  if (text == nullptr || strlen(text) >= N) return false;
  memcpy(field, text, strlen(text) + 1);
  return true;
}

}  // namespace

void* ctx_session_create_outgoing(RtcContext* ctx, const char* remote_id, const char* token_json,
                                  const char* trace_id, int lan_mode, int timeout_ms) {
  cJSON* token = cJSON_Parse(token_json);
  const cJSON* session = cJSON_GetObjectItemCaseSensitive(token, "session");
  auto member = [&](const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(session, name);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
  };
  RtcSessionParams params;
  memset(&params, 0, sizeof(params));
  params.connect_timeout_ms = static_cast<uint32_t>(timeout_ms < 1000 ? 1000 : timeout_ms > 30000 ? 30000 : timeout_ms);
  params.lan_mode = lan_mode ? 1 : 0;
  params.role = 0;
  params.channels = ctx->options.max_channel_number;
  bool ok = fits(params.remote_id, remote_id) && fits(params.session_id, member("sessionId")) &&
            fits(params.ice_ufrag, member("iceUfrag")) && fits(params.ice_pwd, member("icePassword")) &&
            fits(params.aes_key_text, member("aesKey"));
  copy_text(params.trace_id, sizeof(params.trace_id), trace_id);
  if (!ok) P2P_LOGE("connect: a token value does not fit its field\n");
  params.tokens[RTC_PATH_ICE] = (print_member(token, "ices", true));
  if (!lan_mode) {
    params.tokens[RTC_PATH_UDP] = (print_member(token, "udpRelay", false));
    params.tokens[RTC_PATH_TCP] = (print_member(token, "tcpRelay", false));
  }
  cJSON_Delete(token);
  int reason = 0;
  RtcSession* s = ok ? rtc_session_create(ctx, &params, &reason) : nullptr;
  for (int k = 0; k < RTC_PATH_KINDS; ++k) cJSON_free(params.tokens[k]);
  return s;
}

void* ctx_session_find(RtcContext* ctx, const char* remote_id, const char* session_id) {
  return find_session(ctx, remote_id, session_id);
}

void* ctx_session_create_incoming(RtcContext* ctx, const SignalingHeader* header, const cJSON* message, int* reason) {
  const cJSON* msg = cJSON_GetObjectItemCaseSensitive(message, "msg");
  RtcSessionParams params;
  memset(&params, 0, sizeof(params));
  params.connect_timeout_ms = RTC_INCOMING_TIMEOUT_MS;
  params.role = 1;
  const cJSON* mode = cJSON_GetObjectItemCaseSensitive(msg, "mode");
  params.webrtc = cJSON_IsString(mode) && strcmp(mode->valuestring, "webrtc") == 0 ? 1 : 0;
  copy_text(params.remote_id, sizeof(params.remote_id), header->from);
  copy_text(params.session_id, sizeof(params.session_id), header->sessionid);
  copy_text(params.sub_dev_id, sizeof(params.sub_dev_id), header->sub_dev_id);
  copy_text(params.moto_id, sizeof(params.moto_id), header->moto_id);
  copy_text(params.trace_id, sizeof(params.trace_id), header->trace_id);
  const cJSON* auth = cJSON_GetObjectItemCaseSensitive(msg, "auth");
  if (cJSON_IsString(auth) && !fits(params.auth, auth->valuestring)) {
    P2P_LOGE("offer: auth text too long\n");
    *reason = 0;
    return nullptr;
  }
  // ICE credentials of the device's side: CSPRNG characters.
  orvi_p2p_random_string(params.ice_ufrag, 5);
  orvi_p2p_random_string(params.ice_pwd, 25);
  params.channels = ctx->options.max_channel_number;
  const cJSON* stream_type = cJSON_GetObjectItemCaseSensitive(msg, "stream_type");
  params.stream_type = cJSON_IsNumber(stream_type) && stream_type->valuedouble >= 0 && stream_type->valuedouble < 2e9
                           ? static_cast<int32_t>(stream_type->valuedouble)
                           : 0;
  params.tokens[RTC_PATH_ICE] = (print_member(msg, "token", true));
  params.tokens[RTC_PATH_UDP] = (print_member(msg, "udp_token", false));
  params.tokens[RTC_PATH_TCP] = (print_member(msg, "tcp_token", false));
  RtcSession* s = rtc_session_create(ctx, &params, reason);
  for (int k = 0; k < RTC_PATH_KINDS; ++k) cJSON_free(params.tokens[k]);
  return s;
}

void ctx_session_on_signaling(RtcContext*, void* session, const SignalingHeader* header, const cJSON* message,
                              const char* text, size_t len) {
  auto* s = static_cast<RtcSession*>(session);
  if (header->path >= 1 && header->path <= 4 && s->arrival_ms[header->path] == 0)
    s->arrival_ms[header->path] = orvi_p2p_time_ms();
  if (orvi_p2p_signaling_records_add(&s->incoming, header->type, orvi_p2p_time_ms(), text, len) == 1) return;
  P2P_LOGI("process signaling %s\n", header->type);
  const cJSON* msg = cJSON_GetObjectItemCaseSensitive(message, "msg");
  if (strcmp(header->type, "candidate") == 0) {
    const cJSON* candidate = cJSON_GetObjectItemCaseSensitive(msg, "candidate");
    if (!cJSON_IsString(candidate)) {
      P2P_LOGE("invalid signaling: type: candidate\n");
      return;
    }
    if (candidate->valuestring[0] == '\0') {
      s->remote_candidates_done = 1;
      hand_end_of_candidates(s);
      return;
    }
    add_sdp_candidate(&s->remote_sdp, candidate->valuestring);
    RtcPath* ice = s->paths[RTC_PATH_ICE];
    if (ice != nullptr && ice->ops->add_remote_candidate != nullptr)
      ice->ops->add_remote_candidate(ice, candidate->valuestring);
  } else if (strcmp(header->type, "offer") == 0 || strcmp(header->type, "answer") == 0) {
    const cJSON* sdp = cJSON_GetObjectItemCaseSensitive(msg, "sdp");
    if (!cJSON_IsString(sdp)) {
      P2P_LOGE("invalid signaling: type: sdp\n");
      return;
    }
    // One SDP per session: copies that differ only in their path change nothing.
    if (s->remote_sdp_ms != 0) return;
    if (orvi_p2p_sdp_parse(&s->remote_sdp, sdp->valuestring) != 0 ||
        orvi_p2p_sdp_negotiate(&s->local_sdp, &s->remote_sdp, header->type) != 0) {
      P2P_LOGE("rtc session %d: remote sdp refused\n", s->entry.handle);
      return;
    }
    s->remote_sdp_ms = orvi_p2p_time_ms();
    s->remote_credentials_pending = s->remote_sdp.ice_ufrag[0] != '\0' && s->remote_sdp.ice_pwd[0] != '\0';
    RtcPath* ice = s->paths[RTC_PATH_ICE];
    if (ice != nullptr && ice->ops->add_remote_candidate != nullptr)
      for (uint32_t i = 0; i < s->remote_sdp.candidate_count; ++i)
        ice->ops->add_remote_candidate(ice, s->remote_sdp.candidates[i].text);
    hand_end_of_candidates(s);
  } else if (strcmp(header->type, "disconnect") == 0) {
    s->closed_by_remote = 1;
    rtc_session_set_close_reason(s, RTC_CLOSE_REMOTE);
  } else {
    P2P_LOGW("invalid signaling msg type\n");
  }
}

void ctx_sessions_close(RtcContext* ctx, int handle, int reason) {
  pthread_mutex_lock(&ctx->session_mutex);
  for (RtcSessionEntry* e = ctx->sessions; e != nullptr; e = e->next) {
    if (e->handle != handle) continue;
    auto* s = static_cast<RtcSession*>(e->session);
    if (!s->closing) {
      s->closing = 1;
      s->local_close_reason = reason;
    }
    rtc_session_set_close_reason(s, RTC_CLOSE_LOCAL);
    break;
  }
  pthread_mutex_unlock(&ctx->session_mutex);
}

void ctx_sessions_connect_break(RtcContext* ctx) {
  pthread_mutex_lock(&ctx->session_mutex);
  for (RtcSessionEntry* e = ctx->sessions; e != nullptr; e = e->next) {
    auto* s = static_cast<RtcSession*>(e->session);
    s->connect_break = 1;
    if (s->state == RTC_STATE_P2P_CONNECT || s->state == RTC_STATE_DTLS_SRTP_KEY_NEGO)
      rtc_session_set_close_reason(s, RTC_CLOSE_CONNECT_BREAK);
  }
  pthread_mutex_unlock(&ctx->session_mutex);
}

void ctx_sessions_remote_online(RtcContext* ctx, const char* remote_id) {
  pthread_mutex_lock(&ctx->session_mutex);
  for (RtcSessionEntry* e = ctx->sessions; e != nullptr; e = e->next) {
    auto* s = static_cast<RtcSession*>(e->session);
    if (strcmp(s->params.remote_id, remote_id) != 0) continue;
    s->retransmit_interval /= 2;
    s->remote_online_ms = orvi_p2p_time_ms();
  }
  pthread_mutex_unlock(&ctx->session_mutex);
}

void ctx_sessions_reset(RtcContext* ctx) {
  pthread_mutex_lock(&ctx->session_mutex);
  for (RtcSessionEntry* e = ctx->sessions; e != nullptr; e = e->next) {
    auto* s = static_cast<RtcSession*>(e->session);
    if (!s->closing) s->closing = 1;
    rtc_session_set_close_reason(s, RTC_CLOSE_RESET);
  }
  pthread_mutex_unlock(&ctx->session_mutex);
}

void ctx_sessions_retransmit(RtcContext* ctx, const char* remote_id, const char* session_id, const char* path) {
  RtcSession* s = find_session(ctx, remote_id, session_id);
  if (s == nullptr || s->state != RTC_STATE_P2P_CONNECT) return;
  int p = orvi_p2p_signaling_path_of(path);
  if (p >= 1 && p <= 4 && s->arrival_ms[p] == 0) s->arrival_ms[p] = orvi_p2p_time_ms();
  if (orvi_p2p_time_ms() - s->last_retransmit >= 500) rtc_session_retransmit(s);
}
