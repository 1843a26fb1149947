// The thing-config sender.
#include "orvi_iot_sdk/wifi/thing_config.h"

#include <cjson/cJSON.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/network/uni_network.h"
#include "orvi_base/crypto/aes_inf.h"
#include "orvi_base/crypto/uni_crc.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_base/sys_serv/cmmod.h"
#include "orvi_iot_sdk/cloud_conf/cloud_conf.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"

namespace {

// One frame goes out per 10 ms tick, 100 a second; the time-out check in TimerCb counts ticks as
// seconds times 100 for that reason.
const uint32_t kTickMs = 10;
const uint32_t kPauseMs = 1000;
// The header phase sends 60 frames, cycling through the three header frames by index % 3, so each
// goes out 20 times.
const int kHeaderSends = 60;
// SSID, password and token are sent as one round; five rounds follow each header phase before the
// header comes again.
const int kCycles = 5;

// One broadcast's state; s_tc owns it under s_lock, and whoever takes it out of s_tc (the timer at
// time-out or thing_config_stop) releases it.
struct ThingConfig {
  int sock;
  TmMsg* timer;
  TcFrame header[3];
  TcFrame field[3][THING_CONFIG_MAX_FRAMES];  // SSID, password, token in sending order
  int count[3];
  uint32_t timeout_s;
  uint8_t cycle;
  uint32_t ticks;
  int state;  // 0 header, 1 SSID, 2 password, 3 token
  int index;
  uint32_t send_failures;  // consecutive failed sends, logged once
};

// Guards s_tc only; Release runs after s_tc is cleared and the lock dropped, so the timer and stop
// never both release one record.
std::mutex s_lock;
ThingConfig* s_tc = nullptr;
std::atomic<ThingConfigSocketCb> s_socket_cb{nullptr};

// Takes the setting's first 16 bytes at most; shorter text or no setting leaves the remaining
// bytes zero.
void Key(uint8_t key[16]) {
  memset(key, 0, 16);
  const char* text = cloud_conf_get("Keys", "thing_config_key");
  if (text != nullptr) memcpy(key, text, strnlen(text, 16));
}

// Callers must have removed tc from s_tc first; the timer is stopped before the socket is closed
// and the record freed.
void Release(ThingConfig* tc) {
  if (tc->send_failures > 1) PR_ERR("thingconfig sendto failed %u times in a row", tc->send_failures);
  if (tc->timer != nullptr) {
    cmmod_stop_tm_msg(tc->timer);
    cmmod_release_tm_msg(tc->timer);
  }
  if (tc->sock >= 0) close(tc->sock);
  delete tc;
}

// The socket is made lazily, so a failed creation only skips this frame and the next tick tries
// again; the hook runs once per new socket.
void Send(ThingConfig* tc, const TcFrame& f) {
  if (tc->sock < 0) {
    tc->sock = unw_socket_create(1);
    if (tc->sock < 0) {
      PR_ERR("thing_config socket create failed");
      return;
    }
    ThingConfigSocketCb cb = s_socket_cb.load();
    if (cb != nullptr) {
      int ret = cb(tc->sock);
      if (ret != 0) PR_ERR("s_socket_cb failed... ret:%d", ret);
    }
  }
  uint32_t group = 226u << 24 | static_cast<uint32_t>(f.b[0]) << 16 | static_cast<uint32_t>(f.b[1]) << 8 | f.b[2];
  uint8_t payload = 0;
  if (unw_send_to(tc->sock, &payload, 1, group, THING_CONFIG_PORT) < 0) {
    // A hundred sends a second: without a route each would fail with its
    // own line. The first is logged, the rest summed up when sends work
    // again or the broadcast ends.
    if (tc->send_failures++ == 0) PR_ERR("thingconfig sendto failed... errno:%d", unw_get_errno());
    // Dropping the socket makes the next Send build a new one and rerun the hook.
    close(tc->sock);
    tc->sock = -1;
    return;
  }
  if (tc->send_failures > 1) PR_NOTICE("thingconfig sendto works again after %u failures", tc->send_failures);
  tc->send_failures = 0;
}

// Order of sends: 60 header frames, then the SSID, password and token frames one per tick,
// repeated five times, then the header again.
void Tick(ThingConfig* tc) {
  if (tc->state == 0) {
    Send(tc, tc->header[tc->index % 3]);
    if (++tc->index >= kHeaderSends) {
      tc->index = 0;
      tc->cycle = 0;
      tc->state = 1;
    }
  } else {
    int f = tc->state - 1;
    if (tc->index < tc->count[f]) Send(tc, tc->field[f][tc->index]);
    if (++tc->index >= tc->count[f]) {
      tc->index = 0;
      if (tc->state < 3) {
        ++tc->state;
      } else {
        ++tc->cycle;
        // After the fifth token round cycle is 5 and the state returns to the header, whose end
        // resets cycle to 0.
        tc->state = tc->cycle < kCycles ? 1 : 0;
      }
    }
  }
}

// The one-shot timer is re-armed on every tick; the lock is held during the send so stop cannot
// free the record under it.
void TimerCb(TmMsg*) {
  std::unique_lock<std::mutex> lock(s_lock);
  ThingConfig* tc = s_tc;
  if (tc == nullptr) return;
  Tick(tc);
  ++tc->ticks;
  // Pauses are not counted, so the wall time exceeds the time-out: 30 s means 3000 ticks of 10 ms
  // plus six 1 s pauses, about 36 s.
  if (tc->ticks > tc->timeout_s * 100u) {
    PR_NOTICE("send finish...");
    // Cleared before unlocking so a concurrent stop sees null and leaves the record alone.
    s_tc = nullptr;
    lock.unlock();
    Release(tc);
    PR_NOTICE("thing_config_stop");
    return;
  }
  uint32_t next = kTickMs;
  // Every 500 ticks (5 s of sending) the next tick comes after 1 s instead of 10 ms.
  if (tc->ticks % 500 == 0) {
    PR_DEBUG(">>>>>>>>>>>>>>>>>>>stop 1s<<<<<<<<<<<<<<<<<<<<<<<<");
    next = kPauseMs;
  }
  cmmod_start_tm_msg(tc->timer, next, 0);
}

// For the password this is the CRC of the plain text, not of the encrypted bytes that are sent.
uint32_t Crc(const char* text) { return uni_crc32(reinterpret_cast<const uint8_t*>(text), strlen(text)); }

}  // namespace

