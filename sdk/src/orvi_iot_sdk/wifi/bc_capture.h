// The base capture of the broadcast-length provisioning schemes (AirKiss and
// token broadcast): the phone opens with four frames of lengths L, L+1, L+2,
// L+3; L - 1 is the base that later lengths are counted from. Each stream
// (a direction of the frames, or a frame type of the radio's reports) keeps
// its own ring of the last four lengths and its captures.
#pragma once

#include <cstdint>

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
