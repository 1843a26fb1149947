// Relay session: token, server list, selection of the first socket done.
#include "relay/orvi_p2p_relay_group.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/orvi_p2p_log.h"
#include "util/orvi_p2p_misc.h"

// Per-transport counters for the session numbers in log lines; atomic so creates on different
// threads still get distinct numbers.
static std::atomic<int> g_tcp_numbers{0};
static std::atomic<int> g_udp_numbers{0};

static const char* Name(const RelayGroup* group) { return group->transport == RELAY_TCP ? "tcp" : "udp"; }
static const char* Upper(const RelayGroup* group) { return group->transport == RELAY_TCP ? "TCP" : "UDP"; }
// Indexed by the RELAY_GROUP_* value in the state-change log.
static const char* const kStateNames[] = {"HANDSHAKE", "CONNECTED", "FAILED"};

static void FreeEntry(RelayEntry* entry) {
  relay_sock_destroy(entry->sock);
  free(entry->session_id);
  free(entry->user_name);
  free(entry->credential);
  free(entry->host);
  free(entry);
}

static void OnTick(uv_timer_t* timer);

// Restarts the tick with zero delay, so the state machine runs on the loop's next timer pass
// rather than inside the socket callback that called Kick, then every RELAY_TICK_MS; before create
// has made the timer it does nothing.
static void Kick(RelayGroup* group) {
  if (group->tick != nullptr) uv_timer_start(group->tick, OnTick, 0, RELAY_TICK_MS);
}

// The entry comes from the socket's user_data, set by CreateSockets; a socket without one is
// ignored.
static void OnSockStatus(RelaySock* sock, int status) {
  auto* entry = static_cast<RelayEntry*>(sock->user_data);
  if (entry == nullptr) return;
  RelayGroup* group = entry->group;
  // Once a socket is selected, events from every other socket are dropped; before that, every
  // socket is heard.
  if (group->selected != nullptr && group->selected != entry) {
    P2P_LOGD("%s status not from selected network source\n", Upper(group));
    return;
  }
  P2P_LOGI("%s %d on %s sock status: %d\n", Name(group), group->number, Name(group), status);
  // Only the first socket reporting 1 during HANDSHAKE is selected; a -1 during HANDSHAKE changes
  // nothing, so one failing server does not end the session while others may succeed, and only the
  // timeout fails it. After selection, only -1 from the selected socket marks failure.
  if (group->state == RELAY_GROUP_HANDSHAKE && status == 1 && group->selected == nullptr) {
    group->selected = entry;
    group->result = 1;
  } else if (group->state == RELAY_GROUP_CONNECTED && status == -1) {
    group->result = -1;
  }
  Kick(group);
}

static void OnSockData(RelaySock* sock, const uint8_t* data, size_t len) {
  auto* entry = static_cast<RelayEntry*>(sock->user_data);
  if (entry == nullptr) return;
  RelayGroup* group = entry->group;
  if (group->selected != nullptr && group->selected != entry) {
    P2P_LOGD("%s data not from selected network source\n", Upper(group));
    return;
  }
  // Before any selection, data from every socket is passed on.
  if (group->cfg.on_data != nullptr) group->cfg.on_data(group, data, len);
}

// Returns 1 only on the first call after a state change, so each state runs its entry work once;
// OnTick clears entered on every transition.
static int Entering(RelayGroup* group) {
  if (group->entered) return 0;
  group->entered = 1;
  group->entered_ms = orvi_p2p_time_ms();
  return 1;
}

