// The TCP and UDP relays as session paths (rtc/orvi_p2p_path.h) over the
// relay path calls. A relay can change state while the session is inside
// send(); such a report is held and given from a 0 ms timer on the loop, so
// the session only hears events from loop callbacks.
#include "relay/orvi_p2p_relay_rtc_path.h"

#include <cstdlib>

#include <cjson/cJSON.h>

#include "relay/orvi_p2p_relay_group.h"
#include "relay/orvi_p2p_relay_path.h"
#include "rtc/orvi_p2p_conn_log.h"
#include "util/orvi_p2p_log.h"
#include "rtc/orvi_p2p_path.h"

namespace {

struct RelayRtcPath {
  RtcPath base;  // first: the session holds this
  RtcPathEvents events;
  int kind;  // RTC_PATH_UDP or RTC_PATH_TCP
  orvi_p2p_relay_path* relay;
  uv_timer_t* deferred;  // reports held while a path call runs
  int in_call;
  int pending;  // status to report from the timer, or 0 for none
};

void on_deferred(uv_timer_t* timer) {
  auto* p = static_cast<RelayRtcPath*>(timer->data);
  int status = p->pending;
  p->pending = 0;
  if (status != 0) p->events.on_status(p->events.session, p->kind, status);
}

void relay_status(void* owner, int, int status) {
  auto* p = static_cast<RelayRtcPath*>(owner);
  if (status != 1 && status != -1) return;
  if (p->in_call) {
    // A failure outranks a held success.
    if (p->pending != -1) p->pending = status;
    uv_timer_start(p->deferred, on_deferred, 0, 0);
    return;
  }
  p->events.on_status(p->events.session, p->kind, status);
}

void relay_data(void* owner, int, const uint8_t* packet, size_t len) {
  auto* p = static_cast<RelayRtcPath*>(owner);
  p->events.on_data(p->events.session, p->kind, packet, len);
}

int path_send(RtcPath* base, const uint8_t* data, size_t len) {
  auto* p = reinterpret_cast<RelayRtcPath*>(base);
  p->in_call = 1;
  int ret = orvi_p2p_relay_path_send(p->relay, data, len);
  p->in_call = 0;
  // 1004: no server selected yet; negative: the socket refused it.
  return ret >= 0 && ret != 1004 ? 0 : -1;
}

void free_timer(uv_handle_t* handle) { delete reinterpret_cast<uv_timer_t*>(handle); }

void path_destroy(RtcPath* base) {
  auto* p = reinterpret_cast<RelayRtcPath*>(base);
  orvi_p2p_relay_path_close(p->relay);  // its callbacks stop here
  uv_timer_stop(p->deferred);
  p->deferred->data = nullptr;
  uv_close(reinterpret_cast<uv_handle_t*>(p->deferred), free_timer);
  delete p;
}

// The relay's part of the connection record: when and through which
// server it came up, and each server's handshake.
void path_report(RtcPath* base, uint64_t created_ms, cJSON* out) {
  auto* p = reinterpret_cast<RelayRtcPath*>(base);
  orvi_p2p_relay_stats stats = {};
  if (orvi_p2p_relay_path_get_stats(p->relay, &stats) != 0) return;
  cJSON_AddNumberToObject(out, "connected", rtc_conn_log_time(stats.selected_ms, created_ms));
  cJSON_AddStringToObject(out, "server", stats.selected);
  cJSON* list = cJSON_AddArrayToObject(out, "handshakes");
  if (list == nullptr) P2P_LOGE(p->kind == RTC_PATH_TCP ? "create JSON for tcp handshakes failed\n"
                                                      : "create JSON for udp handshakes failed\n");
  for (orvi_p2p_relay_stats_entry* e = stats.sockets; list != nullptr && e != nullptr; e = e->next) {
    cJSON* item = cJSON_CreateObject();
    cJSON_AddStringToObject(item, "server", e->sock.server);
    cJSON_AddNumberToObject(item, "connected", rtc_conn_log_time(e->sock.connect_ms, created_ms));
    cJSON_AddNumberToObject(item, "response", rtc_conn_log_time(e->sock.response_ms, created_ms));
    cJSON_AddNumberToObject(item, "complete", rtc_conn_log_time(e->sock.complete_ms, created_ms));
    cJSON_AddItemToArray(list, item);
  }
  relay_stats_free(&stats);
}

size_t path_unsent(RtcPath* base) { return orvi_p2p_relay_path_unsent(reinterpret_cast<RelayRtcPath*>(base)->relay); }

const RtcPathOps kOps = {path_send, nullptr, nullptr, path_destroy, path_report, path_unsent};

RtcPath* create(const RtcPathConfig* config, const RtcPathEvents* events) {
  if (config->token == nullptr || config->token[0] == '\0') return nullptr;
  auto* p = new RelayRtcPath();
  p->base.ops = &kOps;
  p->events = *events;
  p->kind = config->kind;
  p->deferred = new uv_timer_t();
  uv_timer_init(config->loop, p->deferred);
  p->deferred->data = p;
  orvi_p2p_relay_path_cfg cfg = {};
  cfg.loop = config->loop;
  cfg.kind = config->kind == RTC_PATH_TCP ? ORVI_P2P_PATH_TCP_RELAY : ORVI_P2P_PATH_UDP_RELAY;
  cfg.answerer = config->controlling ? 0 : 1;
  cfg.local_id = config->local_id;
  cfg.remote_id = config->remote_id;
  cfg.p2p_session_id = config->session_id;
  cfg.token = config->token;
  cfg.on_status = relay_status;
  cfg.on_data = relay_data;
  cfg.owner = p;
  // Creating the relay session may not report anything before this
  // returns; hold it all the same.
  p->in_call = 1;
  int ret = orvi_p2p_relay_path_open(&cfg, &p->relay);
  p->in_call = 0;
  if (ret != 0) {
    uv_close(reinterpret_cast<uv_handle_t*>(p->deferred), free_timer);
    delete p;
    return nullptr;
  }
  return &p->base;
}

}  // namespace

void orvi_p2p_relay_rtc_path_install(void) {
  rtc_path_register_default(RTC_PATH_UDP, create);
  rtc_path_register_default(RTC_PATH_TCP, create);
}
