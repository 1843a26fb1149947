// The access-point provisioning listener (UDP 6669) and the LanFrame
// envelope of frames from an app.
#include "orvi_iot_sdk/lan/lan_ap_cfg.h"

#include <cjson/cJSON.h>

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/network/uni_network.h"
#include "orvi_adapter/system/uni_thread.h"
#include "orvi_adapter/utilities/uni_system.h"
#include "orvi_base/crypto/aes_inf.h"
#include "orvi_base/crypto/uni_crc.h"
#include "orvi_base/crypto/uni_md5.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_base/log/uni_log_throttled.h"
#include "orvi_iot_sdk/cloud_conf/cloud_conf.h"
#include "orvi_iot_sdk/log_seq/log_seq.h"
#include "orvi_iot_sdk/log_serv/log_serv.h"

namespace {

#define AP_POLL_MS 500  // the listener's round; a stop takes effect within it

// The trace "ap_cfg" of access-point provisioning: the listener's start, its
// socket, the datagrams it refused and the credentials it handed over. A
// failure freezes it, and the online log keeps it in "net_cfg_log" until the
// device is online; each start begins it afresh. Made on the first start,
// kept for the process's life.
enum {
  AP_STEP_START = 1,     // the listener's port
  AP_STEP_SOCKET = 2,    // the socket could not be made: errno
  AP_STEP_BIND = 3,      // the port could not be bound: errno
  AP_STEP_THREAD = 4,    // the listener thread could not start: its code
  AP_STEP_REFUSED = 5,   // datagrams refused so far
  AP_STEP_RECEIVED = 6,  // credentials received: 1 with a password, 0 without
  AP_STEP_FINISH = 7,    // the gateway refused the credentials: its code
};

struct ApListener {
  int sock = -1;
  ThreadHandle thread = nullptr;
  LanApCfgFinishCb cb = nullptr;
  std::atomic<int> run{0};
  std::atomic<int> done{1};  // the thread has ended (or never ran)
  std::atomic<pthread_t> self{};
  int32_t refused = 0;
  bool answered = false;  // the datagram reached the finish callback
};
ApListener* s_ap = nullptr;
std::mutex s_ap_lock;  // starts and stops, one at a time
std::atomic<int> s_token_bound{0};
LogSeq* s_ap_seq = nullptr;

uint32_t Be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void ApKey(uint8_t key[16]) {
  const char* text = cloud_conf_get("Keys", "lan_ap_key_text");
  uni_md5_digest(reinterpret_cast<const uint8_t*>(text), strlen(text), key);
}

// The credentials reach the gateway through here, so the trace tells what
// came and whether it was taken. Runs on the listener thread only.
int FinishCb(const char* ssid, const char* passwd, const char* token) {
  ApListener* ap = s_ap;
  ap->answered = true;
  log_seq_note_int(s_ap_seq, AP_STEP_RECEIVED, passwd != nullptr ? 1 : 0);
  int ret = ap->cb(ssid, passwd, token);
  if (ret != 0) log_seq_note_error_int(s_ap_seq, AP_STEP_FINISH, ret);
  return ret;
}

void __udp_ap_v3_task(void* arg) {
  ApListener* ap = static_cast<ApListener*>(arg);
  ThreadHandle self = ap->thread;
  ap->self = pthread_self();
  PR_NOTICE("start udp ap thread");
  uint8_t buf[LAN_AP_FRAME_MAX];
  while (ap->run.load()) {
    // poll, not select: the descriptor may lie above select's 1024.
    int ready = unw_poll(ap->sock, POLLIN, AP_POLL_MS);
    if (ready < 0) {
      PR_ERR("udp_ap_v3 poll error:%d", errno);
      uni_sleep_ms(1000);
      continue;
    }
    if (ready <= 0) continue;
    uint32_t addr = 0;
    uint16_t port = 0;
    int n = unw_recvfrom(ap->sock, buf, sizeof(buf), &addr, &port);
    if (n < 0) {
      PR_ERR("udp_ap_v3 recvfrom error:%d", n);
      uni_sleep_ms(1000);
      continue;
    }
    ap->answered = false;
    int ret = lan_ap_handle_datagram(buf, static_cast<uint32_t>(n), FinishCb);
    if (ret == 0) {
      PR_NOTICE("Send Parsed Result Success");
      clear_log_seq(s_ap_seq);
      break;
    }
    if (ap->answered) {
      PR_ERR("Send Parsed result error:%d", ret);
    } else {
      log_seq_note_int(s_ap_seq, AP_STEP_REFUSED, ++ap->refused);
    }
  }
  PR_NOTICE("End While. Finish AP IN UDP Listen");
  close(ap->sock);
  ap->sock = -1;
  ap->run = 0;
  ap->self = pthread_t{};
  // A thread of the SDK ends once its record is marked deleted; nobody
  // else holds this one, so it marks itself on the way out.
  int del = DeleteThrdHandle(self);
  if (del != 0) PR_ERR("DeleteThrdHandle error:%d", del);
  ap->done = 1;
}

// Asks the listener to end and waits for it, unless called on it (the
// gateway's result handler runs there; the thread ends when it returns 0).
void StopListener(ApListener* ap) {
  ap->run = 0;
  if (ap->done.load() || pthread_equal(ap->self.load(), pthread_self())) return;
  while (!ap->done.load()) uni_sleep_ms(10);
}

}  // namespace

