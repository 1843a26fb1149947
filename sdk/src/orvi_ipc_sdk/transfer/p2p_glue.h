// What the transfer module needs from outside the camera layer: the P2P
// library's session calls, the gateway's activation and the P2P password
// with the gateway's local key. The library's calls are the default; tests
// swap in their own channels.
#pragma once

#include <cstdint>

#include "orvi_p2p_rtc.h"
struct WebRtcLinkOps;

struct RtcSessionInfoView {
  int is_webrtc;
  char session_id[64];  // WebRTC sessions: the id their control messages name
};

struct TransferLinkOps {
  int (*init)(const RtcOptions* options);
  int (*deinit)(void);
  int (*listen)(void);
  int (*listen_break)(void);
  int (*session_info)(int handle, RtcSessionInfoView* info);
  int (*recv)(int handle, int channel, void* buf, int* len, int timeout_ms);
  int (*send)(int handle, int channel, const void* data, int len, int timeout_ms);
  int (*check_buffer)(int handle, int channel, int* send_backlog, int* recv_backlog);
  int (*close)(int handle, int reason);
  // 1 once the gateway is activated.
  int (*activated)(void);
  // The P2P password (at most 8 characters) and the gateway's local key (at
  // most 23); 0 or -1.
  int (*local_auth)(char password[9], char local_key[24]);
  // Reports the password to the cloud again; 0 on success.
  int (*report_password)(const char* password);
};

// The links the transfer module uses (none until set: init then fails).
void transfer_set_link_ops(const TransferLinkOps* ops);
const TransferLinkOps* transfer_link_ops(void);
// The P2P library, the gateway record and the cloud API: the signalling-out
// callback (MQTT protocol 302) is filled in by its init, and protocol 302
// from the cloud goes to the library while it runs.
const TransferLinkOps* transfer_library_link_ops(void);
// The WebRTC viewers' links: the library's media calls and the moto bus.
const WebRtcLinkOps* webrtc_library_link_ops(void);
