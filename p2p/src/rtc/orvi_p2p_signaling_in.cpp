// Received signalling on the worker: checked, then handed to its session, or
// turned into a new incoming session when it is an offer; an offer that
// cannot become a session is answered with "disconnect" on its own path.
#include <cstring>

#include "rtc/orvi_p2p_ctx.h"
#include "rtc/orvi_p2p_signaling.h"
#include "util/orvi_p2p_log.h"

void ctx_process_signaling(RtcContext* ctx, const char* text, size_t len) {
  SignalingHeader header;
  cJSON* message = nullptr;
  if (orvi_p2p_signaling_check_incoming(text, len, ctx->options.local_id, &header, &message) != 0) return;
  void* session = ctx_session_find(ctx, header.from, header.sessionid);
  if (session == nullptr) {
    if (strcmp(header.type, "offer") != 0) {
      P2P_LOGW("can not find rtc session\n");
      cJSON_Delete(message);
      return;
    }
    const cJSON* msg = cJSON_GetObjectItemCaseSensitive(message, "msg");
    if (!cJSON_IsArray(cJSON_GetObjectItemCaseSensitive(msg, "token")) &&
        !cJSON_IsObject(cJSON_GetObjectItemCaseSensitive(msg, "udp_token")) &&
        !cJSON_IsObject(cJSON_GetObjectItemCaseSensitive(msg, "tcp_token"))) {
      P2P_LOGE("invalid signaling: invalid json, no token field\n");
      cJSON_Delete(message);
      return;
    }
    // Refused at the session limit (reason 12) or while a local id reset
    // is pending (reason 0).
    int reason = 0;
    session = ctx_session_create_incoming(ctx, &header, message, &reason);
    if (session == nullptr) {
      P2P_LOGE("create session failed\n");
      char* answer = orvi_p2p_signaling_build_disconnect(&header, ctx->options.local_id, 0, reason);
      if (answer != nullptr) {
        ctx_post_signaling_out(ctx, header.path == SIGNALING_PATH_LAN ? 1 : 0, answer, strlen(answer));
        cJSON_free(answer);
      }
      cJSON_Delete(message);
      return;
    }
  }
  ctx_session_on_signaling(ctx, session, &header, message, text, len);
  cJSON_Delete(message);
}
