// The MQTT client session: the session thread's state machine, the send
// path shared with publishing callers, the QoS 1 table and the time-outs.
#include "orvi_middleware/mqtt/mqtt_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>
#include <strings.h>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/network/uni_network.h"
#include "orvi_adapter/system/uni_mutex.h"
#include "orvi_adapter/system/uni_thread.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_system.h"
#include "orvi_adapter/utilities/uni_time.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_base/sys_serv/cmmod.h"
#include "orvi_base/sys_serv/sys_timer.h"
#include "orvi_middleware/mqtt/libemqtt.h"
#include "orvi_middleware/tls/orvi_tls.h"

namespace {

// Session thread states in the order a connection takes them. ST_QUIT is sticky because SetState
// never replaces it. ST_ENDED is stored only by the thread's last step, and mqtt_client_quit waits
// for it.
enum {
  ST_RESOLVE = 0,
  ST_SOCK_CONN = 1,
  ST_SEND_CONN = 2,
  ST_WAIT_CONNACK = 3,
  ST_SUBSCRIBE = 4,
  ST_WAIT_RESUB = 5,
  ST_WAIT_SUBACK = 6,
  ST_ONLINE = 7,
  ST_QUIT = 8,
  ST_ENDED = 9,
};

// Backoff never sleeps longer than this (five minutes). kAckTickMs is the period of the cyclic
// timer that scans QoS 1 slots for time-outs.
const uint32_t kBackoffMaxMs = 300000;
const uint32_t kAckTickMs = 500;

// One QoS 1 publish that waits for its PUBACK. send_time is in MonoSec seconds and timeout is in
// seconds. A slot ends once now - send_time >= timeout; the unsigned difference stays right across
// a wrap of the seconds counter.
struct QosSlot {
  uint16_t msg_id;
  MqttPubCb cb;
  void* arg;
  uint32_t send_time;
  uint32_t timeout;
};

}  // namespace

// Per-session record, zeroed and built by create_mqtt_hand and freed only by FinalRelease or
// FreePartial. state_mutex guards sockfd and close-time state changes. send_mutex serialises
// writers with __mq_close. qos_mutex guards the slot table, timeout_cnt and the codec's message-id
// counter.
struct MqttClient {
  MqttBroker broker;  // first: the codec's record
  TlsSession* tls;
  uint32_t tls_mode;
  int sockfd;
  uint32_t addr;
  uint16_t port;
  uint16_t keep_alive;
  MqttDataCb data_cb;
  MqttVoidCb conn_cb;
  MqttVoidCb disconn_cb;
  MqttDenyCb deny_cb;
  MqttPermitCb permit_cb;
  MqttVoidCb before_conn_cb;
  ThreadHandle thread;
  char thread_name[THRD_NAME_MAX_LEN + 1];
  MutexHandle state_mutex;
  MutexHandle qos_mutex;
  MutexHandle send_mutex;
  TmMsg* alive_tm;
  uint16_t resp_timer;
  uint16_t ack_timer;
  uint32_t resp_timeout_ms;
  // MonoSec of the last successful read.
  uint32_t last_recv;
  std::atomic<uint32_t> state;
  std::atomic<uint32_t> connected;
  // 1 only from the end of SocketConnect until __mq_close; __mq_send refuses every packet while it
  // is 0.
  std::atomic<uint32_t> sock_open;
  std::atomic<bool> quit_asked;
  char** hosts;
  uint8_t host_cnt;
  // Index of the host that last resolved; Resolve starts its search there and SocketConnect uses
  // its name for TLS.
  uint8_t host_idx;
  uint8_t retry_cnt;
  uint8_t deny_cnt;
  char* topic;
  char* topic2;
  // Message id of the last SUBSCRIBE sent by Subscribe, compared with the SUBACK in ST_WAIT_RESUB.
  uint16_t sub_msg_id;
  // One spare byte: the zero put after a payload that ends at the last byte.
  uint8_t recv_buf[MQTT_CLIENT_RECV_BUF + 1];
  // recv_buf holds fill bytes and the first consumed of them are already handled, with consumed <=
  // fill <= MQTT_CLIENT_RECV_BUF.
  uint16_t fill;
  uint16_t consumed;
  // Bit i set means slots[i] is in use; being eight bits wide, the bitmap covers at most eight
  // slots.
  uint8_t qos_bitmap;
  QosSlot slots[MQTT_CLIENT_QOS_SLOTS];
  // timeout_cnt counts QoS 1 time-outs since the last matched PUBACK. fail_cnt grows with each
  // Backoff and is quartered by each PINGRESP.
  uint32_t timeout_cnt;
  uint32_t fail_cnt;
};

