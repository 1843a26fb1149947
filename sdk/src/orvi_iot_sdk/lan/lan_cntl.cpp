// LAN control: the TCP server on 6668, its frame handling, reports to the
// clients and the discovery broadcast.
#include "orvi_iot_sdk/lan/lan_cntl.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <tuple>

#include "Common/SecretJson.h"
#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/network/uni_network.h"
#include "orvi_adapter/system/uni_thread.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_system.h"
#include "orvi_adapter/utilities/uni_time.h"
#include "orvi_base/crypto/aes_inf.h"
#include "orvi_base/crypto/uni_crc.h"
#include "orvi_base/crypto/uni_md5.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_base/log/uni_log_throttled.h"
#include "orvi_base/sys_serv/cmmod.h"
#include "orvi_iot_sdk/cloud_conf/cloud_conf.h"
#include "orvi_iot_sdk/com_protocol/com_protocol.h"
#include "orvi_iot_sdk/gw_cntl/gw_active.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_iot_sdk/gw_cntl/gw_records.h"
#include "orvi_iot_sdk/lan/ak_lan.h"
#include "orvi_iot_sdk/lan/lan_ap_cfg.h"
#include "orvi_iot_sdk/mqc_app/mqc_guard.h"
#include "orvi_iot_sdk/smart_frame/smart_frame.h"
#include "orvi_iot_sdk/wifi/wf_adapter.h"
#include "orvi_iot_sdk/wifi/wf_radio.h"

