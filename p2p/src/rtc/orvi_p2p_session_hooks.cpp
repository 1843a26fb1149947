// What the context asks of the session layer. Until sessions are built no
// session exists or is created: a "connect" gets a failed result and an offer
// is answered with "disconnect".
#include "rtc/orvi_p2p_ctx.h"
#include "rtc/orvi_p2p_signaling.h"
#include "util/orvi_p2p_log.h"

void* ctx_session_create_outgoing(RtcContext*, const char* remote_id, const char*, const char*, int, int) {
  P2P_LOGW("no session layer: connect to %s refused\n", remote_id);
  return nullptr;
}

void* ctx_session_find(RtcContext*, const char*, const char*) { return nullptr; }

void* ctx_session_create_incoming(RtcContext*, const SignalingHeader* header, const cJSON*, int* reason) {
  P2P_LOGW("no session layer: offer of %s refused\n", header->from);
  *reason = 0;
  return nullptr;
}

void ctx_session_on_signaling(RtcContext*, void*, const SignalingHeader*, const cJSON*, const char*, size_t) {}
