// The LAN activation announcement and its start-packet receiver.
#include "orvi_iot_sdk/lan/ak_lan.h"

#include <cjson/cJSON.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/network/uni_network.h"
#include "orvi_adapter/system/uni_thread.h"
#include "orvi_base/log/uni_log.h"

namespace {

#define AK_ERR_JSON (-801)
#define AK_ERR_BROADCAST (-701)
#define AK_ERR_SEND (-909)

// s_lock guards only s_pack. The flags are atomics, so the receiver thread and callers read them
// without the lock.
std::mutex s_lock;
std::vector<uint8_t> s_pack;  // the announcement, empty until built
// s_started is set once by the receiver on a start packet. s_run keeps the receiver polling.
// s_alive is 1 from the start call until the thread has ended.
std::atomic<int> s_started{0};
std::atomic<int> s_run{0};
std::atomic<int> s_alive{0};
ThreadHandle s_thread = nullptr;

// The leading four bytes shared by the announcement and a start packet.
const uint8_t kMagic[4] = {0xFD, 0x01, 0xFE, 0xFC};

// Makes a UDP socket with broadcast allowed. The bind to from_ip is not checked, so the socket is
// returned either way.
int BroadcastSocket(const char* from_ip) {
  int sock = unw_socket_create(1);
  if (sock < 0) return AK_ERR_BROADCAST;
  if (unw_set_broadcast(sock) != 0) {
    close(sock);
    return AK_ERR_BROADCAST;
  }
  // From the station's address the limited broadcast leaves through its
  // interface also without a default route.
  if (from_ip != nullptr && from_ip[0] != '\0') unw_bind_to_ip(sock, from_ip);
  return sock;
}

// Address reuse is set before binding. The 300 ms poll rounds let a cleared s_run end the loop
// within one round. Receive errors are logged and the loop goes on; only a start packet or a stop
// ends it.
void ReceiveStartPacket() {
  int sock = unw_socket_create(1);
  if (sock >= 0) {
    unw_set_reuse(sock);
    if (unw_bind(sock, 0, AK_LAN_PORT) != 0) {
      close(sock);
      sock = -1;
    }
  }
  if (sock < 0) {
    PR_ERR("airlink socket on %d failed errno:%d", AK_LAN_PORT, unw_get_errno());
    return;
  }
  uint8_t buf[128];
  while (s_run.load()) {
    if (unw_poll(sock, POLLIN, 300) <= 0) continue;
    uint32_t addr = 0;
    uint16_t port = 0;
    int n = unw_recvfrom(sock, buf, sizeof(buf), &addr, &port);
    if (n < 0) {
      PR_ERR("recvfrom failed errno:%d", unw_get_errno());
      continue;
    }
    // A datagram over 128 bytes is cut to the buffer, but the check reads only the first 16 bytes.
    if (ak_lan_is_start_packet(buf, static_cast<uint32_t>(n))) {
      PR_NOTICE("airlink start");
      s_started = 1;
      break;
    }
  }
  close(sock);
}

void ak_lan_rev_active_task(void*) {
  ThreadHandle self = s_thread;
  PR_DEBUG("airlink_udp_receive_thread");
  ReceiveStartPacket();
  // A thread of the SDK ends once its record is marked deleted; nobody
  // else holds this one, so it marks itself on the way out.
  int del = DeleteThrdHandle(self);
  if (del != 0) PR_ERR("DeleteThrdHandle error:%d", del);
  // s_alive drops only after the handle is marked, so ak_lan_reset returns only once the thread is
  // done with it.
  s_alive = 0;
}

}  // namespace

int ak_lan_is_start_packet(const uint8_t* data, uint32_t len) {
  // Anything shorter than the 16-byte header is rejected before bytes 12-15 are read. For example,
  // the magic followed by 00 00 00 02 at bytes 12-15 gives 1, while 00 00 00 03 there gives 0.
  if (data == nullptr || len < AK_LAN_HEADER_LEN || memcmp(data, kMagic, 4) != 0) return 0;
  return data[12] == 0 && data[13] == 0 && data[14] == 0 && (data[15] == 1 || data[15] == 2) ? 1 : 0;
}

