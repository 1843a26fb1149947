// The cloud integration's state record: paths, identity, the MQTT-online flag
// and the media description. Zero at start; filled by the cloud start-up
// (cloud build only) and read by every cloud hook.
#pragma once

#include <stdint.h>

#include <atomic>

struct OrviAppState {
  char resource_root[128];
  std::atomic<uint32_t> mqtt_online;  // 1 after network status 7 or 11, 0 after 12
  char storage_path[65];
  char upgrade_image_path[65];
  char sd_path[65];
  char product_id[17];
  char uuid[26];
  char auth_key[33];
  char firmware_version[21];
  uint32_t max_p2p_users;
  uint8_t product_id_configured;
  std::atomic<uint32_t> ring_buffers_ready;
  std::atomic<uint8_t> sd_formatting;
};

OrviAppState* Orvi_GetAppState();