// Control bytes 0x78..0x7A; each frame carries two magic characters with the later one in b[1],
// e.g. s = 1 gives {0x79, 'T', 'S'}.
void thing_config_header_frames(TcFrame out[3]) {
  static const char kMagic[] = "OVST01";
  for (uint8_t s = 0; s < 3; ++s) {
    out[s] = {{static_cast<uint8_t>(0x78 + s), static_cast<uint8_t>(kMagic[2 * s + 1]),
               static_cast<uint8_t>(kMagic[2 * s])}};
  }
}

// The control byte is the type in its top three bits and the frame index in the low five; frames
// is at most 31, so the index fits and n is at most 56.
int thing_config_encode_field(uint8_t type, const uint8_t* data, uint32_t n, uint32_t crc, TcFrame* out, int cap) {
  // Data frames round up: n = 5 gives 2 + 1 + 3 = 6 frames, the last padded with a 0 byte.
  uint32_t frames = n / 2 + n % 2 + 3;
  if (n > 255 || frames > THING_CONFIG_MAX_FRAMES || static_cast<int>(frames) > cap) return -1;
  uint8_t t = static_cast<uint8_t>(type << 5);
  out[0] = {{t, static_cast<uint8_t>(n), static_cast<uint8_t>(n)}};
  // Frame 1 carries CRC bits 15..0 and frame 2 bits 31..16, the higher byte of each pair in b[1].
  out[1] = {{static_cast<uint8_t>(t | 1), static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)}};
  out[2] = {{static_cast<uint8_t>(t | 2), static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16)}};
  for (uint32_t j = 3; j < frames; ++j) {
    uint32_t at = 2 * (j - 3);
    uint8_t second = at + 1 < n ? data[at + 1] : 0;
    out[j] = {{static_cast<uint8_t>(t | j), second, data[at]}};
  }
  return static_cast<int>(frames);
}

// Padding always adds a block: 15 characters encrypt to 16 bytes, 16 to 32.
int thing_config_encrypt_passwd(const char* passwd, const uint8_t key[16], uint8_t* out, uint32_t cap) {
  size_t n = strlen(passwd);
  if (n == 0) return 0;
  // The zero-filled buffer holds the padded length (64 characters pad to 80).
  uint32_t padded = static_cast<uint32_t>((n & ~size_t{15}) + 16);
  if (padded > cap || padded > 80) return -1;
  uint8_t plain[80] = {0};
  memcpy(plain, passwd, n);
  uint8_t iv[16] = {0};
  int ret = aes128_cbc_encode_raw(plain, padded, key, iv, out);
  if (ret != 0) {
    PR_ERR("aes128_cbc_encode_raw error...:%d", ret);
    return -1;
  }
  return static_cast<int>(padded);
}