namespace {

uint32_t MonoSec() { return static_cast<uint32_t>(uni_get_mono_ms() / 1000); }

// Every step's state change; a quit asked meanwhile is never overwritten.
void SetState(MqttClient* c, uint32_t state) {
  // compare_exchange_weak reloads cur on failure, so the loop retries until it writes the new
  // state or sees ST_QUIT. A quit stored by mqtt_client_quit in between therefore survives.
  uint32_t cur = c->state.load();
  while (cur != ST_QUIT && !c->state.compare_exchange_weak(cur, state)) {
  }
}

// Malloc'd, terminated copy of text, or null when allocation fails; the caller frees it with Free.
char* CopyText(const char* text) {
  size_t n = strlen(text);
  auto* copy = static_cast<char*>(Malloc(n + 1));
  if (copy != nullptr) memcpy(copy, text, n + 1);
  return copy;
}

// The codec's send callback: under the send mutex, only while the socket is open.
int __mq_send(void* ctx, const void* buf, size_t count) {
  auto* c = static_cast<MqttClient*>(ctx);
  if (c == nullptr) return -1;
  LockMutex(c->send_mutex);
  // Checked under the send mutex. __mq_close takes that mutex before clearing sock_open and
  // freeing TLS, so a writer never uses a socket or TLS state being torn down.
  if (c->sock_open.load() != 1) {
    UnlockMutex(c->send_mutex);
    PR_ERR("mqtt is close. should not be here....");
    return -1;
  }
  int ret;
  if (c->tls != nullptr) {
    ret = orvi_tls_write(c->tls, static_cast<const uint8_t*>(buf), count);
  } else {
    // Plain TCP loops until every byte is out. Zero or a non-transient error stops it early with
    // the partial count, which the codec sees as a short send.
    size_t done = 0;
    ret = 0;
    while (done < count) {
      int n = unw_send(c->sockfd, static_cast<const uint8_t*>(buf) + done, count - done);
      if (n <= 0) {
        int code = unw_get_errno();
        // The same three transient codes that __mq_recv_raw retries; here they are retried at
        // once, without a sleep.
        if (n < 0 && (code == -2 || code == -4 || code == -12)) continue;
        break;
      }
      done += static_cast<size_t>(n);
    }
    ret = static_cast<int>(done);
  }
  UnlockMutex(c->send_mutex);
  return ret;
}

// Raw send for the TLS layer: one unw_send, with any negative result folded to -1.
int TlsSendRaw(void* ctx, const unsigned char* buf, size_t len) {
  auto* c = static_cast<MqttClient*>(ctx);
  int n = unw_send(c->sockfd, buf, len);
  return n >= 0 ? n : -1;
}

// Plain receive; retried while interrupted or told to wait.
int __mq_recv_raw(void* ctx, unsigned char* buf, size_t len) {
  auto* c = static_cast<MqttClient*>(ctx);
  for (;;) {
    // 0 (peer closed) is returned as is; the callers treat it as a failed read.
    int n = unw_recv(c->sockfd, buf, len);
    if (n >= 0) return n;
    int code = unw_get_errno();
    if (code != -2 && code != -4 && code != -12) {
      PR_ERR("unw_recv err:%d errno:%d", n, code);
      return -1;
    }
    uni_sleep_ms(10);
  }
}

int Recv(MqttClient* c, uint8_t* buf, size_t len) {
  // Without TLS the raw reader is used directly; with TLS, orvi_tls_read reaches the socket
  // through __mq_recv_raw.
  if (c->tls == nullptr) return __mq_recv_raw(c, buf, len);
  for (;;) {
    int n = orvi_tls_read(c->tls, buf, len);
    if (n >= 0) return n;
    // mbedtls' would-block answers (the socket is blocking: rare).
    if (n == -0x6900 || n == -0x6880) continue;
    PR_ERR("__mq_recv read fail %d", n);
    return -1;
  }
}

// From any thread: ends the session thread's read; that thread closes.
void Shutdown(MqttClient* c) {
  // Only shuts the socket down, so the session thread's blocked read returns. The lock keeps
  // sockfd from being closed or replaced meanwhile, because SocketConnect and __mq_close change it
  // under the same mutex.
  LockMutex(c->state_mutex);
  if (c->sockfd >= 0) shutdown(c->sockfd, SHUT_RDWR);
  UnlockMutex(c->state_mutex);
}

// One-shot guard on an awaited answer; if it fires, __resp_tm_cb shuts the socket and the session
// thread's read fails into __mq_close.
void StartResp(MqttClient* c) { sys_start_timer(c->resp_timer, c->resp_timeout_ms, TIMER_ONCE); }
void StopResp(MqttClient* c) {
  if (IsThisSysTimerRun(c->resp_timer)) sys_stop_timer(c->resp_timer);
}

// Timer callback of resp_timer; it never closes the socket itself, only Shutdown, leaving the
// close to the session thread.
void __resp_tm_cb(uint32_t, void* arg) {
  auto* c = static_cast<MqttClient*>(arg);
  PR_NOTICE("respond timeout -->>");
  Shutdown(c);
  PR_NOTICE("respond timeout <<--");
}

void __alive_tm_msg_cb(TmMsg* tm) {
  auto* c = static_cast<MqttClient*>(tm->data);
  PR_DEBUG("mqtt_ping -->>");
  // The response timer covers the PINGREQ; only a PINGRESP (HandlePacket) stops it and rearms the
  // keep-alive timer.
  StartResp(c);
  // Up to three tries, repeated only while the send error code is -28; any other failure leaves it
  // to the response timer.
  for (int i = 0; i < 3; ++i) {
    if (mqtt_ping(&c->broker) == 1) break;
    int code = unw_get_errno();
    PR_ERR("mqtt_ping error,errno:%d", code);
    if (code != -28) break;
  }
  PR_DEBUG("mqtt_ping <<--");
}

void __pub_ack_timeout_proc(uint32_t, void* arg) {
  auto* c = static_cast<MqttClient*>(arg);
  MqttPubCb cb = nullptr;
  void* cb_arg = nullptr;
  bool ended = false;
  bool close = false;
  uint32_t now = MonoSec();
  LockMutex(c->qos_mutex);
  // Ends at most one expired slot per 500 ms tick, the first expired one by index.
  for (int i = 0; i < MQTT_CLIENT_QOS_SLOTS; ++i) {
    if ((c->qos_bitmap & (1u << i)) == 0) continue;
    QosSlot& s = c->slots[i];
    if (now - s.send_time < s.timeout) continue;
    PR_ERR("qos1 package timeout. cnt:%u", c->timeout_cnt);
    cb = s.cb;
    cb_arg = s.arg;
    ended = true;
    c->qos_bitmap &= static_cast<uint8_t>(~(1u << i));
    // The third time-out with no matched PUBACK between them (counts 1, 2, 3) resets the count and
    // closes the connection.
    if (++c->timeout_cnt > 2) {
      c->timeout_cnt = 0;
      close = true;
    }
    break;
  }
  UnlockMutex(c->qos_mutex);
  // The callback runs after the mutex is released, so it may publish again without deadlocking on
  // qos_mutex.
  if (ended && cb != nullptr) cb(MQTT_ERR_NO_ACK, cb_arg);
  if (close) {
    PR_ERR("three qos1 packages unacknowledged in a row: mqtt close");
    Shutdown(c);
  }
}

// Every slot in use ends with -926 (a new connection starts).
void ResetQosTable(MqttClient* c) {
  // Pending slots are copied out under the lock and their callbacks run after it, as in the
  // time-out scan.
  QosSlot ended[MQTT_CLIENT_QOS_SLOTS];
  int n = 0;
  LockMutex(c->qos_mutex);
  for (int i = 0; i < MQTT_CLIENT_QOS_SLOTS; ++i) {
    if ((c->qos_bitmap & (1u << i)) == 0) continue;
    PR_DEBUG("reset use table:%d", i);
    ended[n++] = c->slots[i];
  }
  c->qos_bitmap = 0;
  UnlockMutex(c->qos_mutex);
  for (int i = 0; i < n; ++i) {
    if (ended[i].cb != nullptr) ended[i].cb(MQTT_ERR_NO_ACK, ended[i].arg);
  }
}

// Sleeps in steps of at most 100 ms so a quit ends the wait quickly; for example, 250 ms is slept
// as 100, 100, 50.
void SleepUnlessQuit(MqttClient* c, uint32_t ms) {
  while (ms > 0 && c->state.load() != ST_QUIT) {
    uint32_t step = ms < 100 ? ms : 100;
    uni_sleep_ms(step);
    ms -= step;
  }
}

void Backoff(MqttClient* c) {
  c->fail_cnt++;
  // Random sleep in [1000, fail_cnt*1000 + 5999] ms, capped at kBackoffMaxMs. For example,
  // fail_cnt 1 gives range 6000 and a sleep of 1000..6999 ms, while fail_cnt 400 would exceed the
  // cap and sleeps 300000 ms.
  uint64_t range = static_cast<uint64_t>(c->fail_cnt) * 1000 + 5000;
  uint64_t sleep_ms = uni_random_u32() % range + 1000;
  if (sleep_ms > kBackoffMaxMs) sleep_ms = kBackoffMaxMs;
  PR_NOTICE("mqtt fail_cnt:%u and sleeptime:%u ms", c->fail_cnt, static_cast<uint32_t>(sleep_ms));
  SleepUnlessQuit(c, static_cast<uint32_t>(sleep_ms));
}

// Step 8: only the session thread closes the socket and frees the TLS state.
void __mq_close(MqttClient* c) {
  PR_NOTICE("MQ_EXIT_ERR : mqtt close");
  // Wakes a writer blocked on a broker that stopped reading before the send
  // mutex is taken (only this thread changes the descriptor).
  if (c->sockfd >= 0) shutdown(c->sockfd, SHUT_RDWR);
  unw_dns_cache_clear();
  StopResp(c);
  LockMutex(c->state_mutex);
  LockMutex(c->send_mutex);   // no writer is inside the socket or TLS state
  // had is false when SocketConnect failed before publishing a descriptor; then the next state is
  // ST_RESOLVE, otherwise the same address is reconnected from ST_SOCK_CONN.
  bool had = c->sockfd >= 0;
  c->sock_open = 0;
  c->connected = 0;
  c->fill = 0;
  c->consumed = 0;
  if (had) {
    PR_DEBUG("shutdown fd is enabled");
    shutdown(c->sockfd, SHUT_RDWR);
    close(c->sockfd);
    c->sockfd = -1;
    if (c->tls != nullptr) orvi_tls_disconnect(c->tls);
    c->tls = nullptr;
    c->broker.socket_info = nullptr;
    cmmod_stop_tm_msg(c->alive_tm);
  }
  UnlockMutex(c->send_mutex);
  uint32_t st = c->state.load();
  bool was_online = st == ST_ONLINE;
  // SetState keeps ST_QUIT if mqtt_client_quit stored it, so the thread's loop then ends.
  SetState(c, had ? ST_SOCK_CONN : ST_RESOLVE);
  UnlockMutex(c->state_mutex);
  // disconn_cb fires only for a session that had reached ST_ONLINE, and outside both mutexes.
  if (was_online && c->disconn_cb != nullptr) c->disconn_cb();
}

int Resolve(MqttClient* c) {
  // Tries hosts from host_idx onward, sleeping a second after each failed lookup. When every host
  // fails it restarts the list at 0 and returns -1, leaving the state at ST_RESOLVE.
  for (uint8_t i = c->host_idx; i < c->host_cnt; ++i) {
    uint32_t addr = 0;
    int ret = unw_gethostbyname(c->hosts[i], &addr, nullptr);
    if (ret != 0) {
      PR_ERR("resolve mqtt host Fail:%s erro:%d", c->hosts[i], ret);
      SleepUnlessQuit(c, 1000);
      continue;
    }
    c->host_idx = i;
    c->addr = addr;
    PR_DEBUG("select mqtt host:%s", c->hosts[i]);
    PR_DEBUG("mqtt get serve ip success");
    return 0;
  }
  c->host_idx = 0;
  return -1;
}

int SocketConnect(MqttClient* c) {
  // QoS 1 publishes of the previous connection can no longer be acknowledged, so they end here
  // with MQTT_ERR_NO_ACK.
  ResetQosTable(c);
  c->connected = 0;
  int fd = unw_socket_create(0);
  if (fd < 0) {
    PR_ERR("unw_socket_create failed, errno:%d", unw_get_errno());
    return MQTT_ERR_SOCKET;
  }
  unw_set_cloexec(fd);
  int ret = 0;
  if (unw_set_reuse(fd) != 0) {
    PR_ERR("unw_set_reuse failed, errno:%d", unw_get_errno());
    ret = MQTT_ERR_SOCKOPT;
  } else if (unw_disable_nagle(fd) != 0) {
    PR_ERR("unw_disable_nagle failed, errno:%d", unw_get_errno());
    ret = MQTT_ERR_SOCKOPT;
  } else if (unw_set_keepalive(fd, 1, 102, 5, 1) != 0) {
    PR_ERR("fail to setsockopt keepalive, errno:%d", unw_get_errno());
    ret = MQTT_ERR_SOCKOPT;
  }
  if (ret == 0) {
    PR_DEBUG("serverIP %u port:%d", c->addr, c->port);
    // A writer blocked on a broker that stopped reading gives up in time.
    unw_set_timeout(fd, 10000, 1);
    if (unw_connect(fd, c->addr, c->port) != 0) ret = MQTT_ERR_CONNECT;
  }
  if (ret != 0) {
    close(fd);
    return ret;
  }
  // sockfd is published under state_mutex so that Shutdown from another thread sees either -1 or a
  // live descriptor.
  LockMutex(c->state_mutex);
  c->sockfd = fd;
  UnlockMutex(c->state_mutex);
  // For TLS the handshake runs over the connected socket via TlsSendRaw and __mq_recv_raw, with c
  // as their context.
  if (c->tls_mode == 1) {
    const char* host = c->hosts[c->host_idx];
    PR_DEBUG("mqtt over TLS is enabled. Host:%s Port:%d", host, c->port);
    TlsSession* tls = nullptr;
    ret = orvi_tls_connect(&tls, host, c->port, 1, c, TlsSendRaw, __mq_recv_raw, fd, 10);
    if (ret != 0) {
      PR_ERR("orvi_tls_connect error:%d", ret);
      if (tls != nullptr) orvi_tls_disconnect(tls);
      LockMutex(c->state_mutex);
      close(fd);
      c->sockfd = -1;
      UnlockMutex(c->state_mutex);
      return ret;
    }
    c->tls = tls;
  }
  // Opened last, once the TLS state is in place, so __mq_send accepts packets only on a fully set
  // up connection.
  c->broker.socket_info = c;
  c->sock_open = 1;
  return 0;
}

// States 3, 5 and 6: the first packet must be the awaited answer. 1 done,
// 0 more bytes needed, negative: failure.
int __mq_logic_conning_proc(MqttClient* c) {
  const uint8_t* p = c->recv_buf;
  size_t avail = c->fill;
  // Only the first packet in the buffer is examined; whatever else arrived with it is cleared at
  // the end.
  int32_t total = mqtt_packet_total_len(p, avail);
  if (total < 0) return -1;
  // Incomplete: 0 asks for more bytes, unless the announced total can never fit in recv_buf. total
  // 0 (header still partial) converts to 0 and so also waits.
  if (total == 0 || static_cast<size_t>(total) > avail) {
    return static_cast<size_t>(total) > MQTT_CLIENT_RECV_BUF ? -1 : 0;
  }
  uint8_t type = MQTTParseMessageType(p);
  uint32_t st = c->state.load();
  uint8_t expected = st == ST_WAIT_CONNACK ? MQTT_MSG_CONNACK : MQTT_MSG_SUBACK;
  if (type != expected) {
    PR_ERR("msg_ack_type:%d.recv:%d", expected, type);
    return -1;
  }
  if (st == ST_WAIT_CONNACK) {
    // CONNACK's return code is the fourth byte: the fixed header, the acknowledge flags, then the
    // code. A CONNACK shorter than that counts as refused (0xFF).
    uint8_t code = total >= 4 ? p[3] : 0xFF;
    if (code != 0) {
      PR_ERR("mqtt connect respond err data:%d", code);
      // deny_cnt counts refusals in a row and is handed to deny_cb; an accepted CONNACK resets it.
      c->deny_cnt++;
      if (c->deny_cb != nullptr) c->deny_cb(c->deny_cnt);
      return -1;
    }
    c->deny_cnt = 0;
    SetState(c, ST_SUBSCRIBE);
  } else if (st == ST_WAIT_RESUB) {
    // Here the SUBACK must carry the id of the SUBSCRIBE just sent; in ST_WAIT_SUBACK only its
    // type is checked.
    int32_t id = mqtt_parse_msg_id(p, static_cast<size_t>(total));
    if (id != c->sub_msg_id) {
      PR_ERR("mqtt subcribe respond err msg_id:%d parse msg_id:%d", c->sub_msg_id, id);
      return -1;
    }
    SetState(c, ST_SUBSCRIBE);
  } else {
    // Going online: keep-alive pings start, connected is set, the state changes, conn_cb runs,
    // then the cyclic QoS 1 time-out scan starts if it is not already running.
    int ret = cmmod_start_tm_msg(c->alive_tm, static_cast<uint32_t>(c->keep_alive) * 1000, 0);
    if (ret != 0) PR_ERR("module_start_tm_msg err op_ret:%d", ret);
    PR_NOTICE("mqtt subscribe success");
    c->connected = 1;
    SetState(c, ST_ONLINE);
    if (c->conn_cb != nullptr) c->conn_cb();
    if (!IsThisSysTimerRun(c->ack_timer)) sys_start_timer(c->ack_timer, kAckTickMs, TIMER_CYCLE);
  }
  StopResp(c);
  // Resets the buffer, dropping any bytes that followed the answer in the same read.
  c->fill = 0;
  c->consumed = 0;
  return 1;
}

// Exact, case-insensitive match of the full length against topic and topic2; there is no wildcard
// handling, and null topics are skipped.
bool TopicMatches(const MqttClient* c, const uint8_t* topic, int32_t len) {
  for (const char* mine : {c->topic, c->topic2}) {
    if (mine == nullptr) continue;
    if (strlen(mine) == static_cast<size_t>(len) && strncasecmp(mine, reinterpret_cast<const char*>(topic), len) == 0) {
      return true;
    }
  }
  return false;
}

// One whole packet of the online state. false: drop the rest of the buffer.
bool HandlePacket(MqttClient* c, uint8_t* p, size_t total) {
  uint8_t type = MQTTParseMessageType(p);
  // The matching slot is freed and timeout_cnt reset. A PUBACK with no live slot (id untracked,
  // already timed out, or -1 from a malformed packet) changes nothing.
  if (type == MQTT_MSG_PUBACK) {
    int32_t id = mqtt_parse_msg_id(p, total);
    MqttPubCb cb = nullptr;
    void* arg = nullptr;
    LockMutex(c->qos_mutex);
    for (int i = 0; i < MQTT_CLIENT_QOS_SLOTS; ++i) {
      if ((c->qos_bitmap & (1u << i)) == 0 || c->slots[i].msg_id != id) continue;
      cb = c->slots[i].cb;
      arg = c->slots[i].arg;
      c->timeout_cnt = 0;
      c->qos_bitmap &= static_cast<uint8_t>(~(1u << i));
      break;
    }
    UnlockMutex(c->qos_mutex);
    if (cb != nullptr) cb(0, arg);
    return true;
  }
  if (type == MQTT_MSG_PINGRESP) {
    // A PINGRESP quarters fail_cnt (for example 9 becomes 2), shortening later backoffs, and
    // rearms the keep-alive timer.
    c->fail_cnt >>= 2;
    PR_DEBUG("ping respond. update fail_cnt:%u time %u", c->fail_cnt, uni_get_posix_time());
    StopResp(c);
    cmmod_start_tm_msg(c->alive_tm, static_cast<uint32_t>(c->keep_alive) * 1000, 0);
    return true;
  }
  if (type == MQTT_MSG_PUBLISH) {
    uint8_t qos = MQTTParseMessageQos(p);
    // QoS 2 publishes are dropped without any reply.
    if (qos == 2) {
      PR_ERR("do't support qos == 2 publish message");
      return true;
    }
    if (qos == 1) {
      int32_t id = mqtt_parse_msg_id(p, total);
      // QoS 1: the PUBACK goes out before delivery; if it cannot be sent, the message is not
      // delivered.
      if (id < 0 || mqtt_puback(&c->broker, static_cast<uint16_t>(id)) != 1) {
        PR_ERR("send mqtt publish ack error");
        return true;
      }
    }
    const uint8_t* topic = nullptr;
    int32_t topic_len = mqtt_parse_pub_topic_ptr(p, total, &topic);
    const uint8_t* msg = nullptr;
    int32_t msg_len = mqtt_parse_pub_msg_ptr(p, total, &msg);
    // Only publishes on a subscribed topic with a non-empty payload reach data_cb.
    if (topic_len <= 0 || !TopicMatches(c, topic, topic_len) || msg_len <= 0) {
      PR_DEBUG("publish skipped: topic of %d bytes, payload of %d", topic_len, msg_len);
      return true;
    }
    // The payload ends at the packet's end, which has a spare byte behind it.
    auto* payload = const_cast<uint8_t*>(msg);
    // The byte behind the payload is either the next packet's first byte, the spare byte of
    // recv_buf, or the extra byte of the big buffer. It is zeroed for the callback and restored
    // after it, so a following packet stays intact.
    uint8_t saved = payload[msg_len];
    payload[msg_len] = 0;
    if (c->data_cb != nullptr) c->data_cb(payload, static_cast<uint32_t>(msg_len));
    payload[msg_len] = saved;
    return true;
  }
  // Any other type, a SUBACK or UNSUBACK in the online state included, ends parsing of this
  // buffer.
  PR_DEBUG("mqtt packet type 0x%x dropped with the rest of the buffer", type);
  return false;
}

// Step 7: every whole packet from the consumed offset. 0, or -1 to close.
int __mq_conn_recv(MqttClient* c) {
  // Any data received in the online state stops the response timer.
  StopResp(c);
  // Two bytes is the smallest fixed header; fewer wait for the next read.
  while (c->fill - c->consumed >= 2) {
    uint8_t* p = c->recv_buf + c->consumed;
    size_t avail = static_cast<size_t>(c->fill - c->consumed);
    int n = mqtt_num_rem_len_bytes(p, avail);
    if (n == 0) break;   // the length field goes on in the next read
    // A negative n or total is malformed, and a packet over MQTT_CLIENT_PACKET_MAX is refused.
    // Both close the connection.
    int32_t total = n < 0 ? -1 : mqtt_packet_total_len(p, avail);
    if (total < 0 || total > MQTT_CLIENT_PACKET_MAX) {
      PR_ERR("mqtt packet announces %d bytes", total);
      c->fill = 0;
      c->consumed = 0;
      return -1;
    }
    // A whole packet in the buffer is handled in place and consumed advances by its size; ReadMore
    // later moves any partial tail to the front.
    if (static_cast<size_t>(total) <= avail) {
      if (!HandlePacket(c, p, static_cast<size_t>(total))) {
        c->fill = 0;
        c->consumed = 0;
        return 0;
      }
      // For example, with fill 40, consumed 0 and a first packet of 12 bytes, consumed becomes 12
      // and the next packet starts at recv_buf + 12.
      c->consumed = static_cast<uint16_t>(c->consumed + total);
      continue;
    }
    // Longer than the bytes at hand: read exactly the rest into its own buffer.
    auto* big = static_cast<uint8_t*>(Malloc(static_cast<size_t>(total) + 1));
    if (big == nullptr) {
      c->fill = 0;
      c->consumed = 0;
      return -3;
    }
    memcpy(big, p, avail);
    size_t have = avail;
    // Reads exactly the missing bytes, so no byte of a following packet lands in big. This path is
    // taken for any packet not wholly present, even one that would fit in recv_buf.
    while (have < static_cast<size_t>(total)) {
      int r = Recv(c, big + have, static_cast<size_t>(total) - have);
      if (r <= 0) {
        PR_ERR("__mq_recv err op_ret:%d recv_len:%zu", r, have);
        Free(big);
        c->fill = 0;
        c->consumed = 0;
        return -1;
      }
      have += static_cast<size_t>(r);
    }
    // After the big packet the shared buffer is empty, since everything read so far belonged to
    // it.
    c->last_recv = MonoSec();
    HandlePacket(c, big, static_cast<size_t>(total));
    Free(big);
    c->fill = 0;
    c->consumed = 0;
    return 0;
  }
  return 0;
}

// Step 5: compacts the buffer and reads into its free space.
int ReadMore(MqttClient* c) {
  // Compaction: unread bytes move to the front so that Recv gets all the free space behind them.
  if (c->consumed >= c->fill) {
    c->fill = 0;
    c->consumed = 0;
  } else if (c->consumed > 0) {
    memmove(c->recv_buf, c->recv_buf + c->consumed, c->fill - c->consumed);
    c->fill = static_cast<uint16_t>(c->fill - c->consumed);
    c->consumed = 0;
  }
  // A full buffer with no whole packet in it can make no progress and fails.
  if (c->fill >= MQTT_CLIENT_RECV_BUF) return -1;
  int n = Recv(c, c->recv_buf + c->fill, MQTT_CLIENT_RECV_BUF - c->fill);
  if (n <= 0) {
    PR_ERR("__mq_recv err op_ret:%d recv_len:%d", n, c->fill);
    return -1;
  }
  // A peer close (0) or read error returns -1 before this; fill only ever grows by bytes actually
  // read.
  c->fill = static_cast<uint16_t>(c->fill + n);
  c->last_recv = MonoSec();
  return 0;
}

int Subscribe(MqttClient* c) {
  PR_DEBUG("mqtt socket connect success. begin to subscribe \n");
  LockMutex(c->qos_mutex);   // message ids are shared with publishing
  int ret;
  // With a second topic both go in one SUBSCRIBE, and either way the packet's id is stored in
  // sub_msg_id.
  if (c->topic2 != nullptr) {
    const char* topics[2] = {c->topic, c->topic2};
    ret = mqtt_multi_topics_subscribe(&c->broker, 2, topics, &c->sub_msg_id);
  } else {
    ret = mqtt_subscribe(&c->broker, c->topic, &c->sub_msg_id);
  }
  UnlockMutex(c->qos_mutex);
  return ret == 1 ? 0 : -1;
}

void SelfRelease(MqttClient* c);

// Session thread. Each pass may ask permit_cb, then runs one step for the current state. Any
// failed step closes through __mq_close and backs off before the next pass. The loop ends on
// ST_QUIT or when the thread's status leaves running.
void __mq_ctrl_task(void* arg) {
  auto* c = static_cast<MqttClient*>(arg);
  PR_DEBUG("%s start", c->thread_name);
  bool check = true;
  bool resp_started = false;
  while (GetThrdSta(c->thread) == THRD_STA_RUNNING && c->state.load() != ST_QUIT) {
    // permit_cb is consulted only when check is set. It is skipped after a successful online read
    // and while a connecting state still waits for bytes, so it is asked between steps, not
    // between reads.
    if (check && c->permit_cb != nullptr) {
      int permit = c->permit_cb();
      if (permit == 0) {
        PR_NOTICE("mqtt task is not permit to execute. random sleep..");
        Backoff(c);
        continue;
      }
      if (permit == -1) {
        PR_NOTICE("mqtt task is not permit to execute. short sleep..");
        SleepUnlessQuit(c, 1000);
        continue;
      }
    }
    check = true;
    bool fail = false;
    uint32_t st = c->state.load();
    switch (st) {
      case ST_RESOLVE:
        // A failed Resolve keeps ST_RESOLVE; its own one-second sleeps pace the retries.
        if (Resolve(c) == 0) SetState(c, ST_SOCK_CONN);
        continue;
      case ST_SOCK_CONN: {
        int ret = SocketConnect(c);
        if (ret == 0) {
          c->retry_cnt = 0;
          SetState(c, ST_SEND_CONN);
          resp_started = false;
          PR_DEBUG("mqtt socket create success. begin to connect");
          continue;
        }
        int code = unw_get_errno();
        PR_ERR("mqtt socket connect fail. retry_cnt:%d op_ret:%d errno:%d", c->retry_cnt, ret, code);
        SleepUnlessQuit(c, 1000);
        if (++c->retry_cnt >= 4 || code == -24) c->retry_cnt = 0;
        fail = true;
        break;
      }
      case ST_SEND_CONN:
      case ST_SUBSCRIBE:
        // The response timer starts once for SEND_CONN and keeps running through WAIT_CONNACK; it
        // is armed afresh for SUBSCRIBE because resp_started is cleared after the CONNACK.
        if (!resp_started) {
          StartResp(c);
          resp_started = true;
        }
        if (st == ST_SEND_CONN) {
          if (c->before_conn_cb != nullptr) c->before_conn_cb();
          if (mqtt_connect(&c->broker) != 1) {
            PR_ERR("mqtt_connect fails");
            fail = true;
            break;
          }
          SetState(c, ST_WAIT_CONNACK);
          continue;
        }
        if (Subscribe(c) != 0) {
          PR_ERR("ret:%d.", -1);
          StopResp(c);
          fail = true;
          break;
        }
        // Once the SUBSCRIBE has gone, the response timer is stopped before waiting for the
        // SUBACK.
        StopResp(c);
        SetState(c, ST_WAIT_SUBACK);
        continue;
      default:
        break;
    }
    if (!fail && (st == ST_WAIT_CONNACK || st == ST_WAIT_RESUB || st == ST_WAIT_SUBACK || st == ST_ONLINE)) {
      // Reading states: ReadMore blocks until data, a close, or a Shutdown. Online packets go to
      // __mq_conn_recv; CONNACK and SUBACK go to __mq_logic_conning_proc.
      check = st != ST_ONLINE;
      if (ReadMore(c) != 0) {
        fail = true;
      } else if (st == ST_ONLINE) {
        int ret = __mq_conn_recv(c);
        if (ret != 0) {
          PR_ERR("__mq_conn_recv err:%d", ret);
          fail = true;
        }
      } else {
        int ret = __mq_logic_conning_proc(c);
        if (ret < 0) {
          PR_ERR("__mq_logic_conn_proc err:%d", ret);
          fail = true;
        } else {
          // ret 0 means the answer is still partial, so the next pass reads again without asking
          // permit_cb.
          check = ret == 1;
          if (ret == 1 && c->state.load() == ST_SUBSCRIBE) resp_started = false;
        }
      }
    }
    if (!fail) continue;
    __mq_close(c);
    resp_started = false;
    // After a quit the thread leaves without sleeping; otherwise the next pass retries from the
    // state __mq_close chose.
    if (c->state.load() == ST_QUIT) break;
    Backoff(c);
    check = true;
  }
  // A quit that broke the loop while a socket was open still closes it here.
  if (c->sockfd >= 0) __mq_close(c);
  PR_NOTICE("quit mqtt while loop.");
  // Without a quit request no one waits for ST_ENDED, so the thread releases its own record.
  if (!c->quit_asked.load()) {
    SelfRelease(c);
    return;
  }
  c->state.store(ST_ENDED);   // the last touch: the creator releases from here on
}

// Message id and handler used to hand records to the message module, set up once for every
// session; a null handler means setup failed.
MsgHandler s_release_handler = nullptr;
uint16_t s_release_msg = 0;
std::once_flag s_release_once;

// The last step, on the timer thread: none of the session's timer callbacks
// can be running.
void FinalRelease(uint32_t id, void* arg) {
  // Runs on the timer thread after ReleaseOnModule, so none of the session's timer callbacks can
  // still use the record. It deletes its own one-shot timer first.
  auto* c = static_cast<MqttClient*>(arg);
  sys_delete_timer(static_cast<uint16_t>(id));
  sys_delete_timer(c->resp_timer);
  sys_delete_timer(c->ack_timer);
  DestroyMutex(c->state_mutex);
  DestroyMutex(c->qos_mutex);
  DestroyMutex(c->send_mutex);
  for (uint8_t i = 0; i < c->host_cnt; ++i) Free(c->hosts[i]);
  Free(c->hosts);
  Free(c->topic);
  Free(c->topic2);
  // The password is wiped before the memory goes back to the pool.
  memset(c->broker.password, 0, sizeof(c->broker.password));
  c->~MqttClient();
  Free(c);
}

// On the message module's thread, after every queued keep-alive message.
void ReleaseOnModule(MessageInfo* msg) {
  // Releasing alive_tm here, behind any queued keep-alive message, means no ping callback runs
  // later. A one-millisecond one-shot timer then moves the rest to the timer thread.
  auto* c = static_cast<MqttClient*>(msg->pMsgData);
  cmmod_release_tm_msg(c->alive_tm);
  c->alive_tm = nullptr;
  uint16_t id = 0;
  if (sys_add_timer(FinalRelease, c, &id) != 0 || sys_start_timer(id, 1, TIMER_ONCE) != 0) {
    PR_ERR("mqtt client release timer fails: record kept");
  }
}

// Stops every timer that could call back into the record; the ack and response timers may be
// stopped even if not running.
void StopTimers(MqttClient* c) {
  sys_stop_timer(c->resp_timer);
  sys_stop_timer(c->ack_timer);
  if (c->alive_tm != nullptr) cmmod_stop_tm_msg(c->alive_tm);
}

void PostRelease(MqttClient* c) {
  // Registers the module message and handler on the first release only.
  std::call_once(s_release_once, [] {
    if (cmmod_get_free_msgid(&s_release_msg) == 0 && cmmod_reg_msgcb(s_release_msg, ReleaseOnModule) == 0) {
      s_release_handler = ReleaseOnModule;
    }
  });
  StopTimers(c);
  // If setup or posting fails the record is never freed, but its timers are already stopped.
  if (s_release_handler == nullptr || cmmod_post_msg(s_release_msg, c, sizeof(MqttClient*)) != 0) {
    PR_ERR("mqtt client release post fails: record kept");
  }
}

void SelfRelease(MqttClient* c) { PostRelease(c); }

// What create_mqtt_hand made, on its failure path (no timer has run yet).
void FreePartial(MqttClient* c) {
  if (c->alive_tm != nullptr) cmmod_release_tm_msg(c->alive_tm);
  // 0xFFFF marks a timer that was never added and null marks a mutex never created; the initial
  // memset and these markers let one path undo any prefix of the setup.
  if (c->resp_timer != 0xFFFF) sys_delete_timer(c->resp_timer);
  if (c->ack_timer != 0xFFFF) sys_delete_timer(c->ack_timer);
  if (c->state_mutex != nullptr) DestroyMutex(c->state_mutex);
  if (c->qos_mutex != nullptr) DestroyMutex(c->qos_mutex);
  if (c->send_mutex != nullptr) DestroyMutex(c->send_mutex);
  if (c->hosts != nullptr) {
    for (uint8_t i = 0; i < c->host_cnt; ++i) Free(c->hosts[i]);
    Free(c->hosts);
  }
  Free(c->topic);
  c->~MqttClient();
  Free(c);
}

}  // namespace