int ak_lan_disc_pack_build(uint32_t device_type, uint32_t device_id) {
  cJSON* root = cJSON_CreateObject();
  cJSON* info = cJSON_AddObjectToObject(root, "deviceInfo");
  if (info == nullptr || cJSON_AddNumberToObject(info, "deviceType", device_type) == nullptr ||
      cJSON_AddNumberToObject(info, "deviceId", device_id) == nullptr) {
    cJSON_Delete(root);
    return AK_ERR_JSON;
  }
  char* text = cJSON_PrintUnformatted(root);
  cJSON_Delete(root);
  if (text == nullptr) return AK_ERR_JSON;
  size_t n = strlen(text);
  // The length field counts the header plus the JSON. A 40-byte JSON gives 56, written as 00 38 at
  // offsets 10 and 11.
  size_t total = AK_LAN_HEADER_LEN + n;
  std::vector<uint8_t> pack = {0xFD, 0x01, 0xFE, 0xFC, 0x00, 0x10, 0x00, 0x01, 0x00, 0x00,
                               static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), 0x00, 0x00, 0x10, 0x02};
  pack.insert(pack.end(), text, text + n);
  PR_DEBUG("send buf:%s", text);
  cJSON_free(text);
  // Only the swap runs under the lock, so a reader sees either the old or the new announcement
  // whole.
  std::lock_guard<std::mutex> guard(s_lock);
  s_pack.swap(pack);
  return 0;
}

const uint8_t* ak_lan_disc_pack(uint32_t* len) {
  std::lock_guard<std::mutex> guard(s_lock);
  if (len != nullptr) *len = static_cast<uint32_t>(s_pack.size());
  // The pointer refers to s_pack's storage and stays valid only until the next build or reset.
  return s_pack.empty() ? nullptr : s_pack.data();
}

int ak_lan_disc_pack_send(const char* from_ip) {
  std::vector<uint8_t> pack;
  {
    std::lock_guard<std::mutex> guard(s_lock);
    // The copy is taken under the lock so the send itself runs unlocked.
    pack = s_pack;
  }
  if (pack.empty()) return OPRT_INVALID_PARM;
  int sock = BroadcastSocket(from_ip);
  if (sock < 0) return sock;
  int sent = unw_send_to(sock, pack.data(), pack.size(), 0xFFFFFFFFu, AK_LAN_PORT);
  close(sock);
  // A short send counts as a failure.
  return sent == static_cast<int>(pack.size()) ? 0 : AK_ERR_SEND;
}

int ak_lan_nwc_fin_inform(uint8_t value, const char* from_ip) {
  int sock = BroadcastSocket(from_ip);
  if (sock < 0) return sock;
  int ret = 0;
  // Stops at the first short send, so a failure may follow fewer than ten bytes sent.
  for (int i = 0; i < 10 && ret == 0; ++i) {
    if (unw_send_to(sock, &value, 1, 0xFFFFFFFFu, AK_LAN_INFORM_PORT) != 1) ret = AK_ERR_SEND;
  }
  close(sock);
  return ret;
}

int ak_lan_rev_active_start(void) {
  // A running receiver or an already received start packet makes this return 0 with no new thread.
  // After ak_lan_reset it can start again.
  if (s_alive.load() || s_started.load()) return 0;
  // The flags are raised before the thread exists so its loop does not exit at once, and they are
  // lowered again if creation fails.
  s_run = 1;
  s_alive = 1;
  ThreadParams params{2048, 3, "ak_lan_rev"};
  int ret = CreateAndStart(&s_thread, nullptr, nullptr, ak_lan_rev_active_task, nullptr, &params);
  if (ret != 0) {
    s_run = 0;
    s_alive = 0;
  }
  return ret;
}

int ak_lan_started(void) { return s_started.load(); }

void ak_lan_reset(void) {
  s_run = 0;
  while (s_alive.load()) usleep(10000);
  s_started = 0;
  std::lock_guard<std::mutex> guard(s_lock);
  s_pack.clear();
}
