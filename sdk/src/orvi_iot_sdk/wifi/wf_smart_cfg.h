// Types shared by the Wi-Fi provisioning service and its decoders: the lock
// and result callbacks and the decoded credentials.
#pragma once

#include <cstdint>

// A decoder's "frame taken, nothing finished yet": the service restarts its
// time-out on it.
#define WF_CFG_PENDING (-931)

// Decoder kinds, as lock modes and as result types.
enum { WF_CFG_EZ = 0, WF_CFG_TOKEN_BC = 1, WF_CFG_AIRKISS = 2 };

// A decoder found a phone: mode (WF_CFG_*), its source address and the
// access point's BSSID (each null when unknown), and the channel.
typedef void (*WfLockChanCb)(uint8_t mode, const uint8_t* src, const uint8_t* bssid, uint8_t channel);
// The credentials a decoder delivered: type (WF_CFG_*), SSID, password (may be
// empty) and token (may be empty).
typedef int (*WfNwCfgResultCb)(int type, const char* ssid, const char* passwd, const char* token);

struct WfCfgResult {
  char ssid[34];
  uint8_t ssid_len;
  char passwd[65];
  uint8_t passwd_len;
  char token[17];
  uint8_t token_len;
  uint8_t random;
};
