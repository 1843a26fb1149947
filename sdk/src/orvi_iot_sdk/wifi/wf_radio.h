// The radio operations of Wi-Fi provisioning that the device registers beside
// its adapter operations (wf_adapter.h): access-point scan, channel, the raw
// frame sniffer and the interface addresses. Without a registration every
// operation answers -1; an out-pointer that is null gives -2.
#pragma once

#include <cstdint>

// One scan result.
struct ApInfo {
  uint8_t channel;
  int8_t rssi;  // link quality in percent
  uint8_t bssid[6];
  char ssid[33];
  uint8_t ssid_len;
  uint8_t resv;
};

struct NwIp {
  char ip[16];
  char mask[16];
  char gw[16];
};

// Called on the sniffer thread with each captured 802.11 frame (behind the
// radio header) and its length.
typedef void (*WfSnifferCb)(const uint8_t* frame, uint16_t len);

struct WfRadioOps {
  int (*all_ap_scan)(ApInfo** table, uint32_t* num);
  int (*release_ap)(ApInfo* table);
  int (*set_cur_channel)(uint8_t channel);
  int (*get_cur_channel)(uint8_t* channel);
  int (*sniffer_set)(int on, WfSnifferCb cb);
  int (*get_ip)(int mode, NwIp* ip);
  int (*set_country_code)(const char* code);
};
// Keeps the pointer (a table that lives as long as the process); null removes it.
void wf_radio_register(const WfRadioOps* ops);

int wf_all_ap_scan(ApInfo** table, uint32_t* num);
int wf_release_ap(ApInfo* table);
int wf_set_cur_channel(uint8_t channel);
int wf_get_cur_channel(uint8_t* channel);
int wf_sniffer_set(int on, WfSnifferCb cb);
// Mode 0 station, 1 access point.
int wf_get_ip(int mode, NwIp* ip);
int wf_set_country_code(const char* code);
