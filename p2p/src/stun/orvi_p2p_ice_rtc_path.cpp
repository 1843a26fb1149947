// The ICE agent as a session path (rtc/orvi_p2p_path.h). The agent reports
// only from its timer and socket callbacks, never from inside a call, so
// its events go straight to the session. The agent's candidate lines go to
// the peer as they are ("a=candidate:...\r\n"); the peer's may come in
// that form or as bare "candidate:..." values, and are read as the agent
// reads SDP attribute lines.
#include "stun/orvi_p2p_ice_rtc_path.h"

#include <cstdio>
#include <cstring>

#include <cjson/cJSON.h>

#include "rtc/orvi_p2p_conn_log.h"
#include "rtc/orvi_p2p_path.h"
#include "stun/orvi_p2p_ice.h"
#include "util/orvi_p2p_log.h"

namespace {

struct IceRtcPath {
  RtcPath base;  // first: the session holds this
  RtcPathEvents events;
  orvi_p2p_ice* ice;
};

// Null once the path is destroyed: the agent may finish a callback run
// after its destroy was asked.
IceRtcPath* owner(orvi_p2p_ice* ice) { return static_cast<IceRtcPath*>(orvi_p2p_ice_get_user_data(ice)); }

void ice_candidate(orvi_p2p_ice* ice, int status, const char* text) {
  IceRtcPath* p = owner(ice);
  if (p == nullptr || p->events.on_candidate == nullptr) return;
  char line[512];
  if (!orvi_p2p_ice_line_to_session(text, line, sizeof(line))) return;
  p->events.on_candidate(p->events.session, status, line);
}

void ice_state(orvi_p2p_ice* ice, int code, int) {
  IceRtcPath* p = owner(ice);
  if (p == nullptr || (code != 1 && code != -1)) return;
  p->events.on_status(p->events.session, RTC_PATH_ICE, code);
}

void ice_data(orvi_p2p_ice* ice, const uint8_t* pkt, size_t len, const orvi_p2p_sockaddr*) {
  IceRtcPath* p = owner(ice);
  if (p == nullptr || len == 0) return;
  p->events.on_data(p->events.session, RTC_PATH_ICE, pkt, len);
}

void ice_nat_type(orvi_p2p_ice* ice, int family, int type) {
  IceRtcPath* p = owner(ice);
  if (p == nullptr || p->events.on_nat_type == nullptr) return;
  p->events.on_nat_type(p->events.session, family, type);
}

int path_send(RtcPath* base, const uint8_t* data, size_t len) {
  auto* p = reinterpret_cast<IceRtcPath*>(base);
  return orvi_p2p_ice_send(p->ice, data, len) == 0 ? 0 : -1;
}

int path_add_candidate(RtcPath* base, const char* candidate) {
  auto* p = reinterpret_cast<IceRtcPath*>(base);
  char line[512];
  if (candidate == nullptr || !orvi_p2p_ice_line_from_session(candidate, line, sizeof(line))) return -1;
  return orvi_p2p_ice_add_remote_candidate(p->ice, line);
}

int path_set_credentials(RtcPath* base, const char* ufrag, const char* pwd) {
  auto* p = reinterpret_cast<IceRtcPath*>(base);
  return orvi_p2p_ice_set_remote_credentials(p->ice, ufrag, pwd);
}

void path_destroy(RtcPath* base) {
  auto* p = reinterpret_cast<IceRtcPath*>(base);
  orvi_p2p_ice_set_user_data(p->ice, nullptr);
  orvi_p2p_ice_destroy(p->ice);
  delete p;
}

// The agent's part of the connection record.
void path_report(RtcPath* base, uint64_t created_ms, cJSON* out) {
  auto* p = reinterpret_cast<IceRtcPath*>(base);
  orvi_p2p_ice_info info;
  if (orvi_p2p_ice_get_info(p->ice, &info) != 0) return;
  cJSON_AddNumberToObject(out, "mode", info.path_class);
  cJSON_AddNumberToObject(out, "connected", rtc_conn_log_time(info.connected_at, created_ms));
  cJSON_AddNumberToObject(out, "p2p", rtc_conn_log_time(info.first_direct_ok_at, created_ms));
  cJSON_AddNumberToObject(out, "relay", rtc_conn_log_time(info.first_relay_ok_at, created_ms));
  cJSON* nego = cJSON_AddObjectToObject(out, "nego");
  cJSON_AddStringToObject(nego, "local", info.local_addr);
  cJSON_AddStringToObject(nego, "remote", info.remote_addr);
}

const RtcPathOps kOps = {path_send, path_add_candidate, path_set_credentials, path_destroy, path_report, nullptr};

template <size_t N>
bool copy_fitting(char (&field)[N], const char* text) {
  if (text == nullptr || strlen(text) >= N) return false;
  memcpy(field, text, strlen(text) + 1);
  return true;
}

RtcPath* create(const RtcPathConfig* config, const RtcPathEvents* events) {
  orvi_p2p_ice_cfg cfg;
  memset(&cfg, 0, sizeof(cfg));
  cfg.on_candidate = ice_candidate;
  cfg.on_state = ice_state;
  cfg.on_rx_data = ice_data;
  cfg.on_nat_type = ice_nat_type;
  cfg.role = config->controlling ? ORVI_P2P_ICE_ROLE_CONTROLLING : ORVI_P2P_ICE_ROLE_CONTROLLED;
  cfg.loop = config->loop;
  cfg.relay_nominate_delay = 200;
  if (!copy_fitting(cfg.ufrag, config->ice_ufrag) || !copy_fitting(cfg.pwd, config->ice_pwd) ||
      !copy_fitting(cfg.servers, config->token)) {
    P2P_LOGE("ice path: credentials or server list do not fit\n");
    return nullptr;
  }
  auto* p = new IceRtcPath();
  p->base.ops = &kOps;
  p->events = *events;
  if (orvi_p2p_ice_create(&cfg, &p->ice) != 0) {
    delete p;
    return nullptr;
  }
  orvi_p2p_ice_set_user_data(p->ice, p);
  return &p->base;
}

}  // namespace

bool orvi_p2p_ice_line_to_session(const char* line, char* out, size_t size) {
  if (line == nullptr || size == 0) return false;
  // The agent's line is already the signalled form: "a=candidate:...\r\n"
  // (an empty text ends gathering).
  size_t len = strlen(line);
  if (len >= size) return false;
  memcpy(out, line, len + 1);
  return true;
}

bool orvi_p2p_ice_line_from_session(const char* text, char* out, size_t size) {
  if (text == nullptr) return false;
  // Peers write "a=candidate:..." with or without its line end, or the bare
  // "candidate:..." of a browser's trickle; the agent reads the first form.
  // Anything else (an empty value: the peer's end of candidates) goes as it is.
  const char* prefix = strncmp(text, "candidate:", 10) == 0 ? "a=" : "";
  int n = snprintf(out, size, "%s%.*s", prefix, static_cast<int>(strcspn(text, "\r\n")), text);
  return n >= 0 && static_cast<size_t>(n) < size;
}

void orvi_p2p_ice_rtc_path_install(void) { rtc_path_register_default(RTC_PATH_ICE, create); }
