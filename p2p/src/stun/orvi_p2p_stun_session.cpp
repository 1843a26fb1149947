// STUN session: transmit records, client transactions with retransmission,
// the challenge retry, the response cache and message authentication.
#include "stun/orvi_p2p_stun_session.h"

#include <uv.h>

#include <cstdlib>
#include <cstring>

#include "util/orvi_p2p_log.h"
#include "util/orvi_p2p_misc.h"

namespace {

// Size of each record's encode buffer and of the stack buffer for error responses in on_rx_pkt;
// the encoder is given this as its buffer size.
constexpr size_t kPktSize = 1500;

// Picks the list and the path after encoding. Requests go to pending with a retransmission timer,
// responses go to cached with a life timer, and indications are sent once and freed.
enum RecordKind { kRequest, kIndication, kResponse };

// One message sent: a pending request (with its client transaction) or a
// cached response.
struct Tdata {
  orvi_p2p_stun_session* sess;
  RecordKind kind;
  orvi_p2p_stun_msg* msg;
  void* token;
  orvi_p2p_stun_tmpl* tmpl;  // requests: the owner's template
  // Copied from the encoded message, not from the template, so responses, cache hits and cancels
  // match the id that was actually sent.
  uint8_t tsx_id[12];
  uint32_t magic;
  // Filled by get_cred when the record is built; tdata_destroy zeroes it because it holds the key.
  orvi_p2p_stun_auth_info auth;
  // Set only on the resend after a 401/438 challenge, so a second challenge goes to the owner
  // instead of another retry.
  int resent_after_challenge;
  // kPktSize bytes from tdata_new, holding the encoded datagram; every retransmission and cache
  // answer reuses these bytes unchanged.
  uint8_t* pkt;
  size_t pkt_len;
  orvi_p2p_sockaddr dest;
  uv_timer_t* timer;  // retransmission (requests) or cache life (responses)
  // Client transaction.
  int completed;
  int retransmit;
  // Base time-out in ms, at least 20. count is the number of transmissions so far and timeout the
  // last wait; both feed orvi_p2p_stun_tsx_timeout.
  uint32_t rto;
  unsigned count;
  uint32_t timeout;
  Tdata* prev;
  Tdata* next;
};

}  // namespace

struct orvi_p2p_stun_session {
  orvi_p2p_stun_session_cfg cfg;
  orvi_p2p_stun_auth_cred cred;
  void* user_data;
  // Requests awaiting a response, searched linearly by find_pending and cancel_request.
  Tdata* pending;
  // Sent responses kept for ORVI_P2P_STUN_RESPONSE_CACHE_MS, so a retransmitted request gets the
  // same bytes back.
  Tdata* cached;
  // Number of owner callbacks in progress. While it is nonzero, destroy only sets destroy_asked,
  // and session_release_if_asked frees the session later.
  int callback_depth;
  int destroy_asked;
};

