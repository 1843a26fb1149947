// The access-point provisioning listener (UDP 6669) and the LanFrame
// envelope of frames from an app.
#include "orvi_iot_sdk/lan/lan_ap_cfg.h"

#include <cjson/cJSON.h>

#include <unistd.h>

#include <atomic>
#include <cstring>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/network/uni_network.h"
#include "orvi_adapter/system/uni_thread.h"
#include "orvi_adapter/utilities/uni_system.h"
#include "orvi_base/crypto/aes_inf.h"
#include "orvi_base/crypto/uni_crc.h"
#include "orvi_base/crypto/uni_md5.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_iot_sdk/cloud_conf/cloud_conf.h"

namespace {

struct ApListener {
  int sock = -1;
  ThreadHandle thread = nullptr;
  LanApCfgFinishCb cb = nullptr;
  std::atomic<int> run{0};
};
ApListener* s_ap = nullptr;
std::atomic<int> s_token_bound{0};

uint32_t Be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void ApKey(uint8_t key[16]) {
  const char* text = cloud_conf_get("Keys", "lan_ap_key_text");
  uni_md5_digest(reinterpret_cast<const uint8_t*>(text), strlen(text), key);
}

void __udp_ap_v3_task(void* arg) {
  ApListener* ap = static_cast<ApListener*>(arg);
  PR_NOTICE("start udp ap thread");
  uint8_t buf[LAN_AP_FRAME_MAX];
  while (ap->run.load()) {
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(ap->sock, &fds);
    if (unw_select(ap->sock + 1, &fds, nullptr, nullptr, 500) <= 0) continue;
    uint32_t addr = 0;
    uint16_t port = 0;
    int n = unw_recvfrom(ap->sock, buf, sizeof(buf), &addr, &port);
    if (n < 0) {
      PR_ERR("udp_ap_v3 recvfrom error:%d", n);
      uni_sleep_ms(1000);
      continue;
    }
    int ret = lan_ap_handle_datagram(buf, static_cast<uint32_t>(n), ap->cb);
    if (ret == 0) {
      PR_NOTICE("Send Parsed Result Success");
      break;
    }
    if (ret > 0) PR_ERR("Send Parsed result error:%d", ret);
  }
  PR_NOTICE("End While. Finish AP IN UDP Listen");
  ap->run = 0;
}

}  // namespace

int lan_frame_split(const uint8_t* data, uint32_t len, LanFrameIn* out) {
  if (data == nullptr || out == nullptr) return OPRT_INVALID_PARM;
  if (len < 24) {
    PR_ERR("Rev Data Too short %u %d", len, 24);
    return -1;
  }
  uint32_t l = Be32(data + 12);
  // L is checked against the bytes received before any field behind it is read.
  if (l < 8 || l > len - 16) {
    PR_ERR("frame length %u does not fit %u bytes", l, len);
    return -1;
  }
  if (Be32(data) != LAN_FRAME_PREFIX || Be32(data + l + 12) != LAN_FRAME_SUFFIX) {
    PR_ERR("check tail fails:0x%x", Be32(data + l + 12));
    return -1;
  }
  uint32_t crc = Be32(data + l + 8);
  if (uni_crc32(data, l + 8) != crc) {
    PR_ERR("frame crc fails");
    return -1;
  }
  out->seq = Be32(data + 4);
  out->cmd = Be32(data + 8);
  out->payload = data + 16;
  out->len = l - 8;
  return 0;
}

