// The LAN control service's parts that the activation needs: the LanFrame
// envelope of frames from an app, and the access-point provisioning listener
// on UDP 6669 that takes a router's credentials and a token from the app.
#pragma once

#include <cstdint>

#define LAN_FRAME_PREFIX 0x000055AAu
#define LAN_FRAME_SUFFIX 0x0000AA55u
#define LAN_AP_PORT 6669
#define LAN_AP_FRAME_MAX 256

// An app-to-device frame: prefix, frame number, command, L (payload + 8),
// payload, CRC-32 of everything before it, suffix.
struct LanFrameIn {
  uint32_t seq;
  uint32_t cmd;
  const uint8_t* payload;
  uint32_t len;
};
// Splits a frame of len received bytes. 0; -1 (logged) when it is too short,
// L is below 8 or runs past the bytes received, the suffix or prefix is
// wrong, or the CRC does not match.
int lan_frame_split(const uint8_t* data, uint32_t len, LanFrameIn* out);
// The same without the log line: the reason goes to why (for callers that
// summarise many refusals in one line).
#define LAN_FRAME_WHY_LEN 64
int lan_frame_check(const uint8_t* data, uint32_t len, LanFrameIn* out, char why[LAN_FRAME_WHY_LEN]);

// Gets SSID ("" on a wired door), password or null, and token; 0 ends listening.
typedef int (*LanApCfgFinishCb)(const char* ssid, const char* passwd, const char* token);
// Opens UDP 6669 and starts the listener thread "udp_ap_v3". 0 (also while
// one runs); -2 null callback; -3 when the socket or the thread cannot be
// made. The listener ends by itself once cb took credentials (returned 0).
int lan_ap_nw_cfg_start(LanApCfgFinishCb cb);
// Ends the listener and closes its socket; waits for it unless called from
// the finish callback. 0.
int lan_ap_nw_cfg_stop(void);
// Parses one datagram and, for a command-1 (plain) or command-20
// (encrypted) frame with "ssid" and "token", calls cb. cb's result, or -1.
int lan_ap_handle_datagram(const uint8_t* data, uint32_t len, LanApCfgFinishCb cb);

// The LAN control service's token-bound flag.
void lan_set_token_bound(int bound);
// 1 while a LAN client has proven itself an app (a frame under the key).
int lan_has_app_connection(void);