int create_mqtt_hand(const char* const* hosts, uint32_t host_cnt, uint16_t port, uint32_t tls_mode,
                     const MqttClientParams* params, uint16_t keep_alive, MqttDataCb data_cb, MqttClient** out) {
  // -2 for invalid input. host_cnt must fit the uint8_t count and index fields, hence at most 255.
  // passwd may be null.
  if (data_cb == nullptr || params == nullptr || out == nullptr || params->subcribe_topic == nullptr ||
      params->client_id == nullptr || params->user_name == nullptr || hosts == nullptr || host_cnt == 0 ||
      host_cnt > 255) {
    PR_ERR("Input in invalid");
    return -2;
  }
  for (uint32_t i = 0; i < host_cnt; ++i) {
    if (hosts[i] == nullptr) {
      PR_ERR("Input in invalid");
      return -2;
    }
  }
  void* mem = Malloc(sizeof(MqttClient));
  if (mem == nullptr) {
    PR_ERR("malloc fail");
    return -3;
  }
  // The memory is zeroed, then MqttClient is value-initialised in place, so every pointer and
  // counter starts at zero or null.
  memset(mem, 0, sizeof(MqttClient));
  auto* c = new (mem) MqttClient();
  c->sockfd = -1;
  c->resp_timer = 0xFFFF;
  c->ack_timer = 0xFFFF;
  c->port = port;
  c->tls_mode = tls_mode;
  // A keep_alive of 0 becomes 60 seconds; the same value goes into CONNECT and times the pings.
  c->keep_alive = keep_alive != 0 ? keep_alive : 60;
  c->resp_timeout_ms = MQTT_CLIENT_RESP_TIMEOUT_MS;
  c->data_cb = data_cb;
  c->topic = CopyText(params->subcribe_topic);
  c->hosts = static_cast<char**>(Malloc(sizeof(char*) * host_cnt));
  int ret = c->topic != nullptr && c->hosts != nullptr ? 0 : -3;
  if (ret == 0) {
    memset(c->hosts, 0, sizeof(char*) * host_cnt);
    for (uint32_t i = 0; i < host_cnt && ret == 0; ++i) {
      c->hosts[i] = CopyText(hosts[i]);
      // host_cnt counts the entries tried so far, so FreePartial frees exactly those.
      c->host_cnt = static_cast<uint8_t>(i + 1);
      if (c->hosts[i] == nullptr) ret = -3;
    }
  }
  if (ret == 0) ret = CreateMutexAndInit(&c->state_mutex);
  if (ret == 0) ret = CreateMutexAndInit(&c->qos_mutex);
  if (ret == 0) ret = CreateMutexAndInit(&c->send_mutex);
  if (ret == 0) ret = cmmod_cr_tm_msg_hand(__alive_tm_msg_cb, c, &c->alive_tm);
  if (ret == 0) ret = sys_add_timer(__resp_tm_cb, c, &c->resp_timer);
  if (ret == 0) ret = sys_add_timer(__pub_ack_timeout_proc, c, &c->ack_timer);
  if (ret != 0) {
    PR_ERR("malloc fail");
    FreePartial(c);
    return ret == -3 ? -3 : ret;
  }
  PR_DEBUG("subcribe_topic:%s", c->topic);
  PR_DEBUG("client_id:%s", params->client_id);
  PR_DEBUG("user_name:%s", params->user_name);
  PR_DEBUG("passwd:%s", params->passwd != nullptr && params->passwd[0] != '\0' ? "***" : "");
  mqtt_init(&c->broker, params->client_id);
  mqtt_init_auth(&c->broker, params->user_name, params->passwd);
  mqtt_set_alive(&c->broker, c->keep_alive);
  // socket_info stays null until SocketConnect sets it; __mq_send returns -1 for a null context.
  c->broker.send = __mq_send;
  *out = c;
  return 0;
}