int lan_ap_handle_datagram(const uint8_t* data, uint32_t len, LanApCfgFinishCb cb) {
  if (len + 0u > LAN_AP_FRAME_MAX) {
    PR_ERR("Frame is Too Big To Recv");
    return -1;
  }
  LanFrameIn frame;
  if (lan_frame_split(data, len, &frame) != 0) return -1;
  char text[LAN_AP_FRAME_MAX + 1];
  if (frame.cmd == 1) {
    memcpy(text, frame.payload, frame.len);
    text[frame.len] = '\0';
  } else if (frame.cmd == 20) {
    uint8_t key[16];
    ApKey(key);
    uint8_t* plain = nullptr;
    uint32_t plain_len = 0;
    if (frame.len == 0 || frame.len % 16 != 0 ||
        aes128_ecb_decode(frame.payload, frame.len, &plain, &plain_len, key) != 0) {
      PR_ERR("ap frame decrypt fails");
      return -1;
    }
    int n = aes_get_unpadded_len(plain, plain_len);
    if (n < 0) {
      aes_free_buf(plain);
      return -1;
    }
    memcpy(text, plain, static_cast<size_t>(n));
    text[n] = '\0';
    aes_free_buf(plain);
  } else {
    PR_ERR("Frame Type Cannot Parse:%u", frame.cmd);
    return -1;
  }
  cJSON* root = cJSON_Parse(text);
  if (root == nullptr) {
    PR_ERR("cJSON_Parse error:<%u bytes>", frame.len);
    return -1;
  }
  const cJSON* ssid = cJSON_GetObjectItemCaseSensitive(root, "ssid");
  const cJSON* token = cJSON_GetObjectItemCaseSensitive(root, "token");
  const cJSON* passwd = cJSON_GetObjectItemCaseSensitive(root, "passwd");
  if (!cJSON_IsString(ssid) || !cJSON_IsString(token)) {
    PR_ERR("data format error:<%u bytes>", frame.len);
    cJSON_Delete(root);
    return -1;
  }
  PR_NOTICE("Parse ssid:%s token:%s", ssid->valuestring, "***");
  const char* pass = nullptr;
  if (cJSON_IsString(passwd) && passwd->valuestring[0] != '\0') {
    pass = passwd->valuestring;
    PR_NOTICE("Parse passwd:%s", "***");
  }
  int ret = cb != nullptr ? cb(ssid->valuestring, pass, token->valuestring) : -1;
  cJSON_Delete(root);
  return ret;
}

int lan_ap_nw_cfg_start(LanApCfgFinishCb cb) {
  if (cb == nullptr) {
    PR_ERR("finish_cb is NULL");
    return OPRT_INVALID_PARM;
  }
  if (s_ap != nullptr && s_ap->run.load()) {
    PR_NOTICE("ap cfg is inited before");
    return 0;
  }
  if (s_ap == nullptr) s_ap = new ApListener;
  ApListener* ap = s_ap;
  if (ap->sock >= 0) close(ap->sock);
  ap->cb = cb;
  ap->sock = unw_socket_create(1);
  if (ap->sock < 0) {
    PR_ERR("unw_socket_create udp errno:%d", unw_get_errno());
    return OPRT_MALLOC_FAILED;
  }
  unw_set_reuse(ap->sock);
  if (unw_bind(ap->sock, 0, LAN_AP_PORT) != 0) {
    PR_ERR("unw_bind %d errno:%d", LAN_AP_PORT, unw_get_errno());
    close(ap->sock);
    ap->sock = -1;
    return OPRT_MALLOC_FAILED;
  }
  ap->run = 1;
  ThreadParams params{4096, 3, "udp_ap_v3"};
  if (CreateAndStart(&ap->thread, nullptr, nullptr, __udp_ap_v3_task, ap, &params) != 0) {
    ap->run = 0;
    return OPRT_MALLOC_FAILED;
  }
  PR_NOTICE("start thread to listen udp");
  return 0;
}

int lan_ap_nw_cfg_stop(void) {
  if (s_ap == nullptr) {
    PR_NOTICE("ap cfg is NULL");
    return 0;
  }
  // The thread ends within its half-second wait; the socket stays for the next start.
  s_ap->run = 0;
  PR_NOTICE("Delete thread");
  return 0;
}

void lan_set_token_bound(int bound) { s_token_bound = bound != 0 ? 1 : 0; }