namespace {

#define LAN_POLL_MS 500  // the thread's round; ends within it when stopped
#define LAN_UPGRADING 3
// Addresses whose clients made room for newcomers are remembered this long,
// at most LAN_ROOM_ADDRS of them: their clients make room first.
#define LAN_ROOM_MEMORY_MS 60000
#define LAN_ROOM_ADDRS 64

struct Client {
  int sock;
  uint32_t addr;      // the peer's IPv4 address
  uint64_t since_ms;  // accepted, on the monotonic clock
  // A proven client's last good frame; a client not proven yet keeps the
  // time it was accepted, so heartbeats alone do not keep it open.
  uint64_t last_ms;
  uint32_t fault;
  // Has sent a frame under the current key: no newcomer takes its place.
  bool proven;
  LanRx* rx;
};
const Client kFreeSlot = {-1, 0, 0, 0, 0, false, nullptr};

struct RoomMark {
  bool used;
  uint32_t addr;
  uint64_t ms;
};

struct LanCntl {
  int listen_sock = -1;
  int count = 0;
  Client clients[LAN_CLIENT_MAX];
  std::mutex lock;
  int udp_sock = -1;
  ThreadHandle thread = nullptr;
  std::atomic<int> run{0};
  std::atomic<int> done{0};
  uint16_t msg_id = 0;
  TmMsg* timer = nullptr;
  uint32_t mode = 0;
  uint8_t random = 0;  // the byte broadcast in AirKiss mode before the start packet
  bool announced = false;
  // The cap (under lock, server thread): addresses that made room; whether
  // the present spell at the cap (until a newcomer finds a free place) made
  // room or refused; and the newcomers that made room or were refused since
  // the count was last said.
  RoomMark made_room_from[LAN_ROOM_ADDRS] = {};
  bool spell_made_room = false;
  bool spell_refused = false;
  uint32_t made_room = 0;
  uint32_t refused = 0;
};
LanCntl* s_lan = nullptr;
std::atomic<LanIpcFrmCb> s_ipc_cb{nullptr};
std::atomic<LanClockFn> s_clock{nullptr};

// Idleness is measured on the monotonic clock: the SDK's clock sits near 0
// until activation sets it and then jumps by decades, which would leave
// clients connected before the jump open for ever.
uint64_t NowMs() {
  LanClockFn fn = s_clock.load();
  return fn != nullptr ? fn() : uni_get_mono_ms();
}

uint32_t Be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

void KeyOf(const char* setting, uint8_t key[16]) {
  const char* text = cloud_conf_get("Keys", setting);
  uni_md5_digest(reinterpret_cast<const uint8_t*>(text), strlen(text), key);
}

bool Activated() { return gw_cntl_get_active_stat() == GW_STAT_ACTIVATED; }

// The payload key: the local key once activated, before that the
// pre-activation key.
void PayloadKey(uint8_t key[16]) {
  if (Activated()) {
    memcpy(key, get_gw_cntl()->gw_ai.lckey, 16);
  } else {
    lan_pre_active_key(key);
  }
}

// The station's IPv4 address through the Wi-Fi adapter ("" when none).
std::string StationIp() {
  NwIp ip;
  memset(&ip, 0, sizeof(ip));
  if (wf_get_ip(WF_MODE_STATION, &ip) != 0) return "";
  ip.ip[sizeof(ip.ip) - 1] = '\0';
  return ip.ip[0] != '\0' && strcmp(ip.ip, "0.0.0.0") != 0 ? ip.ip : "";
}

void CloseClientAt(LanCntl* lan, int i) {
  PR_DEBUG("close socket %d", lan->clients[i].sock);
  close(lan->clients[i].sock);
  Free(lan->clients[i].rx);
  for (int j = i; j + 1 < lan->count; ++j) lan->clients[j] = lan->clients[j + 1];
  --lan->count;
  lan->clients[lan->count] = kFreeSlot;
}

void CloseAll(LanCntl* lan) {
  std::lock_guard<std::mutex> guard(lan->lock);
  while (lan->count > 0) CloseClientAt(lan, lan->count - 1);
}

void MarkFault(int sock) {
  if (s_lan == nullptr) return;
  std::lock_guard<std::mutex> guard(s_lan->lock);
  for (int i = 0; i < s_lan->count; ++i) {
    if (s_lan->clients[i].sock == sock) s_lan->clients[i].fault = 1;
  }
}

// One whole frame with one send call. 0, -925, -909, -1 or the AES error.
int __mlp_gw_tcp_send(int sock, uint32_t seq, uint32_t cmd, uint32_t ret_code, const uint8_t* data, uint32_t len,
                      int encrypt) {
  if (s_lan == nullptr) return LAN_ERR_BAD_CLIENT;
  {
    std::lock_guard<std::mutex> guard(s_lan->lock);
    int found = -1;
    for (int i = 0; i < s_lan->count; ++i) {
      if (s_lan->clients[i].sock == sock) found = i;
    }
    if (found < 0) {
      PR_ERR("no fd find %d, set falut", sock);
      return LAN_ERR_BAD_CLIENT;
    }
    if (s_lan->clients[found].fault) {
      PR_ERR("the socket %d is fault", sock);
      return LAN_ERR_BAD_CLIENT;
    }
  }
  uint8_t* cipher = nullptr;
  uint32_t cipher_len = 0;
  if (encrypt && data != nullptr && len > 0) {
    uint8_t key[16];
    PayloadKey(key);
    int ret = aes128_ecb_encode(data, len, &cipher, &cipher_len, key);
    if (ret != 0) return ret;
    data = cipher;
    len = cipher_len;
  }
  uint32_t total = 0;
  uint8_t* frame = __mlp_gw_send_da(seq, cmd, ret_code, data, len, &total);
  if (cipher != nullptr) aes_free_buf(cipher);
  if (frame == nullptr) {
    PR_ERR("Create Send Buf Fails");
    return OPRT_COM_ERROR;
  }
  ssize_t sent = send(sock, frame, total, MSG_NOSIGNAL);
  Free(frame);
  if (sent != static_cast<ssize_t>(total)) {
    // A client that goes away under an answer sets this off: one a period.
    PR_ERR_THROTTLED("ret:%d send_len:%u errno:%d", static_cast<int>(sent), total, errno);
    MarkFault(sock);
    return LAN_ERR_SHORT_SEND;
  }
  return 0;
}

// Return code 0 without data, or 1 with the text (encrypted).
void Answer(int sock, const LanFrameIn* in, const char* error) {
  if (error == nullptr) {
    __mlp_gw_tcp_send(sock, in->seq, in->cmd, 0, nullptr, 0, 0);
  } else {
    __mlp_gw_tcp_send(sock, in->seq, in->cmd, 1, reinterpret_cast<const uint8_t*>(error), strlen(error), 1);
  }
}

// The payload of commands other than 7 and 13: AES-128-ECB as a whole, the
// text ending after its last "}". Malloc'd, or null. *whole tells whether
// the padding is sound and the text ends right before it, as every text
// encrypted under the key does (a wrong key's plain text holds a "}" in
// about one block of sixteen).
char* __lan_parse_data(const LanFrameIn* in, bool* whole) {
  *whole = false;
  if (in->len == 0 || in->len % 16 != 0) return nullptr;
  uint8_t key[16];
  PayloadKey(key);
  uint8_t* plain = nullptr;
  uint32_t plain_len = 0;
  if (aes128_ecb_decode(in->payload, in->len, &plain, &plain_len, key) != 0) return nullptr;
  int end = -1;
  for (uint32_t i = 0; i < plain_len; ++i) {
    if (plain[i] == '}') end = static_cast<int>(i);
  }
  char* text = nullptr;
  if (end >= 0) {
    text = static_cast<char*>(Malloc(static_cast<size_t>(end) + 2));
    if (text != nullptr) {
      memcpy(text, plain, static_cast<size_t>(end) + 1);
      text[end + 1] = '\0';
      *whole = aes_get_unpadded_len(plain, plain_len) == end + 1;
    }
  }
  aes_free_buf(plain);
  return text;
}

// One JSON object and nothing after it.
bool OneJsonObject(const char* text) {
  cJSON* root = cJSON_ParseWithOpts(text, nullptr, 1);
  bool object = cJSON_IsObject(root);
  cJSON_Delete(root);
  return object;
}

// Commands 7 and 13: a versioned data-point command. The command's time and
// the frame pass the replay rule: a recorded unlock does not open again.
// 1 when the command passed that rule: only a holder of the key makes such a
// frame (a recorded one is refused), so it proves its sender.
int DpCommand(int sock, const LanFrameIn* in) {
  PR_DEBUG("Rev TP CMD %u", in->cmd);
  if (get_gw_ext_stat() == LAN_UPGRADING) {
    PR_ERR("gw is upgrade %u.Cannot handle", in->cmd);
    Answer(sock, in, "device is upgrading...");
    return 0;
  }
  char* json = nullptr;
  if (parse_data_with_cmd(COM_CHANNEL_LAN, in->payload, in->len, &json) != 0 || json == nullptr) {
    Answer(sock, in, "parse data error");
    return 0;
  }
  cJSON* root = cJSON_Parse(json);
  Free(json);
  if (root == nullptr) {
    PR_ERR("Not Json Cmd Parse Fails <%u bytes>", in->len);
    Answer(sock, in, "data format error");
    return 0;
  }
  const cJSON* t = cJSON_GetObjectItemCaseSensitive(root, "t");
  if (!cJSON_IsObject(cJSON_GetObjectItemCaseSensitive(root, "dps")) || !cJSON_IsNumber(t) || t->valuedouble < 0 ||
      t->valuedouble > 4294967295.0) {
    PR_ERR("Json Cmd Lack devId or dps %s", MaskSecrets(root).c_str());
    cJSON_Delete(root);
    Answer(sock, in, "data format error");
    return 0;
  }
  if (mqc_guard_check_lan_command(in->payload, in->len, static_cast<uint32_t>(t->valuedouble),
                                  uni_get_posix_time()) != 0) {
    // A recorded frame replays at will: one line a period.
    PR_ERR_THROTTLED("lan command refused: stale or replayed");
    cJSON_Delete(root);
    return 0;
  }
  SfDevCmd cmd{SF_SRC_LAN, root};
  int ret = send_gw_dev_cmd(&cmd);
  if (ret != 0) {
    PR_ERR("send_gw_dev_cmd error:%d", ret);
    PR_ERR("recv cmd and process error");
    cJSON_Delete(root);
    return 1;
  }
  PR_DEBUG("Rev TP CMD. Send to User");
  Answer(sock, in, nullptr);
  return 1;
}

void Query(int sock, const LanFrameIn* in, const char* text) {
  PR_DEBUG("Rev Query Cmd %s", MaskSecrets(text).c_str());
  cJSON* root = cJSON_Parse(text);
  if (root == nullptr) {
    PR_ERR_THROTTLED("Json Parse Fails");
    Answer(sock, in, "data format error");
    return;
  }
  const cJSON* cid = cJSON_GetObjectItemCaseSensitive(root, "cid");
  std::string dev_id = cJSON_IsString(cid) ? cid->valuestring : gw_cntl_get_dev_id();
  cJSON_Delete(root);
  // The whole table, as far as one frame carries it.
  char* out = nullptr;
  uint8_t left[255];
  uint32_t left_cnt = 0;
  int ret = sf_pack_dev_obj_fit(dev_id.c_str(), LAN_ANSWER_TEXT_MAX, &out, left, &left_cnt);
  if (ret == SF_ERR_NO_DEVICE) {
    PR_ERR("devId Not Find");
    Answer(sock, in, "devid not found");
    return;
  }
  if (left_cnt > 0) {
    std::string ids;
    for (uint32_t i = 0; i < left_cnt; ++i) ids += (i > 0 ? "," : "") + std::to_string(left[i]);
    PR_ERR("query answer: %u data points left out (text limit %d): %s", left_cnt, LAN_ANSWER_TEXT_MAX, ids.c_str());
  }
  if (out == nullptr) {
    if (ret != 0) PR_ERR("query answer not packed:%d", ret);
    PR_DEBUG("nothing to report app query");
    Answer(sock, in, "json obj data unvalid");
    return;
  }
  PR_DEBUG("Send Query To App:%s", out);
  __mlp_gw_tcp_send(sock, in->seq, in->cmd, 0, reinterpret_cast<const uint8_t*>(out), strlen(out), 1);
  Free(out);
}

// Command 15: the router's SSID and password go to the gateway layer, which
// connects to it; the token the device is bound with stays. An SSID or
// password that its field cannot hold is refused rather than cut.
const char* WifiCredentials(const cJSON* root) {
  const cJSON* ssid = cJSON_GetObjectItemCaseSensitive(root, "ssid");
  const cJSON* passwd = cJSON_GetObjectItemCaseSensitive(root, "passwd");
  if (!cJSON_IsString(ssid) || ssid->valuestring[0] == '\0' || strlen(ssid->valuestring) >= sizeof(GwWorkState::ssid) ||
      (passwd != nullptr && (!cJSON_IsString(passwd) || strlen(passwd->valuestring) >= sizeof(GwWorkState::passwd)))) {
    PR_ERR("lan wifi credentials refused: ssid or passwd missing or too long");
    return "data format error";
  }
  const char* pass = cJSON_IsString(passwd) ? passwd->valuestring : nullptr;
  // The gateway keeps a stored password when given none; a router changed
  // to an open one must not inherit the old password.
  if (pass == nullptr || pass[0] == '\0') {
    GwWorkState& w = get_gw_cntl()->gw_wsm;
    memset(w.passwd, 0, sizeof(w.passwd));
  }
  // The password is never logged.
  PR_NOTICE("lan wifi credentials for ssid:%s passwd:%s", ssid->valuestring, pass != nullptr && pass[0] ? "***" : "");
  int ret = gw_wifi_user_cfg(ssid->valuestring, pass, nullptr);
  if (ret != 0) {
    PR_ERR("op_ret:%d frame_type:%d cjson format data error", ret, 15);
    return "inner process failed";
  }
  return nullptr;
}

void Configure(int sock, const LanFrameIn* in, const char* text) {
  cJSON* root = cJSON_Parse(text);
  if (root == nullptr) {
    Answer(sock, in, "data format error");
    return;
  }
  const char* error = nullptr;
  if (in->cmd == 12) {
    const cJSON* token = cJSON_GetObjectItemCaseSensitive(root, "token");
    if (!cJSON_IsString(token)) {
      error = "data format error";
    } else {
      int ret = gw_user_token_bind(token->valuestring);
      if (ret != 0) {
        PR_ERR("op_ret:%d frame_type:%u cjson format data error", ret, in->cmd);
        error = "inner process failed";
      }
    }
  } else if (in->cmd == 14) {
    // No permit-join callback exists on a door station.
    bool whole = cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(root, "type")) &&
                 cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(root, "time"));
    error = whole ? "permit join set error" : "data format error";
  } else if (in->cmd == 15) {
    error = WifiCredentials(root);
  } else if (in->cmd == 18) {
    const cJSON* ids = cJSON_GetObjectItemCaseSensitive(root, "dpId");
    if (!cJSON_IsArray(ids)) {
      error = "data format error";
    } else {
      PR_DEBUG("Rev Query Dp Data:%s", MaskSecrets(root).c_str());
      int ret = sf_respone_obj_dp_query(cJSON_GetObjectItemCaseSensitive(root, "cid"), ids);
      if (ret != 0) {
        PR_ERR("sf_respone_obj_dp_query error:%d", ret);
        PR_ERR("recv query dp error");
        error = "query dp failed";
      }
    }
  }
  cJSON_Delete(root);
  Answer(sock, in, error);
}

