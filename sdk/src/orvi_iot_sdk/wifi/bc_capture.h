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
// The MIMO path of a broadcast-length decoder: the radio's reports are
// captured per frame type (a run of four must come as four consecutive
// reports of one type), and the two equal captures lock the decoder on that
// type and on the average signal of the four reports. From then on only
// reports of the locked type within 15 dBm of that signal carry values.
#define BC_MIMO_TYPES 8
#define BC_MIMO_RSSI_WINDOW 15
struct BcMimo {
  BcCapture cap[BC_MIMO_TYPES];
  int8_t rssi[BC_MIMO_TYPES][4];  // beside cap[t].ring, slot for slot
  uint8_t last_type;
  uint8_t have_last;
  uint8_t locked;
  uint8_t type;
  int8_t lock_rssi;
  uint16_t base;
};
// One report (type below BC_MIMO_TYPES, else -1). Before the lock: the
// capture step's results as bc_capture_step gives them (the first capture
// calls the lock callback once, with no source or BSSID); 0 means locked
// now. Once locked: 1 and the value in *value for a report of the locked
// type and signal, -1 for any other.
int bc_mimo_step(BcMimo* mimo, uint8_t* lock_called, WfLockChanCb lock_cb, uint8_t mode, uint8_t type, int8_t rssi,
                 uint16_t len, uint8_t channel, uint16_t* value);

// Appends v to a window of the last n values (oldest first).
void bc_window_push(uint16_t* ring, uint8_t* fill, int n, uint16_t v);