int mqtt_set_callbacks(MqttClient* c, MqttVoidCb conn, MqttVoidCb disconn, MqttDenyCb deny, MqttPermitCb permit,
                       MqttVoidCb before_conn) {
  if (c == nullptr) return -2;
  c->conn_cb = conn;
  c->disconn_cb = disconn;
  c->deny_cb = deny;
  c->permit_cb = permit;
  c->before_conn_cb = before_conn;
  return 0;
}

int mqtt_client_start(MqttClient* c, const char* name) {
  if (c == nullptr || name == nullptr) return -2;
  // The buffer was zeroed and has one spare byte, so the copied name is always terminated.
  strncpy(c->thread_name, name, THRD_NAME_MAX_LEN);
  // A TLS session gets the larger of the two values as its first thread parameter.
  ThreadParams params{c->tls_mode == 1 ? 3584u : 2560u, 3, c->thread_name};
  return CreateAndStart(&c->thread, nullptr, nullptr, __mq_ctrl_task, c, &params);
}

int mqtt_client_quit(MqttClient* c) {
  if (c == nullptr) return -2;
  // quit_asked is set before ST_QUIT, so the thread, seeing the quit, will store ST_ENDED instead
  // of releasing itself.
  c->quit_asked = true;
  // A plain store overrides whatever state the thread had; from then on SetState cannot change it.
  c->state.store(ST_QUIT);
  PR_NOTICE("mqtt_client_quit quit : mqtt close");
  Shutdown(c);
  StopTimers(c);
  // Waits up to 100 × 100 ms = 10 s for the thread's last step; -1 means it had not ended yet.
  for (int i = 0; i < 100 && c->state.load() != ST_ENDED; ++i) uni_sleep_ms(100);
  uint32_t st = c->state.load();
  PR_NOTICE("mqtt real status:%u", st);
  return st == ST_ENDED ? 0 : -1;
}