static void CreateSockets(RelayGroup* group) {
  for (RelayEntry* entry = group->entries; entry != nullptr; entry = entry->next) {
    orvi_p2p_relay_sock_cfg cfg = {};
    cfg.loop = group->cfg.loop;
    cfg.on_data = OnSockData;
    cfg.on_status = OnSockStatus;
    // 0 for the answerer and 1 for the offerer; the handshake uses it to order devId and uId.
    cfg.client_type = group->cfg.answerer ? 0 : 1;
    snprintf(cfg.local_id, sizeof(cfg.local_id), "%s", group->cfg.local_id);
    snprintf(cfg.remote_id, sizeof(cfg.remote_id), "%s", group->cfg.remote_id);
    snprintf(cfg.session_id, sizeof(cfg.session_id), "%s", entry->session_id);
    snprintf(cfg.user_name, sizeof(cfg.user_name), "%s", entry->user_name);
    snprintf(cfg.credential, sizeof(cfg.credential), "%s", entry->credential);
    snprintf(cfg.host, sizeof(cfg.host), "%s", entry->host);
    cfg.port = entry->port;
    // ipv6 comes from the host text, not the entry's flag: a v6 URL carries the token's domain,
    // which is not IPv4 text, so it gets 1.
    cfg.ipv6 = !orvi_p2p_is_ipv4(entry->host, strlen(entry->host));
    // A socket that cannot be created leaves its entry with a null sock; that entry can never be
    // selected and stats skip it, while the other servers still run.
    if (relay_sock_create(group->transport, &cfg, &entry->sock) != 0) {
      P2P_LOGE("failed to create %s_socket on %s:%d\n", Name(group), entry->host, entry->port);
      entry->sock = nullptr;
      continue;
    }
    entry->sock->user_data = entry;
  }
}

// Returns 0 to move to CONNECTED, 1 to FAILED, 2 to stay; sockets are created and the clock starts
// on entry, so if no server was parsed nothing ever reports and the state fails after timeout_ms.
static int StateHandshake(RelayGroup* group) {
  if (Entering(group)) {
    group->timeout_ms = RELAY_STATE_TIMEOUT_MS;
    CreateSockets(group);
  }
  if (group->result == 1) return 0;
  if (group->result == -1) return 1;
  if (orvi_p2p_time_expired(group->entered_ms, group->timeout_ms)) {
    P2P_LOGE("%s handshake timeout\n", Name(group));
    return 1;
  }
  return 2;
}

// Returns 1 to move to FAILED once the selected socket reports -1, otherwise 2 to stay.
static int StateConnected(RelayGroup* group) {
  if (Entering(group)) {
    group->selected_ms = group->entered_ms;
    snprintf(group->selected_text, sizeof(group->selected_text), "%.120s:%d", group->selected->host,
             group->selected->port);
    // The others are closed before anyone hears of the choice.
    RelayEntry** link = &group->entries;
    // Walks by link pointer so entries unlink without a prev pointer; link advances only past the
    // kept entry.
    while (*link != nullptr) {
      RelayEntry* entry = *link;
      if (entry == group->selected) {
        link = &entry->next;
        continue;
      }
      *link = entry->next;
      FreeEntry(entry);
    }
    P2P_LOGI("select server [%s]\n", group->selected_text);
    if (group->cfg.on_state != nullptr) group->cfg.on_state(group, 1);
  }
  return group->result == -1 ? 1 : 2;
}

static int StateFailed(RelayGroup* group) {
  // on_state(-1) is called once on entry; FAILED always returns 2, so it is final.
  if (Entering(group) && group->cfg.on_state != nullptr) group->cfg.on_state(group, -1);
  return 2;
}

static void OnTick(uv_timer_t* timer) {
  auto* group = static_cast<RelayGroup*>(timer->data);
  if (group == nullptr) return;
  // Loops so a transition runs the next state's entry work in the same tick, for example a
  // selection leads straight into CONNECTED's cleanup; it stops at the first state returning 2, at
  // the latest FAILED.
  for (;;) {
    int ret = group->state == RELAY_GROUP_HANDSHAKE   ? StateHandshake(group)
              : group->state == RELAY_GROUP_CONNECTED ? StateConnected(group)
                                                      : StateFailed(group);
    if (ret == 2) return;
    // Only HANDSHAKE returning 0 goes to CONNECTED; every 1 goes to FAILED.
    int next = ret == 0 && group->state == RELAY_GROUP_HANDSHAKE ? RELAY_GROUP_CONNECTED : RELAY_GROUP_FAILED;
    P2P_LOGD("%s session state change: %s -> %s\n", Name(group), kStateNames[group->state], kStateNames[next]);
    group->state = next;
    group->entered = 0;
  }
}