namespace {

void list_add(Tdata** head, Tdata* t) {
  t->prev = nullptr;
  t->next = *head;
  if (*head != nullptr) (*head)->prev = t;
  *head = t;
}

// A record never added has null links and is not the head, so nothing changes; this lets
// tdata_destroy run on records whose build failed.
void list_remove(Tdata** head, Tdata* t) {
  if (t->prev != nullptr) t->prev->next = t->next;
  else if (*head == t) *head = t->next;
  if (t->next != nullptr) t->next->prev = t->prev;
  t->prev = t->next = nullptr;
}

// Frees a record of any kind: unlinks it by kind, stops and closes its timer, and releases its
// packet and message.
void tdata_destroy(Tdata* t) {
  orvi_p2p_stun_session* s = t->sess;
  if (t->kind == kRequest) list_remove(&s->pending, t);
  else if (t->kind == kResponse) list_remove(&s->cached, t);
  if (t->timer != nullptr) {
    uv_timer_stop(t->timer);
    // With data cleared, on_tsx_timer and on_cache_timer return at once. The handle itself is
    // released by the close callback, not here.
    t->timer->data = nullptr;
    uv_close(reinterpret_cast<uv_handle_t*>(t->timer), orvi_p2p_misc_release_uv_handle);
  }
  free(t->pkt);
  orvi_p2p_stun_msg_destroy(t->msg);
  // The credentials held a key: leave nothing of it behind.
  memset(&t->auth, 0, sizeof(t->auth));
  free(t);
}

// zmalloc zeroes the record, so count, timeout, completed, timer and the links start at zero or
// null, as tsx_transmit and tdata_destroy expect.
Tdata* tdata_new(orvi_p2p_stun_session* s, RecordKind kind, void* token) {
  auto* t = static_cast<Tdata*>(zmalloc(sizeof(Tdata)));
  if (t == nullptr) return nullptr;
  t->sess = s;
  t->kind = kind;
  t->token = token;
  t->pkt = static_cast<uint8_t*>(malloc(kPktSize));
  if (t->pkt == nullptr) {
    free(t);
    return nullptr;
  }
  return t;
}

// The class lives in bits 0x0110 of the type. For example, 0x0111 & 0x0110 = 0x0110 is an error
// response, and 0x0011 & 0x0110 = 0x0010 is an indication.
bool is_request(uint16_t type) { return (type & 0x0110) == ORVI_P2P_STUN_REQUEST_CLASS; }
bool is_response(uint16_t type) {
  return (type & 0x0110) == ORVI_P2P_STUN_SUCCESS_CLASS || (type & 0x0110) == ORVI_P2P_STUN_ERROR_CLASS;
}
bool is_indication(uint16_t type) { return (type & 0x0110) == ORVI_P2P_STUN_INDICATION_CLASS; }

// Copies the template's attributes into the message.
int copy_attrs(orvi_p2p_stun_msg* msg, const orvi_p2p_stun_tmpl* tmpl) {
  // A null template or attribute holder adds nothing; respond may pass no template. Copying stops
  // at the first attribute that fails to add.
  if (tmpl == nullptr || tmpl->attrs == nullptr) return 0;
  for (unsigned i = 0; i < tmpl->attrs->attr_count; ++i) {
    int ret = orvi_p2p_stun_msg_add_attr2(msg, tmpl->attrs->attr[i]);
    if (ret != 0) return ret;
  }
  return 0;
}

void session_release_if_asked(orvi_p2p_stun_session* s);

void tsx_transmit(Tdata* t);

// While fewer than ORVI_P2P_STUN_MAX_TRANSMISSIONS (12) have gone out, it retransmits; otherwise
// the request ends with ORVI_P2P_ESTUNTIMEDOUT. With rto 20 the waits are 20, 40, 80, 160, 320,
// 640, 1280, 2560, 5000, 5000, 5000 and 1600 ms, about 21.7 s in all.
void on_tsx_timer(uv_timer_t* timer) {
  auto* t = static_cast<Tdata*>(timer->data);
  if (t == nullptr) return;
  P2P_LOGD("on_timer_timeout!\n");
  if (t->retransmit && t->count < ORVI_P2P_STUN_MAX_TRANSMISSIONS) {
    tsx_transmit(t);
    return;
  }
  if (t->completed) return;
  t->completed = 1;
  // The fields are copied out because tdata_destroy frees the record before the owner is called.
  // dest is passed as the source because no response came.
  orvi_p2p_stun_session* s = t->sess;
  orvi_p2p_sockaddr dest = t->dest;
  orvi_p2p_stun_tmpl* tmpl = t->tmpl;
  void* token = t->token;
  tdata_destroy(t);
  // Raising the depth defers any destroy made inside the callback to session_release_if_asked
  // below.
  s->callback_depth++;
  if (s->cfg.on_request_complete != nullptr)
    s->cfg.on_request_complete(s, token, tmpl, ORVI_P2P_ESTUNTIMEDOUT, nullptr, &dest);
  s->callback_depth--;
  session_release_if_asked(s);
}

void tsx_transmit(Tdata* t) {
  // Count 0 gives rto. Later calls double the previous wait, so after 2560 the next is 5120,
  // capped to 5000.
  t->timeout = orvi_p2p_stun_tsx_timeout(t->count, t->timeout, t->rto, t->retransmit);
  // Each transmission gets its time-out, arms the one-shot timer, then hands the same encoded
  // bytes to the owner. The timer is armed before the send, so nothing reads the record after
  // on_send_msg returns, even if the owner cancels and frees it inside that call.
  P2P_LOGD("orvi_p2p_tsx_transmit_msg start to send msg! retransmit count = %d\n", static_cast<int>(t->count));
  t->count++;
  orvi_p2p_stun_session* s = t->sess;
  uv_timer_start(t->timer, on_tsx_timer, t->timeout, 0);
  // The owner's send may fail at once (an unsendable destination): the
  // transaction still runs to its time-out, as a lost datagram would.
  s->callback_depth++;
  s->cfg.on_send_msg(s, t->token, t->pkt, t->pkt_len, &t->dest);
  s->callback_depth--;
}

// When the cache life ends, the response is dropped. A later copy of that request then goes
// through authentication and on_rx_request as a new one.
void on_cache_timer(uv_timer_t* timer) {
  auto* t = static_cast<Tdata*>(timer->data);
  if (t != nullptr) tdata_destroy(t);
}

// Adds the stamps, encodes, and starts the transaction, caches the response
// or sends the indication. The record is the caller's on failure.
int build_and_send(Tdata* t) {
  orvi_p2p_stun_session* s = t->sess;
  orvi_p2p_stun_msg* msg = t->msg;
  const char* username = "";
  const uint8_t* key = nullptr;
  size_t key_len = 0;
  const char* realm = "";
  const char* nonce = "";
  // Credentials apply only when the class calls for integrity: never for indications, nor for
  // error responses 400, 401, 420 or 438. Otherwise username stays empty and key null.
  if (orvi_p2p_stun_auth_valid_for_msg(msg)) {
    username = t->auth.username;
    key = t->auth.key;
    // Clamped to the 64-byte key array, so a credential with a larger key_len can't make the
    // encoder read past it.
    key_len = t->auth.key_len > sizeof(t->auth.key) ? sizeof(t->auth.key) : t->auth.key_len;
    realm = t->auth.realm;
    nonce = t->auth.nonce;
  }
  int ret = 0;
  // SOFTWARE goes on every message when configured. USERNAME, REALM and NONCE go only on requests,
  // read with strnlen at 63 and 31 so the reads stay inside the 64- and 32-byte fields.
  if (s->cfg.software[0] != '\0')
    ret = orvi_p2p_stun_msg_add_string_attr(msg, ORVI_P2P_STUN_ATTR_SOFTWARE, s->cfg.software, strlen(s->cfg.software));
  if (ret == 0 && is_request(msg->type)) {
    if (ret == 0 && username[0] != '\0')
      ret = orvi_p2p_stun_msg_add_string_attr(msg, ORVI_P2P_STUN_ATTR_USERNAME, username, strnlen(username, 63));
    if (ret == 0 && realm[0] != '\0')
      ret = orvi_p2p_stun_msg_add_string_attr(msg, ORVI_P2P_STUN_ATTR_REALM, realm, strnlen(realm, 31));
    if (ret == 0 && nonce[0] != '\0')
      ret = orvi_p2p_stun_msg_add_string_attr(msg, ORVI_P2P_STUN_ATTR_NONCE, nonce, strnlen(nonce, 31));
  }
  // Integrity needs both a key and a user name. If either is missing, the message is sent without
  // MESSAGE-INTEGRITY and the encoder gets no key.
  bool with_integrity = key_len != 0 && username[0] != '\0';
  if (ret == 0 && with_integrity) ret = orvi_p2p_stun_msg_add_msgint_attr(msg);
  // MESSAGE-INTEGRITY follows every other attribute and FINGERPRINT comes last, the order STUN
  // requires. The 0 is a placeholder the encoder fills in.
  if (ret == 0 && s->cfg.use_fingerprint) ret = orvi_p2p_stun_msg_add_uint_attr(msg, ORVI_P2P_STUN_ATTR_FINGERPRINT, 0);
  if (ret == 0)
    ret = orvi_p2p_stun_msg_encode(msg, t->pkt, kPktSize, 0, with_integrity ? key : nullptr, with_integrity ? key_len : 0,
                                   &t->pkt_len);
  if (ret != 0) return ret;
  // Taken from the message because create draws a fresh id when the template's id is all zero.
  memcpy(t->tsx_id, msg->tsx_id, 12);
  t->magic = msg->magic;

  // Indications have no transaction: they are sent once and freed here, so send_indication
  // destroys the record only on failure.
  if (t->kind == kIndication) {
    s->callback_depth++;
    s->cfg.on_send_msg(s, t->token, t->pkt, t->pkt_len, &t->dest);
    s->callback_depth--;
    tdata_destroy(t);
    return 0;
  }
  t->timer = static_cast<uv_timer_t*>(zmalloc(sizeof(uv_timer_t)));
  // Here the record is on no list yet, so the caller's tdata_destroy frees it without touching
  // either list.
  if (t->timer == nullptr) return ORVI_P2P_ENOMEM;
  uv_timer_init(s->cfg.loop, t->timer);
  t->timer->data = t;
  // Listed before the first transmission, so find_pending and cancel_request can find it from the
  // moment the owner has the bytes.
  if (t->kind == kRequest) {
    t->retransmit = 1;
    t->rto = s->cfg.rto < 20 ? 20 : s->cfg.rto;
    list_add(&s->pending, t);
    tsx_transmit(t);
    return 0;
  }
  // The response is cached and its life timer started before it is sent.
  list_add(&s->cached, t);
  uv_timer_start(t->timer, on_cache_timer, ORVI_P2P_STUN_RESPONSE_CACHE_MS, 0);
  s->callback_depth++;
  s->cfg.on_send_msg(s, t->token, t->pkt, t->pkt_len, &t->dest);
  s->callback_depth--;
  return 0;
}

// out is zeroed first. With no callback the result is no credentials (type 0, empty username,
// key_len 0), and messages go unauthenticated.
int get_cred(orvi_p2p_stun_session* s, int incoming, int response, const char* user, size_t user_len,
             orvi_p2p_stun_auth_info* out) {
  memset(out, 0, sizeof(*out));
  if (s->cred.get_cred == nullptr) return 0;
  return s->cred.get_cred(s->cred.user_data, incoming, response, user, user_len, out);
}

// Builds a fresh request from the template. An all-zero template id gets a new one, written back
// to tmpl->tsx_id. resent marks the single retry after a challenge.
int send_request(orvi_p2p_stun_session* s, void* token, orvi_p2p_stun_tmpl* tmpl, int resent) {
  Tdata* t = tdata_new(s, kRequest, token);
  if (t == nullptr) return ORVI_P2P_ENOMEM;
  t->tmpl = tmpl;
  t->resent_after_challenge = resent;
  t->dest = tmpl->dest;
  int ret = orvi_p2p_stun_msg_create(tmpl->type, s->cfg.magic, tmpl->tsx_id, &t->msg);
  // A credential failure becomes 401; that value alone is not logged below.
  if (ret == 0 && get_cred(s, 0, 0, nullptr, 0, &t->auth) != 0) ret = 401;
  if (ret == 0) ret = copy_attrs(t->msg, tmpl);
  if (ret == 0) ret = build_and_send(t);
  if (ret != 0) {
    if (ret != 401) P2P_LOGE("stun session send msg failed, ret = %d\n", ret);
    tdata_destroy(t);
  }
  return ret;
}

Tdata* find_pending(orvi_p2p_stun_session* s, uint32_t magic, const uint8_t tsx_id[12]) {
  for (Tdata* t = s->pending; t != nullptr; t = t->next)
    if (t->magic == magic && memcmp(t->tsx_id, tsx_id, 12) == 0) return t;
  return nullptr;
}

// Compares a stored realm or nonce with a received one over at most 31 bytes. For example, stored
// "abc" against received "abcd" differs in length, so it counts as a new value.
bool same_text(const char* used, const orvi_p2p_stun_attr* a) {
  size_t len = strnlen(used, 31);
  size_t got = a->data.len > 31 ? 31 : a->data.len;
  return len == got && (got == 0 || memcmp(used, a->data.data, got) == 0);
}

// The transaction completed: retry once on a long-term challenge, else tell
// the owner. The record is gone afterwards either way.
void tsx_on_complete(Tdata* t, int status, const orvi_p2p_stun_msg* response, const orvi_p2p_sockaddr* src) {
  orvi_p2p_stun_session* s = t->sess;
  // The retry happens only for long-term credentials, with an actual response, and only once per
  // request.
  if ((status == 401 || status == 438) && t->auth.type == ORVI_P2P_STUN_CRED_LONG_TERM && response != nullptr &&
      !t->resent_after_challenge) {
    P2P_LOGD("orvi_p2p_stun_tsx_on_complete: handle challenge\n");
    const orvi_p2p_stun_attr* nonce = orvi_p2p_stun_msg_find_attr(response, ORVI_P2P_STUN_ATTR_NONCE, 0);
    const orvi_p2p_stun_attr* realm = orvi_p2p_stun_msg_find_attr(response, ORVI_P2P_STUN_ATTR_REALM, 0);
    // The same realm and nonce would fail the same way, so the retry needs at least one of them
    // changed. on_challenge lets the credential owner store them for the next get_cred.
    if (nonce != nullptr && realm != nullptr && (!same_text(t->auth.nonce, nonce) || !same_text(t->auth.realm, realm))) {
      if (s->cred.on_challenge != nullptr)
        s->cred.on_challenge(s->cred.user_data, realm->data.data, realm->data.len, nonce->data.data, nonce->data.len);
      orvi_p2p_stun_tmpl* tmpl = t->tmpl;
      void* token = t->token;
      tdata_destroy(t);
      // The record is already freed. Clearing the id makes send_request draw a new transaction id,
      // so the retry is a separate transaction.
      memset(tmpl->tsx_id, 0, 12);
      // On success the owner hears nothing now; the retried transaction reports later.
      if (send_request(s, token, tmpl, 1) == 0) return;
      // The resend could not be built: the owner hears the challenge.
      s->callback_depth++;
      if (s->cfg.on_request_complete != nullptr) s->cfg.on_request_complete(s, token, tmpl, status, response, src);
      s->callback_depth--;
      return;
    }
    P2P_LOGD("orvi_p2p_stun_tsx_on_complete: handle challenge failed\n");
  } else {
    P2P_LOGD("orvi_p2p_stun_tsx_on_complete\n");
  }
  orvi_p2p_stun_tmpl* tmpl = t->tmpl;
  void* token = t->token;
  tdata_destroy(t);
  s->callback_depth++;
  if (s->cfg.on_request_complete != nullptr) s->cfg.on_request_complete(s, token, tmpl, status, response, src);
  s->callback_depth--;
}

void on_incoming_response(orvi_p2p_stun_session* s, const uint8_t* pkt, size_t len, const orvi_p2p_stun_msg* msg,
                          const orvi_p2p_sockaddr* src) {
  // Responses with an unknown id, such as late, cancelled or foreign ones, are dropped silently.
  Tdata* t = find_pending(s, msg->magic, msg->tsx_id);
  if (t == nullptr || msg->magic != s->cfg.magic) {
    P2P_LOGD("on_incoming_response cant find tdata!\n");
    return;
  }
  // Only checked when the request carried a key and the response class calls for integrity, so a
  // bare 401 challenge still reaches tsx_on_complete. A response failing the check is ignored, and
  // the transaction keeps retransmitting.
  if (t->auth.key_len != 0 && orvi_p2p_stun_auth_valid_for_msg(msg)) {
    orvi_p2p_stun_auth_info info;
    int ret = get_cred(s, 1, 1, nullptr, 0, &info);
    if (ret == 0) {
      size_t key_len = info.key_len > sizeof(info.key) ? sizeof(info.key) : info.key_len;
      ret = orvi_p2p_stun_authenticate_response(pkt, len, msg, info.key, key_len);
    }
    memset(&info, 0, sizeof(info));
    if (ret != 0) {
      P2P_LOGE("on_incoming_response orvi_p2p_stun_authenticate_response status:%d!\n", ret);
      return;
    }
  }
  int status = 0;
  const orvi_p2p_stun_attr* err = orvi_p2p_stun_msg_find_attr(msg, ORVI_P2P_STUN_ATTR_ERROR_CODE, 0);
  if (err != nullptr) {
    // 1xx answers are provisional.
    if (err->value < 201) return;
    // status stays 0 for a success response.
    status = static_cast<int>(err->value);
  }
  if (t->completed) return;
  t->completed = 1;
  tsx_on_complete(t, status, msg, src);
}

// Answers from the cache when the request is a retransmission; true then.
bool answer_from_cache(orvi_p2p_stun_session* s, const orvi_p2p_stun_msg* msg, const orvi_p2p_sockaddr* src) {
  for (Tdata* t = s->cached; t != nullptr; t = t->next) {
    if (t->magic == msg->magic && memcmp(t->tsx_id, msg->tsx_id, 12) == 0) {
      s->callback_depth++;
      // The cached bytes go to the current source of the request, not to the stored dest.
      s->cfg.on_send_msg(s, t->token, t->pkt, t->pkt_len, src);
      s->callback_depth--;
      return true;
    }
  }
  return false;
}

// Every request not answered from the cache must carry a USERNAME under 64 bytes and pass
// integrity with the key get_cred returns for that user. Each failure maps to 401.
int authenticate_incoming_request(orvi_p2p_stun_session* s, const uint8_t* pkt, size_t len,
                                  const orvi_p2p_stun_msg* msg) {
  const orvi_p2p_stun_attr* user = orvi_p2p_stun_msg_find_attr(msg, ORVI_P2P_STUN_ATTR_USERNAME, 0);
  if (user == nullptr) {
    P2P_LOGE("authenticate_req failed, no username\n");
    return 401;
  }
  if (user->data.len >= 64) {
    P2P_LOGE("authenticate_req failed, invalid username\n");
    return 401;
  }
  orvi_p2p_stun_auth_info info;
  int ret = get_cred(s, 1, 0, user->data.data, user->data.len, &info);
  if (ret != 0) {
    P2P_LOGE("authenticate_req failed, get_cred = %d\n", ret);
    memset(&info, 0, sizeof(info));
    return 401;
  }
  size_t key_len = info.key_len > sizeof(info.key) ? sizeof(info.key) : info.key_len;
  ret = orvi_p2p_stun_authenticate_request(pkt, len, msg, info.username, strnlen(info.username, 63), info.key, key_len);
  memset(&info, 0, sizeof(info));
  return ret == 0 ? 0 : 401;
}

// Destroys every record without calling the owner, so pending requests end with no
// on_request_complete.
void session_free(orvi_p2p_stun_session* s) {
  while (s->pending != nullptr) tdata_destroy(s->pending);
  while (s->cached != nullptr) tdata_destroy(s->cached);
  memset(&s->cred, 0, sizeof(s->cred));
  free(s);
}

void session_release_if_asked(orvi_p2p_stun_session* s) {
  if (s->callback_depth == 0 && s->destroy_asked) session_free(s);
}

}  // namespace