// Handles one frame of the client on sock. 1 when the frame proves that its
// sender holds the current key: a data-point command that passed the replay
// rule, or a payload that decrypts to one whole JSON object; never a
// heartbeat, an unknown command or a payload that does not decrypt.
int __lan_protocol_process(const LanFrameIn* in, int sock) {
  PR_DEBUG("Process Data. Num:%u Type:%u Len:%u", in->seq, in->cmd, in->len);
  if (in->cmd == 9) {
    __mlp_gw_tcp_send(sock, 0, 9, 0, nullptr, 0, 0);
    return 0;
  }
  if (in->cmd == 7 || in->cmd == 13) return DpCommand(sock, in);
  bool known = in->cmd == 10 || in->cmd == 12 || in->cmd == 14 || in->cmd == 15 || in->cmd == 16 ||
               in->cmd == 18 || in->cmd == 32;
  if (!known) {
    PR_ERR_THROTTLED("unsupport frame type:%u", in->cmd);
    return 0;
  }
  bool whole = false;
  char* text = __lan_parse_data(in, &whole);
  if (text == nullptr) {
    PR_ERR_THROTTLED("Cmd Parse Fails %u.Cannot handle", in->cmd);
    Answer(sock, in, "parse data error");
    return 0;
  }
  int proved = whole && OneJsonObject(text) ? 1 : 0;
  // Secret members masked; signalling (ICE credentials, media keys) by its length only.
  if (in->cmd == 32) {
    PR_DEBUG("lan parse decode buf:<%zu bytes>", strlen(text));
  } else {
    PR_DEBUG("lan parse decode buf:%s", MaskSecrets(text).c_str());
  }
  if (in->cmd == 10 || in->cmd == 16) {
    Query(sock, in, text);
  } else if (in->cmd == 32) {
    LanIpcFrmCb cb = s_ipc_cb.load();
    if (cb != nullptr) cb(sock, gw_cntl_get_dev_id(), text, strlen(text));
  } else {
    Configure(sock, in, text);
  }
  Free(text);
  return proved;
}