// "scheme:host:port" by the transport's scheme table; 0 and the entry's
// host/port/ipv6, or -1 to skip it.
static int ParseUrl(RelayGroup* group, const char* url, const char* domain, char** host, int* port, int* ipv6) {
  const char* v4 = group->transport == RELAY_TCP ? "tcp4:" : "udp4:";
  const char* v6 = group->transport == RELAY_TCP ? "tcp6:" : "udp6:";
  // tls4: and tls6: are checked only for TCP; for UDP such URLs fall through to the final -1.
  if (group->transport == RELAY_TCP && strncmp(url, "tls4:", 5) == 0) {
    P2P_LOGW("currently tls4 not supported\n");
    return -1;
  }
  if (group->transport == RELAY_TCP && strncmp(url, "tls6:", 5) == 0) {
    P2P_LOGW("currently tls6 not supported\n");
    return -1;
  }
  // The caller has ensured at least 6 characters, so rest lies inside the string.
  const char* rest = url + 5;
  const char* colon = strrchr(rest, ':');
  if (colon == nullptr || colon == rest) return -1;
  char* end = nullptr;
  long value = strtol(colon + 1, &end, 10);
  if (end == colon + 1 || *end != '\0' || value <= 0 || value > 65535) return -1;
  *port = static_cast<int>(value);
  if (strncmp(url, v4, 5) == 0) {
    const char* first = strchr(rest, ':');
    *host = strndup(rest, static_cast<size_t>(first - rest));
    *ipv6 = 0;
    return *host != nullptr ? 0 : -1;
  }
  // A v6 URL's own address is not used: the host becomes the token's domain, and the URL is
  // skipped when this device has no IPv6 address.
  if (strncmp(url, v6, 5) == 0) {
    if (!group->has_ipv6) {
      if (group->transport == RELAY_TCP) P2P_LOGW("client no ipv6 address, ignore domain connect\n");
      return -1;
    }
    *host = strdup(domain);
    *ipv6 = 1;
    return *host != nullptr ? 0 : -1;
  }
  return -1;
}

static const char* Text(const cJSON* token, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(token, name);
  // Only a non-empty string counts; a missing, empty or non-string field reads as nullptr.
  return cJSON_IsString(item) && item->valuestring[0] != '\0' ? item->valuestring : nullptr;
}

static int ParseToken(RelayGroup* group) {
  // Bad JSON leaves token null, which the object check below rejects.
  cJSON* token = cJSON_Parse(group->cfg.token);
  const cJSON* urls = cJSON_GetObjectItemCaseSensitive(token, "urls");
  if (!cJSON_IsObject(token) || !cJSON_IsArray(urls)) {
    P2P_LOGE("%s relay token is not an object with \"urls\"\n", Name(group));
    cJSON_Delete(token);
    return -1;
  }
  const char* domain = Text(token, "domain");
  const char* session_id = Text(token, "sessionId");
  const char* user_name = Text(token, "username");
  const char* credential = Text(token, "credential");
  if (domain == nullptr || session_id == nullptr || user_name == nullptr || credential == nullptr) {
    P2P_LOGE("%sRelay token invalid\n", Name(group));
    cJSON_Delete(token);
    return -1;
  }
  // Entries are appended in token order through a tail link; an unusable URL or failed allocation
  // skips that server only, so a token with no usable URL still succeeds with an empty list.
  RelayEntry** tail = &group->entries;
  const cJSON* url;
  cJSON_ArrayForEach(url, urls) {
    // The 6-character minimum lets ParseUrl read from url + 5.
    if (!cJSON_IsString(url) || url->valuestring[0] == '\0' || strlen(url->valuestring) < 6) continue;
    char* host = nullptr;
    int port = 0;
    int ipv6 = 0;
    if (ParseUrl(group, url->valuestring, domain, &host, &port, &ipv6) != 0) continue;
    P2P_LOGI("%s addr %s, port %d\n", Name(group), host, port);
    auto* entry = static_cast<RelayEntry*>(calloc(1, sizeof(RelayEntry)));
    if (entry != nullptr) {
      entry->session_id = strdup(session_id);
      entry->user_name = strdup(user_name);
      entry->credential = strdup(credential);
    }
    if (entry == nullptr || entry->session_id == nullptr || entry->user_name == nullptr ||
        entry->credential == nullptr) {
      P2P_LOGE("malloc %s_tp_t failed\n", Name(group));
      P2P_LOGE("create socket to [%s:%d] failed\n", host, port);
      if (entry != nullptr) FreeEntry(entry);
      free(host);
      continue;
    }
    entry->host = host;
    entry->port = port;
    entry->ipv6 = ipv6;
    entry->group = group;
    *tail = entry;
    tail = &entry->next;
  }
  cJSON_Delete(token);
  return 0;
}