int thing_config_start(const char* ssid, const char* passwd, const char* token, uint32_t timeout_s) {
  if (ssid == nullptr || token == nullptr) return OPRT_INVALID_PARM;
  std::lock_guard<std::mutex> lock(s_lock);
  // A running broadcast keeps its credentials and time-out; the new ones are ignored.
  if (s_tc != nullptr) return 0;
  PR_NOTICE("thing_config_start");
  PR_NOTICE("ssid:%s", ssid);
  if (passwd == nullptr) passwd = "";
  ThingConfig* tc = new (std::nothrow) ThingConfig();
  if (tc == nullptr) {
    PR_ERR("malloc failed...");
    return OPRT_MALLOC_FAILED;
  }
  tc->sock = -1;
  tc->timeout_s = timeout_s < 30 ? 30 : timeout_s;
  thing_config_header_frames(tc->header);
  uint8_t key[16];
  Key(key);
  uint8_t secret[80];
  int secret_len = thing_config_encrypt_passwd(passwd, key, secret, sizeof(secret));
  tc->count[0] = thing_config_encode_field(TC_SSID, reinterpret_cast<const uint8_t*>(ssid), strlen(ssid), Crc(ssid),
                                           tc->field[0], THING_CONFIG_MAX_FRAMES);
  // The encrypted password must fit the field's 56 bytes: 47 characters pad to 48 and fit, 48 pad
  // to 64 and make start fail.
  tc->count[1] = secret_len < 0 ? -1
                                : thing_config_encode_field(TC_PASSWD, secret, static_cast<uint32_t>(secret_len),
                                                            Crc(passwd), tc->field[1], THING_CONFIG_MAX_FRAMES);
  tc->count[2] = thing_config_encode_field(TC_TOKEN, reinterpret_cast<const uint8_t*>(token), strlen(token),
                                           Crc(token), tc->field[2], THING_CONFIG_MAX_FRAMES);
  // The encrypted password is wiped from the stack once encoded.
  memset(secret, 0, sizeof(secret));
  if (tc->count[0] < 0 || tc->count[1] < 0 || tc->count[2] < 0) {
    PR_ERR("thing_config field too long: ssid %d passwd %d token %d", tc->count[0], tc->count[1], tc->count[2]);
    delete tc;
    return OPRT_INVALID_PARM;
  }
  // Fields are checked before the timer is made, so the earlier failures have no timer or socket
  // to release.
  if (cmmod_cr_tm_msg_hand(TimerCb, nullptr, &tc->timer) != 0) {
    PR_ERR("thing_config->tc_tm create failed");
    delete tc;
    return OPRT_COM_ERROR;
  }
  // Set before the timer starts so the first callback finds the record; that callback waits on
  // s_lock until start returns.
  s_tc = tc;
  if (cmmod_start_tm_msg(tc->timer, kTickMs, 0) != 0) {
    PR_ERR("thing_config->tc_tm start failed");
    s_tc = nullptr;
    Release(tc);
    return OPRT_COM_ERROR;
  }
  return 0;
}

// Idle calls do nothing; a stop during a tick waits for the tick to finish.
void thing_config_stop(void) {
  ThingConfig* tc = nullptr;
  {
    std::lock_guard<std::mutex> lock(s_lock);
    tc = s_tc;
    s_tc = nullptr;
  }
  if (tc == nullptr) return;
  Release(tc);
  PR_NOTICE("thing_config_stop");
}

int thing_config_running(void) {
  std::lock_guard<std::mutex> lock(s_lock);
  return s_tc != nullptr ? 1 : 0;
}

void thing_config_set_socket_cb(ThingConfigSocketCb cb) { s_socket_cb = cb; }

int thing_config_mqc_handle(cJSON* root) {
  const cJSON* data = cJSON_GetObjectItemCaseSensitive(root, "data");
  const cJSON* stat = cJSON_GetObjectItemCaseSensitive(data, "stat");
  if (!cJSON_IsString(stat)) {
    PR_ERR("thing config without stat");
    return OPRT_INVALID_PARM;
  }
  PR_DEBUG("stat:%s", stat->valuestring);
  if (strcmp(stat->valuestring, "start") == 0) {
    PR_NOTICE("mq thingconfig start");
    const cJSON* token = cJSON_GetObjectItemCaseSensitive(data, "token");
    const cJSON* timeout = cJSON_GetObjectItemCaseSensitive(data, "timeout");
    // A missing, negative or over-3600 time-out becomes 0, which thing_config_start raises to 30
    // s.
    double seconds = cJSON_IsNumber(timeout) ? timeout->valuedouble : 0;
    if (seconds < 0 || seconds > 3600) seconds = 0;
    // The credentials sent are the gateway's own station settings; a missing token reaches start
    // as null and is refused.
    GwCntl* gw = get_gw_cntl();
    return thing_config_start(gw->gw_wsm.ssid, gw->gw_wsm.passwd, cJSON_IsString(token) ? token->valuestring : nullptr,
                              static_cast<uint32_t>(seconds));
  }
  if (strcmp(stat->valuestring, "stop") == 0) {
    PR_NOTICE("mq thingconfig stop");
    thing_config_stop();
    return 0;
  }
  return OPRT_INVALID_PARM;
}