int __setup_tcp_serv_socket() {
  int sock = unw_socket_create(0);
  if (sock < 0) {
    PR_ERR("Socket creation failed: Port:%d errno:%d", LAN_TCP_PORT, unw_get_errno());
    return -1;
  }
  bool failed = true;
  if (unw_set_reuse(sock) != 0) {
    PR_ERR("Failed to set reuse socket on port:%d errno:%d", LAN_TCP_PORT, unw_get_errno());
  } else if (unw_bind(sock, 0, LAN_TCP_PORT) != 0) {
    PR_ERR("Failed to bind socket on port:%d errno:%d", LAN_TCP_PORT, unw_get_errno());
  } else if (unw_set_cloexec(sock) != 0) {
    PR_ERR("Failed to set cloexec port:%d errno:%d", LAN_TCP_PORT, unw_get_errno());
  } else if (unw_listen(sock, 5) != 0) {
    PR_ERR("Failed to listen on port:%d,errno:%d.", LAN_TCP_PORT, unw_get_errno());
  } else {
    failed = false;
  }
  if (failed) {
    close(sock);
    return -1;
  }
  PR_NOTICE("Setup TCP Server On Port:%d", LAN_TCP_PORT);
  return sock;
}

void __check_socket_tm(LanCntl* lan) {
  uint64_t now = NowMs();
  std::lock_guard<std::mutex> guard(lan->lock);
  bool closed = false;
  for (int i = lan->count - 1; i >= 0; --i) {
    Client& c = lan->clients[i];
    uint64_t silence = now > c.last_ms ? now - c.last_ms : 0;
    if (c.fault || silence >= LAN_IDLE_CLOSE_S * 1000ull) {
      if (!c.fault) PR_NOTICE("time out close socket:%d%s", c.sock, c.proven ? "" : " (nothing under the key)");
      CloseClientAt(lan, i);
      closed = true;
    }
  }
  // Every round of the server thread comes here: trace level only.
  if (!closed) PR_TRACE("no socket to close");
}

// With the lock held: whether a client of addr made room within the memory.
bool MadeRoomLately(const LanCntl* lan, uint32_t addr, uint64_t now) {
  for (const RoomMark& m : lan->made_room_from) {
    if (m.used && m.addr == addr && now - m.ms < LAN_ROOM_MEMORY_MS) return true;
  }
  return false;
}

// With the lock held: notes that a client of addr made room (in its old
// entry, else a free or forgotten one, else the oldest).
void RememberMadeRoom(LanCntl* lan, uint32_t addr, uint64_t now) {
  RoomMark* slot = nullptr;
  for (RoomMark& m : lan->made_room_from) {
    if (slot == nullptr && m.used && m.addr == addr) slot = &m;
  }
  for (RoomMark& m : lan->made_room_from) {
    if (slot == nullptr && (!m.used || now - m.ms >= LAN_ROOM_MEMORY_MS)) slot = &m;
  }
  if (slot == nullptr) {
    slot = &lan->made_room_from[0];
    for (RoomMark& m : lan->made_room_from) {
      if (m.ms < slot->ms) slot = &m;
    }
  }
  *slot = RoomMark{true, addr, now};
}

// With the lock held: the client the newcomer from addr may replace, -1
// when none may. A faulted client leaves anyway. Else one not proven yet:
// first of an address that made room lately, then of the newcomer's own
// address, then of the address holding the most such clients, then the
// longest connected. A newcomer from an address that made room lately
// replaces only a client of such an address or of its own: a host that
// lost a place and comes straight back (a flood, silent, with heartbeats or
// with frames that do not decrypt) churns its own connections and cannot
// push out an app that has just connected from another host.
int RoomAt(const LanCntl* lan, uint32_t addr, uint64_t now) {
  bool comeback = MadeRoomLately(lan, addr, now);
  int chosen = -1;
  std::tuple<bool, bool, int, uint64_t> best;  // smaller is replaced first
  for (int i = 0; i < lan->count; ++i) {
    const Client& c = lan->clients[i];
    if (c.fault) return i;
    if (c.proven) continue;
    bool lately = MadeRoomLately(lan, c.addr, now);
    bool own = c.addr == addr;
    if (comeback && !lately && !own) continue;
    int held = 0;
    for (int j = 0; j < lan->count; ++j) {
      held += !lan->clients[j].proven && lan->clients[j].addr == c.addr ? 1 : 0;
    }
    auto rank = std::make_tuple(!lately, !own, -held, c.since_ms);
    if (chosen < 0 || rank < best) {
      chosen = i;
      best = rank;
    }
  }
  return chosen;
}