// Without retransmission there is one wait of 16*rto capped at 5000; for example, rto 100 gives
// 1600. With retransmission, any count above 10 gives 1600.
uint32_t orvi_p2p_stun_tsx_timeout(unsigned count, uint32_t previous, uint32_t rto, int retransmit) {
  if (!retransmit) {
    uint32_t t = 16 * rto;
    return t > 5000 ? 5000 : t;
  }
  if (count > 10) return 1600;
  uint32_t t = count == 0 ? rto : 2 * previous;
  return t > 5000 ? 5000 : t;
}

// Copies at most 63 bytes of each text; realm and nonce in out are left as they were.
int orvi_p2p_stun_short_term_cred(const char* username, const char* password, orvi_p2p_stun_auth_info* out) {
  out->type = ORVI_P2P_STUN_CRED_SHORT_TERM;
  strncpy(out->username, username, sizeof(out->username) - 1);
  size_t key_len = strnlen(password, sizeof(out->key) - 1);
  memcpy(out->key, password, key_len);
  out->key_len = static_cast<uint32_t>(key_len);
  return 0;
}

int orvi_p2p_stun_tmpl_create(uint16_t type, const orvi_p2p_sockaddr* dest, orvi_p2p_stun_tmpl** out) {
  if (out == nullptr || type == 0) return ORVI_P2P_EINVAL;
  *out = nullptr;
  auto* tmpl = static_cast<orvi_p2p_stun_tmpl*>(zmalloc(sizeof(orvi_p2p_stun_tmpl)));
  if (tmpl == nullptr) return ORVI_P2P_ENOMEM;
  tmpl->type = type;
  if (dest != nullptr) tmpl->dest = *dest;
  // The holder's own id is never used; a fixed one spares the random draw.
  uint8_t holder_id[12] = {1};
  // copy_attrs copies only the holder's attributes, so its own type, magic and id never reach the
  // wire.
  if (orvi_p2p_stun_msg_create(type, ORVI_P2P_STUN_MAGIC, holder_id, &tmpl->attrs) != 0) {
    free(tmpl);
    return ORVI_P2P_ENOMEM;
  }
  *out = tmpl;
  return 0;
}