void mqtt_client_release(MqttClient* c) {
  if (c == nullptr) return;
  if (c->thread != nullptr) {
    while (DeleteThrdHandle(c->thread) == -1) uni_sleep_ms(10);
    c->thread = nullptr;
  }
  PostRelease(c);
}

int mqtt_publish_async(MqttClient* c, const char* topic, uint8_t qos, const uint8_t* data, uint32_t len,
                       uint32_t timeout_s, MqttPubCb cb, void* arg) {
  if (c == nullptr || topic == nullptr || data == nullptr || len == 0 || qos > 1) return -2;
  // QoS 0 takes no message id and gives no callback: 0 once the whole packet is sent, else -1.
  if (qos == 0) {
    int ret = mqtt_pub_msg_with_qos(&c->broker, topic, data, len, 0, 0, 0);
    if (ret != 1) {
      PR_ERR("mqtt_pub_msg_with_qos ret:%d", ret);
      return -1;
    }
    return 0;
  }
  // The slot is taken before the packet goes, so a quick PUBACK finds it.
  uint16_t id = 0;
  int slot = -1;
  LockMutex(c->qos_mutex);
  // The id is taken under qos_mutex because SUBSCRIBE and UNSUBSCRIBE draw from the same codec
  // counter.
  mqtt_next_msg_id(&c->broker, 1, &id);
  if (cb != nullptr) {
    for (int i = 0; i < MQTT_CLIENT_QOS_SLOTS; ++i) {
      if ((c->qos_bitmap & (1u << i)) != 0) continue;
      slot = i;
      c->slots[i] = QosSlot{id, cb, arg, MonoSec(), timeout_s != 0 ? timeout_s : MQTT_CLIENT_PUB_TIMEOUT_S};
      c->qos_bitmap |= static_cast<uint8_t>(1u << i);
      break;
    }
  }
  UnlockMutex(c->qos_mutex);
  // Without a slot the acknowledgement could not be followed: the message
  // stays unsent and the caller sees the failure (and may send it again).
  if (cb != nullptr && slot < 0) {
    PR_ERR("can't find  free mqmde");
    return -1;
  }
  // Without cb a QoS 1 publish still gets an id but is not tracked, and its PUBACK matches no
  // slot.
  int ret = mqtt_pub_msg_with_qos(&c->broker, topic, data, len, 0, 1, id);
  if (ret != 1) {
    PR_ERR("mqtt_pub_msg_with_qos ret:%d errno:%d", ret, unw_get_errno());
    if (slot >= 0) {
      LockMutex(c->qos_mutex);
      // The slot is cleared only if it still holds this id; the time-out scan or ResetQosTable may
      // have ended it, and another publish may have reused it meanwhile.
      if ((c->qos_bitmap & (1u << slot)) != 0 && c->slots[slot].msg_id == id) {
        c->qos_bitmap &= static_cast<uint8_t>(~(1u << slot));
      }
      UnlockMutex(c->qos_mutex);
    }
    return ret < 0 ? ret : -1;
  }
  return 0;
}