// With the lock held, at the cap: closes the client the newcomer from addr
// replaces; -1 when it is refused. The first replacement and the first
// refusal of a spell at the cap are logged, and the counts when it ends; a
// flood that makes spells come and go says each line once a period.
int MakeRoom(LanCntl* lan, uint32_t addr, uint64_t now) {
  int room = RoomAt(lan, addr, now);
  if (room < 0) {
    ++lan->refused;
    if (!lan->spell_refused) {
      PR_NOTICE_THROTTLED("out of client limit:0x%x, no client may make room: newcomers are refused", addr);
    }
    lan->spell_refused = true;
    return -1;
  }
  const Client& c = lan->clients[room];
  if (!c.fault) {
    ++lan->made_room;
    if (!lan->spell_made_room) {
      PR_NOTICE_THROTTLED(
          "out of client limit:0x%x, clients that sent nothing under the key make room (the first of 0x%x)", addr,
          c.addr);
    }
    lan->spell_made_room = true;
    RememberMadeRoom(lan, c.addr, now);
  }
  CloseClientAt(lan, room);
  return 0;
}

// With the lock held: a newcomer found a free place, which ends a spell at
// the cap. The counts are said once a period; those not said yet add up
// into the next one.
void EndSpell(LanCntl* lan) {
  if (!lan->spell_made_room && !lan->spell_refused) return;
  lan->spell_made_room = false;
  lan->spell_refused = false;
  static LogThrottleSite count_line;
  uint64_t spells = 0;
  if (!count_line.Take(&spells)) return;
  if (spells == 0) {
    PR_NOTICE("lan clients below the limit again: %u closed to make room, %u refused", lan->made_room, lan->refused);
  } else {
    PR_NOTICE(
        "lan clients below the limit again: %u closed to make room, %u refused (%llu more since this line last came)",
        lan->made_room, lan->refused, static_cast<unsigned long long>(spells));
  }
  lan->made_room = 0;
  lan->refused = 0;
}

void Accept(LanCntl* lan) {
  uint32_t addr = 0;
  uint16_t port = 0;
  int sock = unw_accept(lan->listen_sock, &addr, &port);
  if (sock < 0) {
    int err = errno;
    // Out of descriptors, every round fails while connections wait: one line a period.
    PR_ERR_THROTTLED("net_accept client socket failed %d (errno: %d).errno:%d", sock, unw_get_errno(), err);
    return;
  }
  std::lock_guard<std::mutex> guard(lan->lock);
  uint64_t now = NowMs();
  if (lan->count >= LAN_CLIENT_MAX) {
    if (MakeRoom(lan, addr, now) != 0) {
      close(sock);
      return;
    }
  } else {
    EndSpell(lan);
  }
  auto* rx = static_cast<LanRx*>(Malloc(sizeof(LanRx)));
  if (rx == nullptr) {
    PR_ERR("add socket err %d %d", sock, OPRT_MALLOC_FAILED);
    close(sock);
    return;
  }
  rx->fill = 0;
  unw_set_block(sock, 0);
  lan->clients[lan->count++] = Client{sock, addr, now, now, 0, false, rx};
  PR_DEBUG("add socket %d", sock);
  // Anyone may connect, as often as it likes: one line a period.
  PR_NOTICE_THROTTLED("new client connect. nums:%d cfd:%d ip:0x%x", lan->count, sock, addr);
}

void ClientFrame(const LanFrameIn* in, void* arg) { lan_handle_frame(*static_cast<int*>(arg), in); }

// Reads what the client has; whole frames are handled in order.
void ReadClient(LanCntl* lan, int sock) {
  uint8_t buf[512];
  ssize_t n = recv(sock, buf, sizeof(buf), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  LanRx* rx = nullptr;
  {
    std::lock_guard<std::mutex> guard(lan->lock);
    for (int i = 0; i < lan->count; ++i) {
      if (lan->clients[i].sock == sock) rx = lan->clients[i].rx;
    }
  }
  if (rx == nullptr) return;
  if (n <= 0) {
    PR_DEBUG("close socket,errno:%d errno:%d", static_cast<int>(n), errno);
    MarkFault(sock);
    return;
  }
  // Only this thread reads and closes clients, so rx stays valid here.
  if (lan_rx_feed(rx, buf, static_cast<uint32_t>(n), ClientFrame, &sock) != 0) {
    PR_ERR_THROTTLED("lan data len is out of limit");
    MarkFault(sock);
  }
}

void __lpc_task_cb(void* arg) {
  LanCntl* lan = static_cast<LanCntl*>(arg);
  ThreadHandle self = lan->thread;
  PR_DEBUG("begint to execute __lpc_task");
  while (lan->run.load()) {
    if (lan->listen_sock < 0) {
      lan->listen_sock = __setup_tcp_serv_socket();
      if (lan->listen_sock < 0) {
        PR_ERR("create server socket err");
        uni_sleep_ms(1500);
        continue;
      }
    }
    __check_socket_tm(lan);
    // poll, not select: a descriptor may lie above select's 1024 when the
    // process holds many connections.
    pollfd fds[1 + LAN_CLIENT_MAX];
    fds[0] = pollfd{lan->listen_sock, POLLIN, 0};
    int n = 0;
    {
      std::lock_guard<std::mutex> guard(lan->lock);
      for (int i = 0; i < lan->count; ++i) {
        if (lan->clients[i].fault) continue;
        fds[1 + n++] = pollfd{lan->clients[i].sock, POLLIN, 0};
      }
    }
    int ready = poll(fds, static_cast<nfds_t>(1 + n), LAN_POLL_MS);
    if (ready < 0 && errno != EINTR) PR_ERR("Select failed: %d,errno:%d", ready, errno);
    if (ready == 0) PR_TRACE("lan listen select timeout");
    if (ready <= 0) continue;
    if (fds[0].revents & (POLLERR | POLLNVAL)) {
      PR_ERR("close all socket");
      close(lan->listen_sock);
      lan->listen_sock = -1;
      CloseAll(lan);
      uni_sleep_ms(1500);
      continue;
    }
    for (int i = 1; i <= n; ++i) {
      if (fds[i].revents & (POLLERR | POLLNVAL)) {
        int err = 0;
        socklen_t err_len = sizeof(err);
        getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &err, &err_len);
        PR_ERR_THROTTLED("socket fault:%d errno:%d", fds[i].fd, err);
        MarkFault(fds[i].fd);
      } else if (fds[i].revents & (POLLIN | POLLHUP)) {
        // A hang-up reads as 0 bytes and closes the client.
        ReadClient(lan, fds[i].fd);
      }
    }
    if (fds[0].revents & POLLIN) Accept(lan);
  }
  if (lan->listen_sock >= 0) close(lan->listen_sock);
  lan->listen_sock = -1;
  CloseAll(lan);
  PR_DEBUG("thread __lpc_task quit");
  // A thread of the SDK ends once its record is marked deleted; nobody
  // else holds this one, so it marks itself on the way out.
  int del = DeleteThrdHandle(self);
  if (del != 0) PR_ERR("DeleteThrdHandle error:%d", del);
  lan->done = 1;
}

