// Calls: one SIP session with its SDP and media streams, from set-up
// (outgoing or incoming, auto-answer) to hang-up.
#include <string.h>

#include "internal.h"

namespace {
// Added to INVITEs, answers and rejections alike. It lists the methods this code handles.
constexpr char kAllow[] = "Allow: INVITE, ACK, BYE, CANCEL, OPTIONS, INFO\r\n";
// Line numbers run from 1 to kMaxLines.
constexpr uint32_t kMaxLines = 255;

void CallDestructor(void* data) {
  struct call* call = static_cast<struct call*>(data);
  // The auto-answer timer is cancelled first so that it cannot fire on a freed call.
  tmr_cancel(&call->tmr_answer);
  list_unlink(&call->le);
  // NAT traversal before the media sockets it works on; media before the
  // session: their sources' threads end before the session goes.
  mem_deref(call->mnat);
  mem_deref(call->audio);
  mem_deref(call->video);
  mem_deref(call->sess);
  mem_deref(call->sdp);
  mem_deref(call->peer_uri);
  mem_deref(call->peer_name);
  mem_deref(call->app);
}

uint32_t FreeLine(const struct ua* ua) {
  for (uint32_t line = 1; line <= kMaxLines; ++line) {
    if (ua_call_find_linenum(ua, line) == nullptr) return line;
  }
  return 0;
}

// Declared ahead because StartNat registers it and it calls Connect, which is defined later.
void NatReady(int err, void* arg);

// Media NAT traversal of the account, when it has one: the call waits for
// its addresses before it offers or answers.
int StartNat(struct call* call) {
  // With no media NAT for the account, mnat stays null and the call is ready at once. After an
  // error, CallAlloc discards the call.
  int err = mnat_sess_alloc(&call->mnat, call->ua->acc, call->sdp, call->outgoing, NatReady, call);
  if (err != 0 || call->mnat == nullptr) {
    call->mnat_ready = true;
    return err;
  }
  // Each stream hands its socket and media line to the NAT session, together with the callback
  // that gives the stream its found path.
  if (call->audio != nullptr) {
    err = mnat_media_add(call->mnat, audio_rtp(call->audio), audio_sdp(call->audio), audio_nat_path, call->audio);
  }
  if (err == 0 && call->video != nullptr) {
    err = mnat_media_add(call->mnat, video_rtp(call->video), video_sdp(call->video), video_nat_path, call->video);
  }
  if (err == 0) err = mnat_sess_start(call->mnat);
  return err;
}

// Fails with EADDRNOTAVAIL without a local address and EBUSY when every line is in use. Only a
// fully built call joins ua->calls. That list holds the reference that call_closed releases.
int CallAlloc(struct call** callp, struct ua* ua, bool outgoing) {
  const struct sa* laddr = sipua_laddr();
  if (!sa_isset(laddr, SA_ADDR)) return EADDRNOTAVAIL;
  uint32_t line = FreeLine(ua);
  if (line == 0) return EBUSY;
  struct call* call = static_cast<struct call*>(mem_zalloc(sizeof(*call), CallDestructor));
  if (call == nullptr) return ENOMEM;
  call->ua = ua;
  call->outgoing = outgoing;
  call->linenum = line;
  call->state = CALL_STATE_IDLE;
  tmr_init(&call->tmr_answer);
  int err = sdp_session_alloc(&call->sdp, laddr);
  if (err == 0) err = audio_alloc(&call->audio, call, call->sdp, laddr);
  if (err == 0) err = video_alloc(&call->video, call, call->sdp, laddr);
  if (err == 0) err = StartNat(call);
  if (err != 0) {
    mem_deref(call);
    return err;
  }
  // uag_call_added pairs with the uag_call_removed in CallDiscard and call_closed.
  list_append(&ua->calls, &call->le, call);
  uag_call_added();
  *callp = call;
  return 0;
}

// Undoes CallAlloc for a call that never got a session.
void CallDiscard(struct call* call) {
  // Reverses the list entry and the count before releasing the only reference.
  list_unlink(&call->le);
  uag_call_removed();
  mem_deref(call);
}

// Errors are ignored here: for example, audio without a common codec only logs, and the call goes
// on.
void StartMedia(struct call* call) {
  if (call->audio != nullptr) audio_start(call->audio);
  if (call->video != nullptr) video_start(call->video);
}

// The SDP of a message, keeping the message's read position.
int DecodeSdp(struct call* call, const struct sip_msg* msg, bool offer) {
  struct mbuf* mb = msg->mb;
  // sdp_decode moves the read position. Restoring it keeps HasBody and later readers seeing the
  // whole body.
  size_t pos = mb->pos;
  int err = sdp_decode(call->sdp, mb, offer);
  mb->pos = pos;
  return err;
}

bool HasBody(const struct sip_msg* msg) { return msg != nullptr && mbuf_get_left(msg->mb) > 0; }

// Session callback for offers. With no body, we offer; otherwise the peer's offer is decoded, the
// NAT is updated once ready, media restart if established, and our answer is returned.
int OfferHandler(struct mbuf** descp, const struct sip_msg* msg, void* arg) {
  struct call* call = static_cast<struct call*>(arg);
  if (!HasBody(msg)) return sdp_encode(descp, call->sdp, true);
  int err = DecodeSdp(call, msg, true);
  if (err != 0) return err;
  if (call->mnat_ready) mnat_sess_update(call->mnat);
  if (call->state == CALL_STATE_ESTABLISHED) StartMedia(call);
  return sdp_encode(descp, call->sdp, false);
}

// The peer's answer, in a 200 or an ACK. A decode failure is logged and returned to the session.
int AnswerHandler(const struct sip_msg* msg, void* arg) {
  struct call* call = static_cast<struct call*>(arg);
  if (!HasBody(msg)) return 0;
  int err = DecodeSdp(call, msg, false);
  if (err != 0) core_print("call: SDP answer not understood (%m)\n", err);
  if (err == 0) mnat_sess_update(call->mnat);
  if (err == 0 && call->state == CALL_STATE_ESTABLISHED) StartMedia(call);
  return err;
}

// For provisional responses, a body with usable SDP makes the call EARLY. An EARLY call stays
// EARLY when a ringing status follows. 180–182 raise the ringing event and 183 raises the progress
// event.
void ProgressHandler(const struct sip_msg* msg, void* arg) {
  struct call* call = static_cast<struct call*>(arg);
  core_print("call: SIP Progress: %u %r\n", msg->scode, &msg->reason);
  if (HasBody(msg) && DecodeSdp(call, msg, false) == 0) {
    call->state = CALL_STATE_EARLY;
    mnat_sess_update(call->mnat);
  }
  if (msg->scode >= 180 && msg->scode <= 182) {
    if (call->state != CALL_STATE_EARLY) call->state = CALL_STATE_RINGING;
    ua_event(call->ua, UA_EVENT_CALL_RINGING, call, "%s", call->peer_uri);
  } else if (msg->scode == 183) {
    ua_event(call->ua, UA_EVENT_CALL_PROGRESS, call, "%s", call->peer_uri);
  }
}

void EstablishedHandler(const struct sip_msg* msg, void* arg) {
  (void)msg;
  struct call* call = static_cast<struct call*>(arg);
  call->state = CALL_STATE_ESTABLISHED;
  StartMedia(call);
  ua_event(call->ua, UA_EVENT_CALL_ESTABLISHED, call, "%s", call->peer_uri);
}

// The reason text is built from an error code, from a final response (a status of 300 or more is
// also kept as the call's scode), or from neither.
void CloseHandler(int err, const struct sip_msg* msg, void* arg) {
  struct call* call = static_cast<struct call*>(arg);
  char reason[128];
  if (err != 0) {
    re_snprintf(reason, sizeof(reason), "%m", err);
  } else if (msg != nullptr) {
    re_snprintf(reason, sizeof(reason), "%u %r", msg->scode, &msg->reason);
    if (msg->scode >= 300) call->scode = msg->scode;
  } else {
    re_snprintf(reason, sizeof(reason), "Connection reset by peer");
  }
  core_print("%s: session closed: %s\n", call->peer_uri, reason);
  call_closed(call, reason);
}

// Armed by call_accept_incoming. It does nothing once the call has left INCOMING. A call already
// answered by hand gets EINVAL from call_answer.
void AnswerTimer(void* arg) {
  struct call* call = static_cast<struct call*>(arg);
  if (call->state != CALL_STATE_INCOMING) return;
  core_print("call: auto-answering call from %s\n", call->peer_uri);
  int err = call_answer(call);
  if (err != 0) core_print("call: answer failed (%m)\n", err);
}

void InfoResponse(int err, const struct sip_msg* msg, void* arg) {
  (void)arg;
  if (err != 0) {
    core_print("call: SIP INFO failed (%m)\n", err);
  } else if (msg->scode >= 300) {
    core_print("call: SIP INFO refused: %u %r\n", msg->scode, &msg->reason);
  }
}

// The sixteen DTMF keys. Callers apply UpperKey first, so lowercase a–d also pass.
bool IsDtmfKey(char key) {
  return (key >= '0' && key <= '9') || key == '*' || key == '#' || (key >= 'A' && key <= 'D');
}

char UpperKey(char key) { return (key >= 'a' && key <= 'd') ? static_cast<char>(key - 'a' + 'A') : key; }

// The To URI of an outgoing request, with the account's transport.
int TargetUri(char** out, const struct account* acc, const char* uri) {
  // The account's transport is appended unless it is UDP or the URI already names one:
  // "sip:user@host" on a TCP account becomes "sip:user@host;transport=tcp".
  const char* param = account_transport_param(acc);
  if (param[0] == '\0' || strstr(uri, "transport=") != nullptr) return str_dup(out, uri);
  return re_sdprintf(out, "%s%s", uri, param);
}
}  // namespace