void orvi_p2p_stun_tmpl_destroy(orvi_p2p_stun_tmpl* tmpl) {
  if (tmpl == nullptr) return;
  orvi_p2p_stun_msg_destroy(tmpl->attrs);
  free(tmpl);
}

int orvi_p2p_stun_session_cfg_default(orvi_p2p_stun_session_cfg* cfg) {
  if (cfg == nullptr) return ORVI_P2P_EINVAL;
  memset(cfg, 0, sizeof(*cfg));
  cfg->rto = 20;
  cfg->magic = ORVI_P2P_STUN_MAGIC;
  strcpy(cfg->software, ORVI_P2P_STUN_SOFTWARE);
  return 0;
}

int orvi_p2p_stun_session_create(const orvi_p2p_stun_session_cfg* cfg, orvi_p2p_stun_session** out) {
  // loop and on_send_msg are required because every transmission uses them; the other callbacks
  // may be null.
  if (cfg == nullptr || out == nullptr || cfg->loop == nullptr || cfg->on_send_msg == nullptr) return ORVI_P2P_EINVAL;
  auto* s = static_cast<orvi_p2p_stun_session*>(zmalloc(sizeof(orvi_p2p_stun_session)));
  if (s == nullptr) return ORVI_P2P_ENOMEM;
  s->cfg = *cfg;
  // Forced termination keeps strlen in build_and_send inside the 65-byte array.
  s->cfg.software[sizeof(s->cfg.software) - 1] = '\0';
  *out = s;
  return 0;
}