void __udp_dev_discovery(LanCntl* lan) {
  // Clients that have not proven themselves may be replaced by a newcomer:
  // they do not silence the announcement.
  if (lan_get_proven_client_num() >= LAN_CLIENT_MAX) {
    PR_DEBUG("socket Num Too Many,Cannot Send Udp Broadcast");
    return;
  }
  std::string ip = StationIp();
  if (ip.empty()) return;
  if (lan->udp_sock < 0) {
    int sock = unw_socket_create(1);
    if (sock < 0) {
      PR_ERR("create socket err");
      return;
    }
    unw_set_broadcast(sock);
    unw_set_reuse(sock);
    // Bound to the station's address, the limited broadcast leaves through
    // its interface also without a default route.
    unw_bind_to_ip(sock, ip.c_str());
    lan->udp_sock = sock;
    PR_DEBUG("Create UDP Socket To Broadcast");
  }
  uint32_t total = 0;
  uint8_t* frame = lan_discovery_frame(ip.c_str(), &total);
  if (frame == nullptr) return;
  int ret = unw_send_to(lan->udp_sock, frame, total, 0xFFFFFFFFu, LAN_DISCOVERY_PORT);
  Free(frame);
  if (ret != static_cast<int>(total)) {
    PR_ERR("sendto Failed,len:%u ret:%d,errno:%d port:%d", total, ret, unw_get_errno(), LAN_DISCOVERY_PORT);
    close(lan->udp_sock);
    lan->udp_sock = -1;
  }
}

// A decimal text as a number; 0 for anything else.
uint32_t Decimal(const char* text) {
  if (text == nullptr || text[0] == '\0' || strlen(text) > 9) return 0;
  uint32_t v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    v = v * 10 + static_cast<uint32_t>(*p - '0');
  }
  return v;
}

// AirKiss mode: while the station is on its access point, the random byte
// until the phone's start packet came, then the announcement.
void AirkissTick(LanCntl* lan) {
  PR_DEBUG("Send airkiss discover");
  int st = 0;
  int ret = get_wf_gw_nw_status(&st);
  if (ret != 0) {
    PR_ERR("get_wf_gw_nw_status error:%d", ret);
    return;
  }
  if (st != 4 && st != 6 && st != 7) {
    PR_DEBUG("the station do't connect ap,status:%d", st);
    return;
  }
  std::string ip = StationIp();
  if (!ak_lan_started()) {
    PR_DEBUG("Send Random %d", lan->random);
    ret = ak_lan_nwc_fin_inform(lan->random, ip.c_str());
    if (ret != 0) PR_ERR("ak_lan_nwc_fin_inform error:%d", ret);
    return;
  }
  if (!lan->announced) {
    // The device type and id the activation gave for this scheme, as numbers.
    GwActvInfo& ai = get_gw_cntl()->gw_ai;
    ret = ak_lan_disc_pack_build(Decimal(ai.wx_app_id), Decimal(ai.wx_uuid));
    if (ret != 0) {
      PR_ERR("ak_lan_nwc_fin_inform error:%d", ret);
      return;
    }
    lan->announced = true;
  }
  ret = ak_lan_disc_pack_send(ip.c_str());
  if (ret != 0) PR_ERR("ak_lan_disc_pack_send error:%d", ret);
}

void __lan_dev_tm_cb(TmMsg*) {
  if (s_lan == nullptr) return;
  if (s_lan->mode == 1) {
    AirkissTick(s_lan);
  } else {
    __udp_dev_discovery(s_lan);
  }
}

struct ReportMsg {
  uint32_t serial;
  char body[1];
};

void __lan_dp_report_cb(MessageInfo* msg) {
  auto* report = static_cast<ReportMsg*>(msg->pMsgData);
  if (report == nullptr) return;
  if (lan_get_valid_client_num() == 0) {
    PR_DEBUG("no socket connect. return");
    Free(report);
    return;
  }
  uint8_t* frame = nullptr;
  uint32_t len = 0;
  int ret = pack_data_with_cmd(COM_CHANNEL_LAN, report->body, 0, static_cast<int32_t>(report->serial), &frame, &len);
  if (ret != 0) {
    Free(report);
    PR_ERR("pack_data_with_cmd error:%d", ret);
    return;
  }
  PR_DEBUG("Prepare To Send Lan:%s", MaskSecrets(report->body).c_str());
  Free(report);
  lan_data_report_cb(8, 0, frame, len);
  Free(frame);
}

int AddBytes(LanRx* rx, const uint8_t* data, uint32_t len) {
  if (rx->fill + len > sizeof(rx->buf)) return -1;
  memcpy(rx->buf + rx->fill, data, len);
  rx->fill += len;
  return 0;
}

}  // namespace

uint8_t* __mlp_gw_send_da(uint32_t seq, uint32_t cmd, uint32_t ret_code, const uint8_t* data, uint32_t len,
                          uint32_t* total) {
  uint32_t size = len + 28;
  auto* frame = static_cast<uint8_t*>(Malloc(size));
  if (frame == nullptr) {
    PR_ERR("Malloc Fails %u", size);
    return nullptr;
  }
  PutBe32(frame, LAN_FRAME_PREFIX);
  PutBe32(frame + 4, seq);
  PutBe32(frame + 8, cmd);
  PutBe32(frame + 12, len + 12);
  PutBe32(frame + 16, ret_code);
  if (len > 0) memcpy(frame + 20, data, len);
  PutBe32(frame + 20 + len, uni_crc32(frame, len + 20));
  PutBe32(frame + 24 + len, LAN_FRAME_SUFFIX);
  *total = size;
  return frame;
}

