// MQTT protocol 302: P2P signalling from the cloud. The "data" member goes as
// text to the RTC signalling hook, which the transfer module sets to the P2P
// library's signalling input once the library runs.
#pragma once

#include <cJSON.h>

typedef int (*OrviRtcSignalingHook)(const char* dev_id, const char* text, int len);

// null root: "root_json is null", -1; no "data": "data failed", -1; else 0.
int orvi_ipc_rtc_msg_parse(cJSON* root);
void orvi_ipc_set_rtc_signaling_hook(OrviRtcSignalingHook hook);
