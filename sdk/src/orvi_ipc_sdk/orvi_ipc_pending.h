// Entry points of the Wi-Fi provisioning, thing-config and firmware-upgrade
// modules that the camera layer's interface forwards to.
#pragma once

#include <cstdint>

struct FwUpgradeInfo;
typedef int (*OrviUpgradeChunkCb)(const uint8_t* data, uint32_t len, uint32_t offset, void* user);
typedef void (*OrviUpgradeNotifyCb)(int result, void* user);

// Dwell time of the provisioning sniffer on each channel.
int wf_nw_wifi_switch_signal_channel_time_set(uint32_t ms);
// Multicast provisioning of a router's credentials and a token.
int thing_config_start(const char* ssid, const char* passwd, const char* token, uint32_t timeout);
// Downloads the offered gateway firmware.
int orvi_iot_upgrade_gw(const FwUpgradeInfo* fw, OrviUpgradeChunkCb chunk_cb, OrviUpgradeNotifyCb notify_cb,
                        void* user, int mqtt_progress, uint32_t buf_size);