int lan_rx_feed(LanRx* rx, const uint8_t* data, uint32_t len, LanRxFrameCb cb, void* arg) {
  if (rx == nullptr) return -1;
  // Bad frames are counted and reported in one line: a read full of
  // prefixes must not write a line for each.
  uint32_t bad = 0;
  bool tail_told = false;
  char why[LAN_FRAME_WHY_LEN] = "";
  int ret = 0;
  while (len > 0 && ret == 0) {
    uint32_t room = sizeof(rx->buf) - rx->fill;
    uint32_t take = len < room ? len : room;
    AddBytes(rx, data, take);
    data += take;
    len -= take;
    uint32_t pos = 0;
    while (rx->fill - pos >= 16) {
      if (Be32(rx->buf + pos) != LAN_FRAME_PREFIX) {
        ++pos;
        continue;
      }
      uint32_t l = Be32(rx->buf + pos + 12);
      if (l < 8 || l > LAN_FRAME_LIMIT - 16) {
        snprintf(why, sizeof(why), "frame length %u over the limit", l);
        ret = -1;
        break;
      }
      if (rx->fill - pos < l + 16) break;  // the rest comes later
      LanFrameIn frame;
      if (lan_frame_check(rx->buf + pos, l + 16, &frame, why) == 0) {
        cb(&frame, arg);
        pos += l + 16;
      } else {
        uint32_t tail = Be32(rx->buf + pos + l + 12);
        if (tail != LAN_FRAME_SUFFIX) {
          snprintf(why, sizeof(why), "recv tail:0x%x", tail);
          // One line a read at most: the summary below counts the rest.
          if (!tail_told) PR_DEBUG("recv tail:0x%x", tail);
          tail_told = true;
        }
        ++bad;
        ++pos;  // a bad frame: scanning goes on at the next byte
      }
    }
    if (ret != 0 || take == 0) {
      rx->fill = 0;
      ret = -1;
      break;
    }
    memmove(rx->buf, rx->buf + pos, rx->fill - pos);
    rx->fill -= pos;
  }
  // One line a read at most, and a client sends reads at will: one a period.
  if (bad > 0 || ret != 0) PR_ERR_THROTTLED("lan frames refused:%u last:%s", bad + (ret != 0 ? 1 : 0), why);
  // A frame's first bytes wait for the rest.
  if (ret == 0 && rx->fill > 0) PR_TRACE("not enough data");
  return ret;
}

void lan_handle_frame(int sock, const LanFrameIn* frame) {
  int proved = __lan_protocol_process(frame, sock);
  if (s_lan == nullptr) return;
  // A proven client's every good frame counts as activity; one not proven
  // yet counts from its acceptance until a frame proves it.
  std::lock_guard<std::mutex> guard(s_lan->lock);
  for (int i = 0; i < s_lan->count; ++i) {
    Client& c = s_lan->clients[i];
    if (c.sock != sock) continue;
    if (proved && !c.proven) PR_DEBUG("lan client %d proven", sock);
    c.proven = c.proven || proved != 0;
    if (c.proven) {
      c.last_ms = NowMs();
      PR_TRACE("up_socket_time %d", sock);
    }
  }
}

void lan_station_ip(char out[16]) {
  std::string ip = StationIp();
  snprintf(out, 16, "%s", ip.c_str());
}

void lan_discovery_key(uint8_t key[16]) { KeyOf("lan_discovery_key_text", key); }
void lan_pre_active_key(uint8_t key[16]) { KeyOf("lan_pre_active_key_text", key); }

uint8_t* lan_discovery_frame(const char* ip, uint32_t* total) {
  GwCntl* gw = get_gw_cntl();
  cJSON* root = cJSON_CreateObject();
  cJSON_AddStringToObject(root, "ip", ip != nullptr ? ip : "");
  cJSON_AddStringToObject(root, "gwId", gw->gw_if.id[0] != '\0' ? gw->gw_if.id : gw->gw_bi.uuid);
  cJSON_AddNumberToObject(root, "active", Activated() ? 2 : 0);
  cJSON_AddNumberToObject(root, "ablilty", 0);
  cJSON_AddBoolToObject(root, "encrypt", true);
  cJSON_AddStringToObject(root, "productKey", gw->gw_if.pk);
  cJSON_AddStringToObject(root, "version", gw->gw_if.lpv);
  cJSON_AddBoolToObject(root, "token", true);
  char* text = cJSON_PrintUnformatted(root);
  cJSON_Delete(root);
  if (text == nullptr) return nullptr;
  uint8_t key[16];
  lan_discovery_key(key);
  uint8_t* cipher = nullptr;
  uint32_t cipher_len = 0;
  int ret = aes128_ecb_encode(reinterpret_cast<const uint8_t*>(text), strlen(text), &cipher, &cipher_len, key);
  cJSON_free(text);
  if (ret != 0) {
    PR_ERR("aes128_ecb_encode error:%d", ret);
    return nullptr;
  }
  uint8_t* frame = __mlp_gw_send_da(0, 19, 0, cipher, cipher_len, total);
  aes_free_buf(cipher);
  if (frame == nullptr) PR_ERR("mlp_gw_send_da error");
  return frame;
}

