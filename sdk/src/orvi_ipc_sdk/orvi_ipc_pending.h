// Entry points of the Wi-Fi provisioning and thing-config
// modules that the camera layer's interface forwards to.
#pragma once

#include <cstdint>

// Dwell time of the provisioning sniffer on each channel.
int wf_nw_wifi_switch_signal_channel_time_set(uint32_t ms);
// Multicast provisioning of a router's credentials and a token.
int thing_config_start(const char* ssid, const char* passwd, const char* token, uint32_t timeout);
