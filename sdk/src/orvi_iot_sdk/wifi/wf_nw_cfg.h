// The Wi-Fi provisioning service: puts the radio into monitor mode, hops over
// the channels where access points were found, hands every captured frame to
// the decoders (EZ multicast, AirKiss and token broadcast), locks on the
// channel and phone a decoder found, and starts over when nothing completes
// within 30 s. The decoders deliver the credentials to the result callback.
#pragma once

#include <cstdint>

#include "orvi_iot_sdk/wifi/wf_smart_cfg.h"

// 0 (also when it already runs); -2 without a callback; -3 out of memory;
// else the failing step's result (the service is stopped again).
int wf_nw_cfg_start(WfNwCfgResultCb cb);
void wf_nw_cfg_stop(void);
// The hop interval of later starts (default 400 ms). 0.
int wf_nw_wifi_switch_signal_channel_time_set(uint32_t ms);
// The frame dispatcher the sniffer calls (exposed for tests and fuzzing).
void wf_nw_cfg_sniffer_cb(const uint8_t* frame, uint16_t len);

// For tests: the running service's channel list, locked channel and decoder mode.
struct WfNwCfgView {
  int running;
  uint8_t chan_cnt;
  uint8_t chan_list[14];
  uint8_t hop_idx;
  uint8_t locked_chan;
  uint8_t mode;
};
void wf_nw_cfg_view(WfNwCfgView* view);
// For tests: adds a channel to the running service's list by the list's own
// rules (new channels only, at most 14), without the callers' range checks.
void wf_nw_cfg_add_channel_for_test(uint8_t channel);