namespace {
// Sends the INVITE with the call's offer.
int Connect(struct call* call) {
  struct account* acc = call->ua->acc;
  struct mbuf* desc = nullptr;
  char* target = nullptr;
  char* route = nullptr;
  int err = TargetUri(&target, acc, call->peer_uri);
  // A configured outbound proxy becomes the single Route, with ";lr" marking loose routing.
  if (err == 0 && acc->outbound != nullptr) err = re_sdprintf(&route, "%s;lr", acc->outbound);
  if (err == 0) err = sdp_encode(&desc, call->sdp, true);
  const char* routev[1] = {route};
  if (err == 0) {
    // The account is the argument for the credential callback, and the call is the argument for
    // every session handler.
    err = sipsess_connect(&call->sess, core_sessock(), target, acc->dispname, acc->aor,
                          acc->user != nullptr ? acc->user : "", route != nullptr ? routev : nullptr,
                          route != nullptr ? 1 : 0, "application/sdp", desc, account_auth_handler, acc, true,
                          OfferHandler, AnswerHandler, ProgressHandler, EstablishedHandler, call_info_handler, nullptr,
                          CloseHandler, call, "%s", kAllow);
  }
  // The temporaries are released whether or not the INVITE went out.
  mem_deref(desc);
  mem_deref(target);
  mem_deref(route);
  if (err == 0) core_print("call: connecting to '%s'..\n", call->peer_uri);
  return err;
}

// The NAT result code is ignored, and the call proceeds with whatever addresses were found. An
// outgoing call sends its INVITE now. An incoming call applies the offer and sends any answer that
// call_answer deferred.
void NatReady(int err, void* arg) {
  (void)err;
  struct call* call = static_cast<struct call*>(arg);
  call->mnat_ready = true;
  if (call->outgoing) {
    // When the NAT is ready during CallAlloc, the state is still IDLE, so call_alloc_outgoing
    // sends the INVITE itself; the state check keeps the INVITE from going out twice.
    if (call->sess != nullptr || call->state != CALL_STATE_OUTGOING) return;
    int failed = Connect(call);
    if (failed != 0) {
      char reason[64];
      re_snprintf(reason, sizeof(reason), "%m", failed);
      call_closed(call, reason);
    }
    return;
  }
  if (call->got_offer) mnat_sess_update(call->mnat);
  if (call->answer_pending) {
    call->answer_pending = false;
    int failed = call_answer(call);
    if (failed != 0) core_print("call: answer failed (%m)\n", failed);
  }
}
}  // namespace