void orvi_p2p_stun_session_destroy(orvi_p2p_stun_session* sess) {
  if (sess == nullptr) return;
  sess->destroy_asked = 1;
  session_release_if_asked(sess);
}

void orvi_p2p_stun_session_set_credential(orvi_p2p_stun_session* sess, const orvi_p2p_stun_auth_cred* cred) {
  if (sess == nullptr) return;
  if (cred == nullptr) memset(&sess->cred, 0, sizeof(sess->cred));
  else sess->cred = *cred;
}

void orvi_p2p_stun_session_set_user_data(orvi_p2p_stun_session* sess, void* user_data) {
  if (sess != nullptr) sess->user_data = user_data;
}

void* orvi_p2p_stun_session_get_user_data(orvi_p2p_stun_session* sess) {
  return sess == nullptr ? nullptr : sess->user_data;
}

int orvi_p2p_stun_session_send_request(orvi_p2p_stun_session* sess, void* token, orvi_p2p_stun_tmpl* tmpl) {
  // A session waiting to be freed accepts no new work.
  if (sess == nullptr || tmpl == nullptr || sess->destroy_asked) return ORVI_P2P_EINVAL;
  if (!is_request(tmpl->type)) return ORVI_P2P_EINVAL;
  return send_request(sess, token, tmpl, 0);
}

