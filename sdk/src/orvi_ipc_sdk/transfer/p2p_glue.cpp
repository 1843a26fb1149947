// The transfer module's default links: the P2P library, the gateway record,
// the P2P password and parameters (p2p_auth.h), the moto bus and the LAN
// control link.
#include "orvi_ipc_sdk/transfer/p2p_glue.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "orvi_base/log/uni_log.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_iot_sdk/http_api/httpc_ipc.h"
#include "orvi_iot_sdk/lan/lan_cntl.h"
#include "orvi_iot_sdk/mqc_app/mqc_app.h"
#include "orvi_ipc_sdk/mqtt_proto/ipc_mqtt_proto.h"
#include "orvi_ipc_sdk/mqtt_proto/moto_bus.h"
#include "orvi_ipc_sdk/transfer/p2p_auth.h"
#include "orvi_ipc_sdk/transfer/webrtc.h"
#include "orvi_p2p_rtc.h"

namespace {

int LibInfo(int handle, RtcSessionInfoView* view) {
  RtcSessionInfo info;
  memset(&info, 0, sizeof(info));
  int ret = orvi_p2p_rtc_get_session_info(handle, &info);
  if (ret == 0 && view != nullptr) {
    view->is_webrtc = info.is_webrtc != 0;
    snprintf(view->session_id, sizeof(view->session_id), "%.63s", info.session_id);
  }
  return ret;
}

int GatewayActivated() { return gw_cntl_get_active_stat() == GW_STAT_ACTIVATED ? 1 : 0; }

// The start of the P2P service: the cloud's parameters are fetched unless
// they are stored for our library's type, then the password (made and
// reported when there is none) and the gateway's local key are read.
int GatewayAuth(char password[9], char local_key[24]) {
  memset(password, 0, 9);
  memset(local_key, 0, 24);
  orvi_ipc_check_p2p_auth_update();
  P2pAuthParam param;
  memset(&param, 0, sizeof(param));
  if (orvi_ipc_p2p_get_auth_param(&param) == 0) {
    // The license and init string are keys of the P2P service.
    PR_DEBUG("p2p did[%s] apiLicense[%s] initString[%s]", param.p2p_id, "***", "***");
    PR_DEBUG("support p2p type = %d", static_cast<int>(param.type));
  }
  P2pLocalAuth local;
  if (orvi_ipc_get_p2p_auth(&local) != 0) return -1;
  memcpy(password, local.password, 9);
  memcpy(local_key, local.local_key, 24);
  memset(&local, 0, sizeof(local));
  return 0;
}

int orvi_p2p_rtc_signaling_cb(const char* /*to*/, const char* msg, int len) {
  int ret = mqc_p2p_data_rept_v41(gw_cntl_get_dev_id(), msg, static_cast<uint32_t>(len));
  if (ret != 0) PR_ERR("mqc_p2p_data_rept_v41 error");
  return ret;
}

// Signalling for a session that a moto server relays goes back to that
// server as protocol 302 (the bus refuses an id that may not name a topic).
int orvi_p2p_rtc_moto_signaling_cb(const char* moto_id, const char* msg, int len) {
  if (moto_id == nullptr || msg == nullptr || len < 0) {
    PR_ERR("input error");
    return -1;
  }
  std::string text(msg, strnlen(msg, static_cast<size_t>(len)));
  return GetMotoInstance()->publish(moto_id, 302, text.c_str());
}

// Signalling for a session whose offer came over the LAN goes back to the
// apps on the LAN link as command 32 (encrypted there with the payload key).
int orvi_p2p_lan_signaling_cb(const char* /*to*/, const char* msg, int len) {
  if (msg == nullptr || len <= 0) {
    PR_ERR("input error");
    return -1;
  }
  return lan_ipc_tcp_send(reinterpret_cast<const uint8_t*>(msg), static_cast<uint32_t>(len));
}

int gw_p2p_mqtt_data_cb(const char* /*dev_id*/, const char* text, int len) {
  int ret = orvi_p2p_rtc_set_signaling(0, text, len);
  if (ret != 0) PR_ERR("orvi_p2p_rtc_set_signaling error");
  return ret;
}

// Command 32 from an app on the LAN, already decrypted by LAN control; its
// length is bounded by the LAN frame limit.
void lan_p2p_frm_data_cb(int /*sock*/, const char* gw_id, const char* text, uint32_t len) {
  gw_p2p_mqtt_data_cb(gw_id, text, static_cast<int>(len));
}

int LibInit(const RtcOptions* options) {
  RtcOptions filled = *options;
  filled.on_signaling_mqtt = orvi_p2p_rtc_signaling_cb;
  filled.on_signaling_moto = orvi_p2p_rtc_moto_signaling_cb;
  filled.on_signaling_lan = orvi_p2p_lan_signaling_cb;
  int ret = orvi_p2p_rtc_init(&filled);
  if (ret == 0) {
    orvi_ipc_set_rtc_msg_hook(gw_p2p_mqtt_data_cb);
    lan_ipc_frm_register_cb(lan_p2p_frm_data_cb);
  }
  return ret;
}

int LibDeinit() {
  orvi_ipc_set_rtc_msg_hook(nullptr);
  lan_ipc_frm_unregister_cb();
  return orvi_p2p_rtc_deinit();
}

const TransferLinkOps kLibraryOps = {
    LibInit,       LibDeinit,                 orvi_p2p_rtc_listen, orvi_p2p_rtc_listen_break,
    LibInfo,       orvi_p2p_rtc_recv,         orvi_p2p_rtc_send,   orvi_p2p_rtc_check_buffer,
    orvi_p2p_rtc_close, GatewayActivated,     GatewayAuth,         orvi_ipc_p2p_update_pw,
};

int MotoPublish(const char* moto_id, uint32_t protocol, const char* text) {
  return GetMotoInstance()->publish(moto_id, protocol, text);
}

const WebRtcLinkOps kWebRtcOps = {orvi_p2p_rtc_push_frame, orvi_p2p_rtc_recv_frame, orvi_p2p_rtc_close, MotoPublish};

}  // namespace

const TransferLinkOps* transfer_library_link_ops(void) { return &kLibraryOps; }

const WebRtcLinkOps* webrtc_library_link_ops(void) { return &kWebRtcOps; }