int call_alloc_outgoing(struct call** callp, struct ua* ua, const char* uri) {
  struct call* call = nullptr;
  int err = CallAlloc(&call, ua, true);
  if (err != 0) return err;
  err = str_dup(&call->peer_uri, uri);
  if (err == 0 && call->mnat_ready) err = Connect(call);
  if (err != 0) {
    CallDiscard(call);
    return err;
  }
  if (!call->mnat_ready) core_print("call: finding the media addresses before calling '%s'\n", uri);
  // OUTGOING is set only after the INVITE or the wait has begun, so NatReady firing later sends
  // the INVITE once.
  call->state = CALL_STATE_OUTGOING;
  *callp = call;
  ua_event(ua, UA_EVENT_CALL_OUTGOING, call, "%s", uri);
  return 0;
}

// Decodes any offer and sends 180 Ringing through sipsess_accept. A bad offer gives EBADMSG, and
// the call is discarded.
int call_accept_incoming(struct call** callp, struct ua* ua, const struct sip_msg* msg) {
  struct call* call = nullptr;
  int err = CallAlloc(&call, ua, false);
  if (err != 0) return err;
  struct account* acc = ua->acc;
  err = pl_strdup(&call->peer_uri, &msg->from.auri);
  if (err == 0 && pl_isset(&msg->from.dname)) err = pl_strdup(&call->peer_name, &msg->from.dname);
  if (err == 0 && HasBody(msg)) {
    // Records whether the INVITE carried SDP, which decides between answering and offering in the
    // 200.
    call->got_offer = true;
    if (DecodeSdp(call, msg, true) != 0) err = EBADMSG;
  }
  if (err == 0) {
    err = sipsess_accept(&call->sess, core_sessock(), msg, 180, "Ringing", acc->user != nullptr ? acc->user : "",
                         "application/sdp", nullptr, account_auth_handler, acc, true, OfferHandler, AnswerHandler,
                         EstablishedHandler, call_info_handler, nullptr, CloseHandler, call, "%s", kAllow);
  }
  if (err != 0) {
    CallDiscard(call);
    return err;
  }
  call->state = CALL_STATE_INCOMING;
  *callp = call;
  core_print("call: incoming call on line %u from %s\n", call->linenum, call->peer_uri);
  // Event handlers may refuse the call at once.
  mem_ref(call);
  ua_event(ua, UA_EVENT_CALL_INCOMING, call, "%s", call->peer_uri);
  // Auto-answer is armed only if the event handlers left the call incoming and the account has a
  // delay above 0. The delay is in milliseconds.
  if (call->state == CALL_STATE_INCOMING && acc->answer_delay > 0) {
    tmr_start(&call->tmr_answer, acc->answer_delay, AnswerTimer, call);
  }
  // Drops the extra reference. The call lives on only if the agent's list still holds it.
  mem_deref(call);
  return 0;
}