int orvi_p2p_stun_session_send_indication(orvi_p2p_stun_session* sess, void* token, orvi_p2p_stun_tmpl* tmpl) {
  if (sess == nullptr || tmpl == nullptr || sess->destroy_asked) return ORVI_P2P_EINVAL;
  // Sets the indication bit on the template itself, so the change stays with the template.
  tmpl->type = static_cast<uint16_t>(tmpl->type | ORVI_P2P_STUN_INDICATION_CLASS);
  Tdata* t = tdata_new(sess, kIndication, token);
  if (t == nullptr) return ORVI_P2P_ENOMEM;
  t->dest = tmpl->dest;
  int ret = orvi_p2p_stun_msg_create(tmpl->type, sess->cfg.magic, tmpl->tsx_id, &t->msg);
  if (ret == 0 && get_cred(sess, 0, 0, nullptr, 0, &t->auth) != 0) ret = 401;
  if (ret == 0) ret = copy_attrs(t->msg, tmpl);
  if (ret == 0) ret = build_and_send(t);  // frees the record on success
  if (ret != 0) {
    P2P_LOGE("stun session send msg failed, ret = %d\n", ret);
    tdata_destroy(t);
  }
  return ret;
}

int orvi_p2p_stun_session_respond(orvi_p2p_stun_session* sess, void* token, const orvi_p2p_stun_msg* request,
                                  const orvi_p2p_stun_tmpl* tmpl, int err_code, const char* err_reason,
                                  const orvi_p2p_sockaddr* dest) {
  if (sess == nullptr || request == nullptr || dest == nullptr) return ORVI_P2P_EINVAL;
  Tdata* t = tdata_new(sess, kResponse, token);
  if (t == nullptr) return ORVI_P2P_ENOMEM;
  t->dest = *dest;
  // The response takes the request's id, which is what answer_from_cache later matches against.
  int ret = orvi_p2p_stun_msg_create_response(request, err_code, err_reason, &t->msg);
  if (ret == 0) ret = copy_attrs(t->msg, tmpl);
  // Fetched with response set. For errors 400, 401, 420 and 438, build_and_send leaves these
  // credentials unused.
  if (ret == 0 && get_cred(sess, 0, 1, nullptr, 0, &t->auth) != 0) ret = 401;
  if (ret == 0) ret = build_and_send(t);
  if (ret != 0) {
    P2P_LOGE("stun session send msg failed, ret = %d\n", ret);
    tdata_destroy(t);
  }
  return ret;
}

