// What the context asks of the session layer: creating an outgoing session
// and handling received signalling. Until sessions and their signalling are
// built, no session is created (the caller gets a failed result) and
// received signalling is dropped with a log line.
#include "rtc/orvi_p2p_ctx.h"
#include "util/orvi_p2p_log.h"

void* ctx_session_create_outgoing(RtcContext*, const char* remote_id, const char*, const char*, int, int) {
  P2P_LOGW("no session layer: connect to %s refused\n", remote_id);
  return nullptr;
}

void ctx_session_process_signaling(RtcContext*, const char*, size_t len) {
  P2P_LOGW("no session layer: signalling of %u bytes dropped\n", static_cast<unsigned>(len));
}