void mq_disconnect(MqttClient* c) {
  // Only a connected session sends DISCONNECT; on success connected is cleared, then the call
  // waits 500 ms before returning.
  if (c == nullptr || c->connected.load() != 1) return;
  PR_NOTICE("disconnect mqtt");
  if (mqtt_disconnect(&c->broker) != 1) {
    PR_ERR("mqtt_disconnect error");
    return;
  }
  c->connected = 0;
  uni_sleep_ms(500);
}

int mqtt_get_conn_stat(MqttClient* c) {
  if (c == nullptr) return 0;
  // Read under state_mutex, the lock __mq_close holds while clearing connected.
  LockMutex(c->state_mutex);
  int on = static_cast<int>(c->connected.load());
  UnlockMutex(c->state_mutex);
  return on;
}

int mqtt_get_socket_fd(MqttClient* c) {
  if (c == nullptr) {
    PR_ERR("NULL input");
    return -1;
  }
  // -1 whenever no socket is open, since only SocketConnect and __mq_close change sockfd.
  return c->sockfd;
}

int mqtt_set_auth(MqttClient* c, const char* user_name, const char* passwd) {
  if (c == nullptr) return -2;
  // The new credentials go into the next CONNECT the session sends.
  mqtt_init_auth(&c->broker, user_name, passwd);
  return 0;
}

