// Network and Wi-Fi records shared with the cloud integration.
#pragma once

// Ethernet link of "eth0": 1 up, 0 down, -1 when the request fails.
int hwl_bnw_get_link_status();
char* dev_wf_get_ap_ssid();          // 32 characters
char* dev_wf_get_station_ssid();     // 128 characters; empty: none stored
char* dev_wf_get_station_passwd();   // 128 characters