int orvi_p2p_stun_session_cancel_request(orvi_p2p_stun_session* sess, const orvi_p2p_stun_tmpl* tmpl) {
  if (sess == nullptr || tmpl == nullptr) return ORVI_P2P_EINVAL;
  // Matches by id alone, then frees the record and its timer; the owner gets no completion.
  for (Tdata* t = sess->pending; t != nullptr; t = t->next) {
    if (memcmp(t->tsx_id, tmpl->tsx_id, 12) == 0) {
      tdata_destroy(t);
      return 0;
    }
  }
  return ORVI_P2P_EINVAL;
}

int orvi_p2p_stun_session_on_rx_pkt(orvi_p2p_stun_session* sess, void* token, const uint8_t* pkt, size_t len,
                                    size_t* parsed_len, const orvi_p2p_sockaddr* src) {
  if (sess == nullptr || pkt == nullptr || src == nullptr) return ORVI_P2P_EINVAL;
  orvi_p2p_stun_msg* msg = nullptr;
  orvi_p2p_stun_msg* err_response = nullptr;
  int ret = orvi_p2p_stun_msg_decode(pkt, len, 0, &msg, parsed_len, &err_response);
  // The depth is held across the whole dispatch, so a destroy made by any callback takes effect
  // only at the end.
  sess->callback_depth++;
  if (ret != 0) {
    if (err_response != nullptr) {
      uint8_t out[kPktSize];
      size_t out_len = 0;
      // The decoder's error response goes back to the source without a key. ret keeps the decode
      // error.
      if (orvi_p2p_stun_msg_encode(err_response, out, sizeof(out), 0, nullptr, 0, &out_len) == 0)
        sess->cfg.on_send_msg(sess, token, out, out_len, src);
      orvi_p2p_stun_msg_destroy(err_response);
    }
  } else if (is_response(msg->type)) {
    on_incoming_response(sess, pkt, len, msg, src);
  } else if (is_indication(msg->type)) {
    if (sess->cfg.on_rx_indication != nullptr) sess->cfg.on_rx_indication(sess, token, msg, src);
  } else if (!answer_from_cache(sess, msg, src)) {
    int auth = authenticate_incoming_request(sess, pkt, len, msg);
    if (auth != 0) {
      P2P_LOGE("authenticate_req ret = %d\n", auth);
      // 401 is returned to the caller; no error response is sent from here.
      ret = auth;
    } else if (sess->cfg.on_rx_request == nullptr) {
      // With no request handler, the request is dropped and ORVI_P2P_ENOMEM returned.
      ret = ORVI_P2P_ENOMEM;
    } else {
      ret = sess->cfg.on_rx_request(sess, token, msg, src);
    }
  }
  orvi_p2p_stun_msg_destroy(msg);
  sess->callback_depth--;
  session_release_if_asked(sess);
  return ret;
}

