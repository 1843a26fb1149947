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

namespace {

// One length into a stream's capture, as a decoder's step: the first base
// found locks the service on the channel (once per decoder). 0 when two
// equal bases were seen (*base holds it); WF_CFG_PENDING when a base was
// taken; BC_CAP_MISMATCH when two bases differed; -1 otherwise.
int CaptureStep(BcCapture* cap, int from, uint8_t* lock_called, WfLockChanCb lock_cb, uint8_t mode,
                const uint8_t* src, const uint8_t* bssid, uint16_t len, uint8_t channel, uint16_t* base) {
  switch (bc_capture_feed(cap, len, from, base)) {
    case BC_CAP_FIRST:
      if (!*lock_called) {
        *lock_called = 1;
        PR_NOTICE("Capture Success. Curr best channel:%d ", channel);
        PR_NOTICE("Lock channel:%d", channel);
        lock_cb(mode, src, bssid, channel);
      }
      return WF_CFG_PENDING;
    case BC_CAP_DONE:
      return 0;
    case BC_CAP_MISMATCH:
      return BC_CAP_MISMATCH;
    case BC_CAP_SECOND:
    case BC_CAP_HIGH:
      return WF_CFG_PENDING;
    default:
      return -1;
  }
}

}  // namespace

int bc_capture_step(BcCapture cap[2], uint8_t* lock_called, WfLockChanCb lock_cb, uint8_t mode, const uint8_t* src,
                    const uint8_t* bssid, uint16_t len, uint8_t dir, uint8_t channel, uint16_t* base) {
  return CaptureStep(&cap[dir], dir, lock_called, lock_cb, mode, src, bssid, len, channel, base);
}

int bc_mimo_step(BcMimo* mimo, uint8_t* lock_called, WfLockChanCb lock_cb, uint8_t mode, uint8_t type, int8_t rssi,
                 uint16_t len, uint8_t channel, uint16_t* value) {
  if (type >= BC_MIMO_TYPES) return -1;
  if (mimo->locked) {
    int diff = rssi - mimo->lock_rssi;
    if (type != mimo->type || diff > BC_MIMO_RSSI_WINDOW || diff < -BC_MIMO_RSSI_WINDOW) return -1;
    *value = bc_value(len, mimo->base);
    return 1;
  }
  BcCapture* cap = &mimo->cap[type];
  // A report of another type in between breaks the run of four.
  if (mimo->have_last && mimo->last_type != type) {
    cap->fill = 0;
    cap->widx = 0;
  }
  mimo->last_type = type;
  mimo->have_last = 1;
  mimo->rssi[type][cap->widx] = rssi;
  int8_t seen[4];
  memcpy(seen, mimo->rssi[type], sizeof(seen));
  uint16_t base = 0;
  // A report carries no source or access point: the lock names none.
  int r = CaptureStep(cap, 2 + type, lock_called, lock_cb, mode, nullptr, nullptr, len, channel, &base);
  if (r != 0) return r;
  mimo->locked = 1;
  mimo->type = type;
  mimo->lock_rssi = static_cast<int8_t>((seen[0] + seen[1] + seen[2] + seen[3]) / 4);
  mimo->base = base;
  PR_NOTICE("[mimo lock] type:%d rssi:%d chan:%d", type, mimo->lock_rssi, channel);
  return 0;
}

void bc_window_push(uint16_t* ring, uint8_t* fill, int n, uint16_t v) {
  if (*fill == n) {
    memmove(ring, ring + 1, sizeof(uint16_t) * (n - 1));
    --*fill;
  }
  ring[(*fill)++] = v;
}