int call_answer(struct call* call) {
  // Returns EINVAL unless the call is incoming, not yet answered and has a session.
  if (call->state != CALL_STATE_INCOMING || call->answered || call->sess == nullptr) return EINVAL;
  // While the NAT is not ready, the answer is deferred and 0 is returned; NatReady sends it later.
  if (!call->mnat_ready) {
    // The answer carries the addresses still being found.
    call->answer_pending = true;
    return 0;
  }
  tmr_cancel(&call->tmr_answer);
  struct mbuf* desc = nullptr;
  // Without an offer in the INVITE ours goes in the 200 and the answer comes with the ACK.
  int err = sdp_encode(&desc, call->sdp, !call->got_offer);
  if (err == 0) err = sipsess_answer(call->sess, 200, "OK", desc, "%s", kAllow);
  mem_deref(desc);
  // The state stays INCOMING until EstablishedHandler. This flag is what blocks a second answer.
  if (err == 0) call->answered = true;
  return err;
}

// Ends the call locally. An unanswered incoming call is rejected, by default with 486 Busy Here.
// NAT, media and session are then released in that order. The call stays on the list, and no
// closed event is raised here.
void call_terminate(struct call* call, uint16_t scode, const char* reason) {
  tmr_cancel(&call->tmr_answer);
  if (call->state == CALL_STATE_INCOMING && !call->answered && call->sess != nullptr) {
    sipsess_reject(call->sess, scode != 0 ? scode : 486, reason != nullptr ? reason : "Busy Here", nullptr);
  }
  call->mnat = static_cast<struct mnat_sess*>(mem_deref(call->mnat));
  call->audio = static_cast<struct audio*>(mem_deref(call->audio));
  call->video = static_cast<struct video*>(mem_deref(call->video));
  // Releasing the session sends CANCEL or BYE as its state needs.
  call->sess = static_cast<struct sipsess*>(mem_deref(call->sess));
  call->state = CALL_STATE_TERMINATED;
}

void call_closed(struct call* call, const char* reason) {
  // A call already removed from the list is skipped, so a second close does nothing.
  if (call->le.list == nullptr) return;
  call->state = CALL_STATE_TERMINATED;
  list_unlink(&call->le);
  uag_call_removed();
  ua_event(call->ua, UA_EVENT_CALL_CLOSED, call, "%s", reason != nullptr ? reason : "");
  // The agent's list held the call.
  mem_deref(call);
}

