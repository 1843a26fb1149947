// The base capture of the broadcast-length provisioning schemes.
#include "orvi_iot_sdk/wifi/bc_capture.h"

#include <cstring>

#include "orvi_base/log/uni_log.h"

int bc_capture_feed(BcCapture* cap, uint16_t len, int from, uint16_t* base) {
  cap->ring[cap->widx] = len;
  cap->widx = static_cast<uint8_t>((cap->widx + 1) % 4);
  if (cap->fill < 4) ++cap->fill;
  if (cap->fill < 4) return BC_CAP_MORE;
  // Oldest first: the run may start at any of the four.
  uint16_t v[4];
  for (int i = 0; i < 4; ++i) v[i] = cap->ring[(cap->widx + i) % 4];
  int found = -1;
  for (int r = 0; r < 4 && found < 0; ++r) {
    bool run = true;
    for (int k = 1; k < 4; ++k) {
      if (v[(r + k) % 4] != static_cast<uint16_t>(v[r] + k)) run = false;
    }
    if (run) found = r;
  }
  if (found < 0) return BC_CAP_MORE;
  uint16_t b = static_cast<uint16_t>(v[found] - 1);
  if (b >= 128) return BC_CAP_HIGH;
  PR_DEBUG("from:%d Captrue hd %d %d %d %d BasicVal[%d]:%d", from, v[0], v[1], v[2], v[3], cap->cap_cnt, b);
  memset(cap->ring, 0, sizeof(cap->ring));
  cap->fill = 0;
  cap->widx = 0;
  if (cap->cap_cnt < 2) cap->base[cap->cap_cnt++] = b;
  if (cap->cap_cnt == 1) return BC_CAP_FIRST;
  if (cap->base[0] == cap->base[1]) {
    *base = b;
    return BC_CAP_DONE;
  }
  PR_DEBUG("from:%d Capture Not Equal i:%d %d-%d", from, cap->cap_cnt, cap->base[0], cap->base[1]);
  memset(cap, 0, sizeof(*cap));
  return BC_CAP_MISMATCH;
}
