// The base capture of the broadcast-length provisioning schemes (AirKiss and
// token broadcast): the phone opens with four frames of lengths L, L+1, L+2,
// L+3; L - 1 is the base that later lengths are counted from. Each stream
// (a direction of the frames, or a frame type of the radio's reports) keeps
// its own ring of the last four lengths and its captures.
#pragma once

#include <cstdint>

#include "orvi_iot_sdk/wifi/wf_smart_cfg.h"

struct BcCapture {
  uint16_t ring[4];
  uint8_t widx;
  uint8_t fill;
  uint8_t cap_cnt;
  uint16_t base[2];
};

enum {
  BC_CAP_MORE = -1,      // fewer than four lengths, or no run among them
  BC_CAP_FIRST = 1,      // the first base was captured (the caller locks the channel)
  BC_CAP_SECOND = 2,     // a base was captured, not yet two
  BC_CAP_DONE = 0,       // two equal bases: *base holds it
  BC_CAP_MISMATCH = -2,  // two different bases: this stream's captures were cleared
  BC_CAP_HIGH = -3,      // a run whose base is 128 or more, not counted
};

// Offers one frame length from stream `from` (for the log lines).
int bc_capture_feed(BcCapture* cap, uint16_t len, int from, uint16_t* base);
// The value a length carries once the base is known.
inline uint16_t bc_value(uint16_t len, uint16_t base) { return static_cast<uint16_t>((len - base) & 0xFFFF); }

// A decoder's capture step for a frame of stream dir: the first base found
// calls the lock callback once (lock_called remembers it) with the decoder's
// mode. 0 and *base when two equal bases were seen; WF_CFG_PENDING when a
// base was taken; BC_CAP_MISMATCH when two bases differed; -1 otherwise.
int bc_capture_step(BcCapture cap[2], uint8_t* lock_called, WfLockChanCb lock_cb, uint8_t mode, const uint8_t* src,
                    const uint8_t* bssid, uint16_t len, uint8_t dir, uint8_t channel, uint16_t* base);
// Appends v to a window of the last n values (oldest first).
void bc_window_push(uint16_t* ring, uint8_t* fill, int n, uint16_t v);