// The call's own handler runs first, then the agent event.
void call_dtmf(struct call* call, char key, bool end, enum call_dtmf_source source) {
  if (call->dtmfh != nullptr) call->dtmfh(call, key, end, source, call->dtmf_arg);
  ua_event(call->ua, end ? UA_EVENT_CALL_DTMF_END : UA_EVENT_CALL_DTMF_START, call, "%c", key);
}

// Only application/dtmf-relay INFO is handled; anything else gets 488. Signal must be a single
// key, so "Signal=12" gets 400. Without a Duration, the log shows 0.
void call_info_handler(struct sip* sip, const struct sip_msg* msg, void* arg) {
  struct call* call = static_cast<struct call*>(arg);
  struct pl body, signal, duration = PL("0");
  pl_set_mbuf(&body, msg->mb);
  if (msg_ctype_cmp(&msg->ctyp, "application", "dtmf-relay")) {
    if (re_regex(body.p, body.l, "Signal=[ ]*[0-9*#a-dA-D]+", nullptr, &signal) != 0 || signal.l != 1) {
      sip_reply(sip, msg, 400, "Bad Request");
      return;
    }
    re_regex(body.p, body.l, "Duration=[ ]*[0-9]+", nullptr, &duration);
    sip_reply(sip, msg, 200, "OK");
    // Keys may spell a door code: the log shows that a key came, not which.
    core_print("call: received SIP INFO DTMF: '***' (duration=%r)\n", &duration);
    // INFO keys are reported uppercase and as a start only, with no end event.
    call_dtmf(call, UpperKey(signal.p[0]), false, CALL_DTMF_SIP_INFO);
    return;
  }
  sip_reply(sip, msg, 488, "Not Acceptable Here");
}

struct ua* call_get_ua(const struct call* call) {
  return call != nullptr ? call->ua : nullptr;
}
const char* call_peeruri(const struct call* call) { return call != nullptr ? call->peer_uri : nullptr; }
const char* call_peername(const struct call* call) { return call != nullptr ? call->peer_name : nullptr; }
uint32_t call_linenum(const struct call* call) { return call != nullptr ? call->linenum : 0; }
enum call_state call_state(const struct call* call) { return call != nullptr ? call->state : CALL_STATE_IDLE; }
bool call_is_outgoing(const struct call* call) { return call != nullptr && call->outgoing; }
uint16_t call_scode(const struct call* call) { return call != nullptr ? call->scode : 0; }

void call_set_dtmf_handler(struct call* call, call_dtmf_h* handler, void* arg) {
  if (call == nullptr) return;
  call->dtmfh = handler;
  call->dtmf_arg = arg;
}

// Sent as RTP telephone events; lowercase a–d are accepted.
int call_send_digit(struct call* call, char key) {
  key = UpperKey(key);
  if (call == nullptr || !IsDtmfKey(key) || call->audio == nullptr) return EINVAL;
  return audio_send_digit(call->audio, key);
}

int call_send_info_digit(struct call* call, char key) {
  key = UpperKey(key);
  if (call == nullptr || !IsDtmfKey(key) || call->sess == nullptr) return EINVAL;
  // The body carries a fixed 250 ms duration. It is rewound to 0 before sending so that
  // sipsess_info reads it from the start.
  struct mbuf* body = mbuf_alloc(64);
  if (body == nullptr) return ENOMEM;
  int err = mbuf_printf(body, "Signal=%c\r\nDuration=250\r\n", key);
  if (err == 0) {
    mbuf_set_pos(body, 0);
    err = sipsess_info(call->sess, "application/dtmf-relay", body, InfoResponse, call);
  }
  mem_deref(body);
  return err;
}

void* call_app_data(const struct call* call) { return call != nullptr ? call->app : nullptr; }

// Releases the old object and takes a reference to the new one; passing null clears the field.
void call_set_app_data(struct call* call, void* mem_object) {
  if (call == nullptr) return;
  mem_deref(call->app);
  call->app = mem_ref(mem_object);
}

const char* call_audio_codec(const struct call* call) {
  return call != nullptr && call->audio != nullptr ? audio_codec_name(call->audio) : "";
}

const char* call_video_codec(const struct call* call) {
  return call != nullptr && call->video != nullptr ? video_codec_name(call->video) : "";
}