int lan_pro_cntl_init(uint32_t mode) {
  if (s_lan != nullptr) {
    PR_DEBUG("lan is inited before");
    return 0;
  }
  int ret = cmmod_init();
  if (ret != 0) return ret;
  auto* lan = new (std::nothrow) LanCntl;
  if (lan == nullptr) {
    PR_ERR("Malloc lan_pro_cntl fails");
    return OPRT_MALLOC_FAILED;
  }
  for (Client& c : lan->clients) c = kFreeSlot;
  lan->mode = mode;
  ret = cmmod_cr_tm_msg_hand(__lan_dev_tm_cb, nullptr, &lan->timer);
  if (ret == 0) ret = cmmod_get_free_msgid(&lan->msg_id);
  if (ret == 0) ret = cmmod_reg_msgcb(lan->msg_id, __lan_dp_report_cb);
  if (ret != 0) {
    if (lan->timer != nullptr) cmmod_release_tm_msg(lan->timer);
    delete lan;
    return ret;
  }
  PR_DEBUG("cmmod register finish %d", lan->msg_id);
  lan->run = 1;
  lan->random = static_cast<uint8_t>(uni_random_u32());
  if (mode == 1) {
    // AirKiss mode: the start-packet receiver instead of the TCP server.
    lan->done = 1;
    ret = ak_lan_rev_active_start();
  } else {
    PR_NOTICE("ORVI Mode, start ORVI thread to listen Lan");
    ThreadParams params{2048, 3, "lpc_task"};
    ret = CreateAndStart(&lan->thread, nullptr, nullptr, __lpc_task_cb, lan, &params);
  }
  if (ret != 0) {
    PR_ERR("start thread fails %d", ret);
    cmmod_unreg_msgcb(lan->msg_id);
    cmmod_release_tm_msg(lan->timer);
    delete lan;
    return ret;
  }
  s_lan = lan;
  cmmod_start_tm_msg(lan->timer, LAN_TIMER_MS, 1);
  return 0;
}

void lan_pro_cntl_exit(void) {
  LanCntl* lan = s_lan;
  if (lan == nullptr) {
    PR_DEBUG("lan_pro_cntl is null");
    return;
  }
  cmmod_stop_tm_msg(lan->timer);
  cmmod_unreg_msgcb(lan->msg_id);
  lan->run = 0;
  while (lan->done.load() == 0) uni_sleep_ms(10);
  s_lan = nullptr;
  if (lan->mode == 1) ak_lan_reset();
  cmmod_release_tm_msg(lan->timer);
  if (lan->udp_sock >= 0) close(lan->udp_sock);
  delete lan;
  s_ipc_cb = nullptr;
}

void lan_set_clock_for_test(LanClockFn fn) { s_clock = fn; }

namespace {

// Clients whose sends and reads have not failed.
int __get_lpc_valid_socket_num(void) {
  if (s_lan == nullptr) return 0;
  std::lock_guard<std::mutex> guard(s_lan->lock);
  int valid = 0;
  for (int i = 0; i < s_lan->count; ++i) valid += s_lan->clients[i].fault ? 0 : 1;
  if (s_lan->count > 0 && valid == 0) PR_DEBUG("socket all falult:%d ", s_lan->count);
  return valid;
}

}  // namespace

int lan_get_valid_client_num(void) { return __get_lpc_valid_socket_num(); }

int lan_get_proven_client_num(void) {
  if (s_lan == nullptr) return 0;
  std::lock_guard<std::mutex> guard(s_lan->lock);
  int proven = 0;
  for (int i = 0; i < s_lan->count; ++i) proven += !s_lan->clients[i].fault && s_lan->clients[i].proven ? 1 : 0;
  return proven;
}

// A connection that proved nothing is no app: it does not keep the station
// from reconnecting.
int lan_has_app_connection(void) { return lan_get_proven_client_num() > 0 ? 1 : 0; }

int lan_dp_sata_report(uint32_t serial, const char* body) {
  if (body == nullptr) return OPRT_INVALID_PARM;
  if (lan_get_valid_client_num() == 0) {
    PR_DEBUG("lan socket num is 0. skip send");
    return LAN_ERR_NO_CLIENT;
  }
  size_t len = strlen(body);
  auto* msg = static_cast<ReportMsg*>(Malloc(sizeof(ReportMsg) + len));
  if (msg == nullptr) return OPRT_MALLOC_FAILED;
  msg->serial = serial;
  memcpy(msg->body, body, len + 1);
  PR_DEBUG("Post Msg To Send Data BY Lan");
  int ret = cmmod_post_msg(s_lan->msg_id, msg, sizeof(ReportMsg) + len);
  if (ret != 0) Free(msg);
  return ret;
}

int lan_data_report_cb(uint32_t cmd, uint32_t ret_code, const uint8_t* data, uint32_t len) {
  if (s_lan == nullptr) return LAN_ERR_NO_CLIENT;
  int socks[LAN_CLIENT_MAX];
  int n = 0;
  {
    std::lock_guard<std::mutex> guard(s_lan->lock);
    for (int i = 0; i < s_lan->count; ++i) socks[n++] = s_lan->clients[i].sock;
  }
  if (n == 0) {
    PR_DEBUG("lan no client");
    return LAN_ERR_NO_CLIENT;
  }
  for (int i = 0; i < n; ++i) {
    int ret = __mlp_gw_tcp_send(socks[i], 0, cmd, ret_code, data, len, 0);
    if (ret != 0) PR_ERR("__mlp_gw_tcp_send op_ret:%d", ret);
  }
  return 0;
}

int lan_ipc_tcp_send(const uint8_t* data, uint32_t len) {
  if (s_lan == nullptr) return LAN_ERR_NO_CLIENT;
  int socks[LAN_CLIENT_MAX];
  int n = 0;
  {
    std::lock_guard<std::mutex> guard(s_lan->lock);
    for (int i = 0; i < s_lan->count; ++i) {
      if (!s_lan->clients[i].fault) socks[n++] = s_lan->clients[i].sock;
    }
  }
  for (int i = 0; i < n; ++i) __mlp_gw_tcp_send(socks[i], 0, 32, 0, data, len, 1);
  PR_DEBUG("LAN p2p CMD SEND over");
  return 0;
}

int lan_ipc_frm_register_cb(LanIpcFrmCb cb) {
  if (s_ipc_cb.load() != nullptr) {
    PR_DEBUG("IPC frm cb is inited before");
    return 0;
  }
  s_ipc_cb = cb;
  return 0;
}

int lan_ipc_frm_unregister_cb(void) {
  if (s_ipc_cb.load() == nullptr) PR_DEBUG("lan_ipc_frm_cb is uninit before");
  s_ipc_cb = nullptr;
  return 0;
}