int relay_group_create(int transport, const orvi_p2p_relay_session_cfg* cfg, RelayGroup** out) {
  if (cfg == nullptr || out == nullptr || cfg->loop == nullptr) return RELAY_ERR_CREATE;
  auto* group = static_cast<RelayGroup*>(calloc(1, sizeof(RelayGroup)));
  if (group == nullptr) return RELAY_ERR_CREATE;
  group->transport = transport;
  group->cfg = *cfg;
  // Forced terminator so the copy is a C string whatever the caller's buffer held.
  group->cfg.token[sizeof(group->cfg.token) - 1] = '\0';
  // Numbers start at 1 and count separately per transport.
  group->number = 1 + (transport == RELAY_TCP ? g_tcp_numbers++ : g_udp_numbers++);
  P2P_LOGI("create %s session: %d, time: %llu\n", Name(group), group->number,
           static_cast<unsigned long long>(orvi_p2p_time_ms()));
  orvi_p2p_check_ip_support(&group->has_ipv4, &group->has_ipv6);
  // Destroy frees any entries already parsed; tick is still null here, so no timer is closed.
  if (ParseToken(group) != 0) {
    relay_group_destroy(group);
    return RELAY_ERR_CREATE;
  }
  group->tick = static_cast<uv_timer_t*>(calloc(1, sizeof(uv_timer_t)));
  if (group->tick == nullptr || uv_timer_init(cfg->loop, group->tick) != 0) {
    free(group->tick);
    group->tick = nullptr;
    relay_group_destroy(group);
    return RELAY_ERR_CREATE;
  }
  // The group is the timer's data, read by OnTick; the zero-delay Kick starts the handshake on the
  // loop's next pass.
  group->tick->data = group;
  Kick(group);
  *out = group;
  return 0;
}

int relay_group_destroy(RelayGroup* group) {
  if (group == nullptr) return 0;
  // data is nulled before the asynchronous close so OnTick returns if still called; the handle is
  // freed by the close callback, not here.
  if (group->tick != nullptr) {
    uv_timer_stop(group->tick);
    group->tick->data = nullptr;
    uv_close(reinterpret_cast<uv_handle_t*>(group->tick), orvi_p2p_misc_release_uv_handle);
  }
  while (group->entries != nullptr) {
    RelayEntry* entry = group->entries;
    group->entries = entry->next;
    FreeEntry(entry);
  }
  free(group);
  return 0;
}

int relay_group_send(RelayGroup* group, const uint8_t* data, size_t len) {
  // Only CONNECTED with a selection sends; during HANDSHAKE the call returns RELAY_ERR_ARG without
  // touching any socket.
  if (group == nullptr || group->state != RELAY_GROUP_CONNECTED || group->selected == nullptr) return RELAY_ERR_ARG;
  return relay_sock_send(group->selected->sock, data, len);
}

size_t relay_group_unsent(RelayGroup* group) {
  if (group == nullptr || group->selected == nullptr) return 0;
  return relay_sock_unsent(group->selected->sock);
}

int relay_group_get_stats(RelayGroup* group, orvi_p2p_relay_stats* stats) {
  if (group == nullptr || stats == nullptr) return RELAY_ERR_ARG;
  stats->selected_ms = group->selected_ms;
  snprintf(stats->selected, sizeof(stats->selected), "%s", group->selected_text);
  orvi_p2p_relay_stats_entry** tail = &stats->sockets;
  while (*tail != nullptr) tail = &(*tail)->next;
  for (RelayEntry* entry = group->entries; entry != nullptr; entry = entry->next) {
    if (entry->sock == nullptr) continue;
    auto* item = static_cast<orvi_p2p_relay_stats_entry*>(calloc(1, sizeof(orvi_p2p_relay_stats_entry)));
    // Items added before an allocation failure stay linked and still need relay_stats_free.
    if (item == nullptr) return RELAY_ERR_CREATE;
    item->sock = entry->sock->stats;
    *tail = item;
    tail = &item->next;
  }
  return 0;
}

void relay_stats_free(orvi_p2p_relay_stats* stats) {
  // Frees the items only; stats itself stays the caller's, with sockets left null.
  while (stats != nullptr && stats->sockets != nullptr) {
    orvi_p2p_relay_stats_entry* item = stats->sockets;
    stats->sockets = item->next;
    free(item);
  }
}
