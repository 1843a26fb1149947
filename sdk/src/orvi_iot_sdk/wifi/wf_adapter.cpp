// The Wi-Fi adapter's forwarders to the device's registered operations.
#include "orvi_iot_sdk/wifi/wf_adapter.h"

#include <atomic>
#include <mutex>

namespace {
std::atomic<const WfAdapterOps*> s_ops{nullptr};

// The radio's changes take turns: the station reconnect runs on the work
// queue while the message thread may switch the radio's mode or connect with
// new credentials, and two of those at once would leave the radio in neither
// state. Reads do not wait: a station connect takes seconds.
std::recursive_mutex s_change;

template <typename Fn, typename... Args>
int Forward(Fn WfAdapterOps::*member, Args... args) {
  const WfAdapterOps* ops = s_ops.load();
  if (ops == nullptr || ops->*member == nullptr) return -1;
  return (ops->*member)(args...);
}

template <typename Fn, typename... Args>
int Change(Fn WfAdapterOps::*member, Args... args) {
  std::lock_guard<std::recursive_mutex> turn(s_change);
  return Forward(member, args...);
}
}  // namespace

void wf_adapter_register(const WfAdapterOps* ops) { s_ops = ops; }

int wf_wk_mode_set(int mode) { return Change(&WfAdapterOps::wk_mode_set, mode); }
int wf_wk_mode_get(int* mode) {
  if (mode == nullptr) return -2;
  return Forward(&WfAdapterOps::wk_mode_get, mode);
}
int wf_station_connect(const char* ssid, const char* passwd) {
  return Change(&WfAdapterOps::station_connect, ssid, passwd);
}
int wf_station_disconnect(void) { return Change(&WfAdapterOps::station_disconnect); }
int wf_station_stat_get(int* stat) {
  if (stat == nullptr) return -2;
  return Forward(&WfAdapterOps::station_stat_get, stat);
}
int wf_ap_start(const WfApCfg* cfg) { return Change(&WfAdapterOps::ap_start, cfg); }
int wf_ap_stop(void) { return Change(&WfAdapterOps::ap_stop); }
int wf_get_mac(int mode, uint8_t mac[6]) {
  if (mac == nullptr) return -2;
  return Forward(&WfAdapterOps::get_mac, mode, mac);
}
int dev_wf_set_country_code(const char* code) { return Change(&WfAdapterOps::set_country_code, code); }
int wf_station_get_conn_ap_rssi(int8_t* rssi) { return Forward(&WfAdapterOps::station_get_conn_ap_rssi, rssi); }
int wf_station_reconnect(const char* ssid, const char* passwd) {
  std::lock_guard<std::recursive_mutex> turn(s_change);
  wf_station_disconnect();
  if (ssid == nullptr || ssid[0] == '\0') return 0;
  return wf_station_connect(ssid, passwd);
}
