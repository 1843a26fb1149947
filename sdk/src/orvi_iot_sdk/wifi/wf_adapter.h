// The Wi-Fi adapter operations the cloud link drives the radio with: thin
// forwarders to the operations the device registers (the door station's
// Wi-Fi hooks). Without a registration every operation answers -1.
#pragma once

#include <cstdint>

// Work modes.
enum { WF_MODE_LOWPOWER = 0, WF_MODE_SNIFFER = 1, WF_MODE_STATION = 2, WF_MODE_AP = 3, WF_MODE_STATION_AP = 4 };
// Station status: 6 connected to the router.
enum { WF_STATION_CONNECTING = 5, WF_STATION_GOT_IP = 6 };

struct WfApCfg {
  char ssid[33];
  uint8_t ssid_len;
  char passwd[65];
  uint8_t passwd_len;
  uint8_t security;  // 0 open, 3 WPA2
  uint8_t channel;
};

struct WfAdapterOps {
  int (*wk_mode_set)(int mode);
  int (*wk_mode_get)(int* mode);
  int (*station_connect)(const char* ssid, const char* passwd);
  int (*station_disconnect)(void);
  int (*station_stat_get)(int* stat);
  int (*ap_start)(const WfApCfg* cfg);
  int (*ap_stop)(void);
  int (*get_mac)(int mode, uint8_t mac[6]);
  int (*set_country_code)(const char* code);
  int (*station_get_conn_ap_rssi)(int8_t* rssi);
};
// Keeps the pointer (a table that lives as long as the process); null removes it.
void wf_adapter_register(const WfAdapterOps* ops);

int wf_wk_mode_set(int mode);
int wf_wk_mode_get(int* mode);
int wf_station_connect(const char* ssid, const char* passwd);
int wf_station_disconnect(void);
// Disconnects, then connects when an SSID is given, as one change of the
// radio that no other change interleaves with.
int wf_station_reconnect(const char* ssid, const char* passwd);
int wf_station_stat_get(int* stat);
int wf_ap_start(const WfApCfg* cfg);
int wf_ap_stop(void);
// Mode 0 station interface, 1 access point.
int wf_get_mac(int mode, uint8_t mac[6]);
int dev_wf_set_country_code(const char* code);
// The signal of the router the station is connected to (a wired door: 100).
int wf_station_get_conn_ap_rssi(int8_t* rssi);