int mqtt_book_additional_topic(MqttClient* c, const char* topic) {
  if (c == nullptr || topic == nullptr) return -2;
  int ret = -1;
  // Each empty topic slot gets a copy of topic and a SUBSCRIBE. No id is kept, and the result is
  // that of the last subscribe, or -1 when both slots were taken.
  for (char** slot : {&c->topic, &c->topic2}) {
    if (*slot != nullptr) continue;
    *slot = CopyText(topic);
    LockMutex(c->qos_mutex);
    ret = mqtt_subscribe(&c->broker, topic, nullptr);
    UnlockMutex(c->qos_mutex);
    PR_DEBUG("subscribe new topic %s return %d ", topic, ret);
  }
  return ret == 1 ? 0 : -1;
}

int mqtt_client_has_topic(MqttClient* c, const char* topic) {
  if (c == nullptr || topic == nullptr) return 0;
  // Uses the same exact, case-insensitive match as incoming publishes.
  return TopicMatches(c, reinterpret_cast<const uint8_t*>(topic), static_cast<int32_t>(strlen(topic))) ? 1 : 0;
}

int mqtt_add_topic_without_subcribe(MqttClient* c, const char* topic) {
  // Only stores topic2; it is subscribed with the main topic by the next connection's Subscribe
  // and is matched from then on.
  if (c == nullptr || topic == nullptr || c->topic2 != nullptr) return -1;
  c->topic2 = CopyText(topic);
  PR_DEBUG("add new topic %s ", topic);
  return c->topic2 != nullptr ? 0 : -1;
}

int mqtt_book_wakeup_topic(MqttClient* c, const char* topic) {
  if (c == nullptr || topic == nullptr) return -1;
  LockMutex(c->qos_mutex);
  // Unsubscribes the main topic, then subscribes the new one; the stored topic and topic2 stay as
  // they were.
  int ret = mqtt_unsubscribe(&c->broker, c->topic, nullptr);
  UnlockMutex(c->qos_mutex);
  PR_DEBUG("unscribe:%s", c->topic);
  if (ret != 1) {
    PR_ERR("unsubscribe %s err %d ", c->topic, ret);
    return -1;
  }
  LockMutex(c->qos_mutex);
  ret = mqtt_subscribe(&c->broker, topic, nullptr);
  UnlockMutex(c->qos_mutex);
  PR_DEBUG("subscribe %s return %d ", topic, ret);
  return ret == 1 ? 0 : -1;
}

void mqtt_client_set_resp_timeout(MqttClient* c, uint32_t ms) {
  // Zero is ignored; the new value applies from the next StartResp.
  if (c != nullptr && ms != 0) c->resp_timeout_ms = ms;
}
