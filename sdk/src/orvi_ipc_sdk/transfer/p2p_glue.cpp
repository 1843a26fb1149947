// The transfer module's default links: the P2P library, the gateway record
// and the P2P password kept in the store ("p2p_pwd"; created and reported to
// the cloud when there is none, so a stored password is always the cloud's).
#include "orvi_ipc_sdk/transfer/p2p_glue.h"

#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "orvi_base/kv_storge/kv_storge.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_iot_sdk/http_api/httpc_ipc.h"
#include "orvi_iot_sdk/mqc_app/mqc_app.h"
#include "orvi_ipc_sdk/mqtt_proto/ipc_mqtt_proto.h"
#include "orvi_ipc_sdk/mqtt_proto/moto_bus.h"
#include "orvi_p2p_rtc.h"

namespace {

int LibInfo(int handle, RtcSessionInfoView* view) {
  RtcSessionInfo info;
  memset(&info, 0, sizeof(info));
  int ret = orvi_p2p_rtc_get_session_info(handle, &info);
  if (ret == 0 && view != nullptr) view->is_webrtc = info.is_webrtc != 0;
  return ret;
}

int GatewayActivated() { return gw_cntl_get_active_stat() == GW_STAT_ACTIVATED ? 1 : 0; }

int ReadPassword(char password[9]) {
  uint8_t* value = nullptr;
  uint32_t len = 0;
  if (kvs_read("p2p_pwd", &value, &len) != 0 || value == nullptr) return -1;
  size_t n = strnlen(reinterpret_cast<const char*>(value), len);
  int ok = n > 0 && n <= 8;
  if (ok) {
    memcpy(password, value, n);
    password[n] = '\0';
  }
  kvs_free_data(value);
  return ok ? 0 : -1;
}

// A new password: a fixed two-letter prefix and six hex digits, reported to
// the cloud before it is stored. The digits come from getrandom (decision 7):
// the password guards the door's camera, so it must not follow the clock.
int CreatePassword(char password[9]) {
  for (int attempt = 1; attempt <= 20; ++attempt) {
    uint8_t bytes[3] = {0, 0, 0};
    if (getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) return -1;
    snprintf(password, 9, "%c%c%02x%02x%02x", 'o', 'v', bytes[0], bytes[1], bytes[2]);
    PR_NOTICE("p2p passwd change to %s", "***");
    if (httpc_ipc_p2p_passwd_update(password) == 0) {
      kvs_write("p2p_pwd", reinterpret_cast<const uint8_t*>(password), 9);
      return 0;
    }
    PR_ERR("passwd update failed [%d]", attempt);
    usleep(500 * 1000);
  }
  PR_ERR("p2p passwd update failed");
  return -1;
}

int GatewayAuth(char password[9], char local_key[24]) {
  memset(password, 0, 9);
  memset(local_key, 0, 24);
  if (ReadPassword(password) != 0 && CreatePassword(password) != 0) return -1;
  GwCntl* gw = get_gw_cntl();
  if (gw == nullptr) return -1;
  snprintf(local_key, 24, "%s", gw->gw_ai.lckey);
  return 0;
}

int SignalingOut(const char* /*to*/, const char* msg, int len) {
  int ret = mqc_p2p_data_rept_v41(gw_cntl_get_dev_id(), msg, static_cast<uint32_t>(len));
  if (ret != 0) PR_ERR("mqc_p2p_data_rept_v41 error");
  return ret;
}

// Signalling for a session that a moto server relays goes back to that
// server as protocol 302 (the bus refuses an id that may not name a topic).
int MotoSignalingOut(const char* moto_id, const char* msg, int len) {
  if (moto_id == nullptr || msg == nullptr || len < 0) {
    PR_ERR("input error");
    return -1;
  }
  std::string text(msg, strnlen(msg, static_cast<size_t>(len)));
  return GetMotoInstance()->publish(moto_id, 302, text.c_str());
}

int SignalingIn(const char* /*dev_id*/, const char* text, int len) {
  int ret = orvi_p2p_rtc_set_signaling(0, text, len);
  if (ret != 0) PR_ERR("orvi_p2p_rtc_set_signaling error");
  return ret;
}

int LibInit(const RtcOptions* options) {
  RtcOptions filled = *options;
  filled.on_signaling_mqtt = SignalingOut;
  filled.on_signaling_moto = MotoSignalingOut;
  int ret = orvi_p2p_rtc_init(&filled);
  if (ret == 0) orvi_ipc_set_rtc_msg_hook(SignalingIn);
  return ret;
}

int LibDeinit() {
  orvi_ipc_set_rtc_msg_hook(nullptr);
  return orvi_p2p_rtc_deinit();
}

const TransferLinkOps kLibraryOps = {
    LibInit,       LibDeinit,                 orvi_p2p_rtc_listen, orvi_p2p_rtc_listen_break,
    LibInfo,       orvi_p2p_rtc_recv,         orvi_p2p_rtc_send,   orvi_p2p_rtc_check_buffer,
    orvi_p2p_rtc_close, GatewayActivated,     GatewayAuth,         httpc_ipc_p2p_passwd_update,
};

}  // namespace

const TransferLinkOps* transfer_library_link_ops(void) { return &kLibraryOps; }