// For example, a success response 0x0101 gives 1, an error carrying 401 gives 0, and an error
// without ERROR-CODE gives 1.
int orvi_p2p_stun_auth_valid_for_msg(const orvi_p2p_stun_msg* msg) {
  if (msg == nullptr) return 0;
  if (is_request(msg->type) || (msg->type & 0x0110) == ORVI_P2P_STUN_SUCCESS_CLASS) return 1;
  if (is_indication(msg->type)) return 0;
  const orvi_p2p_stun_attr* err = orvi_p2p_stun_msg_find_attr(msg, ORVI_P2P_STUN_ATTR_ERROR_CODE, 0);
  if (err == nullptr) {
    P2P_LOGD("STUN error code attribute not present in error response\n");
    return 1;
  }
  switch (err->value) {
    case 400:
    case 401:
    case 420:
    case 438:
      return 0;
    default:
      return 1;
  }
}

int orvi_p2p_stun_authenticate_request(const uint8_t* pkt, size_t len, const orvi_p2p_stun_msg* msg,
                                       const char* username, size_t username_len, const uint8_t* key,
                                       size_t key_len) {
  if (pkt == nullptr || msg == nullptr) return 400;
  if (msg->attr_count == 0 || orvi_p2p_stun_msg_find_attr(msg, ORVI_P2P_STUN_ATTR_MESSAGE_INTEGRITY, 0) == nullptr) {
    P2P_LOGE("no msg integrity\n");
    return 400;
  }
  const orvi_p2p_stun_attr* user = orvi_p2p_stun_msg_find_attr(msg, ORVI_P2P_STUN_ATTR_USERNAME, 0);
  if (user == nullptr) {
    P2P_LOGE("no username\n");
    return 400;
  }
  // The length must match exactly, so a received "alice1" against an expected "alice" gives 401.
  if (username == nullptr || user->data.len != username_len ||
      (username_len != 0 && memcmp(user->data.data, username, username_len) != 0))
    return 401;
  return orvi_p2p_stun_msg_verify_integrity(pkt, len, key, key_len) == 0 ? 0 : 401;
}

int orvi_p2p_stun_authenticate_response(const uint8_t* pkt, size_t len, const orvi_p2p_stun_msg* msg,
                                        const uint8_t* key, size_t key_len) {
  if (pkt == nullptr || msg == nullptr || msg->attr_count == 0) return 400;
  if (orvi_p2p_stun_msg_find_attr(msg, ORVI_P2P_STUN_ATTR_MESSAGE_INTEGRITY, 0) == nullptr) return 401;
  // MESSAGE-INTEGRITY takes 24 bytes (4 of header, 20 of HMAC), so a shorter body cannot hold one.
  if (msg->length < 24) return ORVI_P2P_EINSTUNMSGLEN;
  return orvi_p2p_stun_msg_verify_integrity(pkt, len, key, key_len) == 0 ? 0 : 401;
}