int lan_frame_check(const uint8_t* data, uint32_t len, LanFrameIn* out, char why[LAN_FRAME_WHY_LEN]) {
  if (data == nullptr || out == nullptr) return OPRT_INVALID_PARM;
  if (len < 24) {
    snprintf(why, LAN_FRAME_WHY_LEN, "Rev Data Too short %u %d", len, 24);
    return -1;
  }
  uint32_t l = Be32(data + 12);
  // L is checked against the bytes received before any field behind it is read.
  if (l < 8 || l > len - 16) {
    snprintf(why, LAN_FRAME_WHY_LEN, "frame length %u does not fit %u bytes", l, len);
    return -1;
  }
  if (Be32(data) != LAN_FRAME_PREFIX || Be32(data + l + 12) != LAN_FRAME_SUFFIX) {
    snprintf(why, LAN_FRAME_WHY_LEN, "check tail fails:0x%x", Be32(data + l + 12));
    return -1;
  }
  uint32_t crc = Be32(data + l + 8);
  if (uni_crc32(data, l + 8) != crc) {
    snprintf(why, LAN_FRAME_WHY_LEN, "frame crc fails");
    return -1;
  }
  out->seq = Be32(data + 4);
  out->cmd = Be32(data + 8);
  out->payload = data + 16;
  out->len = l - 8;
  return 0;
}

int lan_frame_split(const uint8_t* data, uint32_t len, LanFrameIn* out) {
  char why[LAN_FRAME_WHY_LEN] = "";
  int ret = lan_frame_check(data, len, out, why);
  // Any client of the port sends broken frames at will: one line a period.
  if (ret == -1) PR_ERR_THROTTLED("%s", why);
  return ret;
}

int lan_ap_handle_datagram(const uint8_t* data, uint32_t len, LanApCfgFinishCb cb) {
  if (len + 0u > LAN_AP_FRAME_MAX) {
    PR_ERR_THROTTLED("Frame is Too Big To Recv");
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
      PR_ERR_THROTTLED("ap frame decrypt fails");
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
    PR_ERR_THROTTLED("Frame Type Cannot Parse:%u", frame.cmd);
    return -1;
  }
  cJSON* root = cJSON_Parse(text);
  if (root == nullptr) {
    PR_ERR_THROTTLED("cJSON_Parse error:<%u bytes>", frame.len);
    return -1;
  }
  const cJSON* ssid = cJSON_GetObjectItemCaseSensitive(root, "ssid");
  const cJSON* token = cJSON_GetObjectItemCaseSensitive(root, "token");
  const cJSON* passwd = cJSON_GetObjectItemCaseSensitive(root, "passwd");
  if (!cJSON_IsString(ssid) || !cJSON_IsString(token)) {
    PR_ERR_THROTTLED("data format error:<%u bytes>", frame.len);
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
  std::lock_guard<std::mutex> guard(s_ap_lock);
  if (s_ap != nullptr && s_ap->run.load()) {
    PR_NOTICE("ap cfg is inited before");
    return 0;
  }
  if (s_ap_seq == nullptr) {
    int seq_ret = create_log_seq("ap_cfg", log_serv_handle_netcfg_err_log_seq_cb, &s_ap_seq);
    if (seq_ret != 0) PR_ERR("create log seq <ap_cfg> fail..%d", seq_ret);
  }
  if (s_ap == nullptr) s_ap = new ApListener;
  ApListener* ap = s_ap;
  // A listener that was told to stop ends within its round.
  StopListener(ap);
  clear_log_seq(s_ap_seq);
  log_seq_note_int(s_ap_seq, AP_STEP_START, LAN_AP_PORT);
  ap->cb = cb;
  ap->refused = 0;
  ap->sock = unw_socket_create(1);
  if (ap->sock < 0) {
    PR_ERR("unw_socket_create udp errno:%d", unw_get_errno());
    log_seq_note_error_int(s_ap_seq, AP_STEP_SOCKET, errno);
    return OPRT_MALLOC_FAILED;
  }
  unw_set_reuse(ap->sock);
  if (unw_bind(ap->sock, 0, LAN_AP_PORT) != 0) {
    PR_ERR("unw_bind %d errno:%d", LAN_AP_PORT, unw_get_errno());
    log_seq_note_error_int(s_ap_seq, AP_STEP_BIND, errno);
    close(ap->sock);
    ap->sock = -1;
    return OPRT_MALLOC_FAILED;
  }
  ap->run = 1;
  ap->done = 0;
  ThreadParams params{1536, 5, "udp_ap_v3"};
  int ret = CreateAndStart(&ap->thread, nullptr, nullptr, __udp_ap_v3_task, ap, &params);
  if (ret != 0) {
    log_seq_note_error_int(s_ap_seq, AP_STEP_THREAD, ret);
    close(ap->sock);
    ap->sock = -1;
    ap->run = 0;
    ap->done = 1;
    return OPRT_MALLOC_FAILED;
  }
  PR_NOTICE("start thread to listen udp");
  return 0;
}

int lan_ap_nw_cfg_stop(void) {
  std::lock_guard<std::mutex> guard(s_ap_lock);
  if (s_ap == nullptr) {
    PR_NOTICE("ap cfg is NULL");
    return 0;
  }
  PR_NOTICE("Delete thread");
  // The thread closes its socket as it ends.
  StopListener(s_ap);
  return 0;
}

void lan_set_token_bound(int bound) { s_token_bound = bound != 0 ? 1 : 0; }
