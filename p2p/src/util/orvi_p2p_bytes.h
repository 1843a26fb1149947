// Network-order field access for the library's wire codecs (STUN, RTP,
// RTCP): explicit byte order, no casts of received buffers.
#pragma once

#include <stdint.h>

static inline uint16_t orvi_p2p_get16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }

static inline uint32_t orvi_p2p_get32(const uint8_t* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static inline void orvi_p2p_put16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
}

static inline void orvi_p2p_put32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

// 0 when the n bytes are equal; the time does not depend on where they
// differ (digests and tags received from peers).
static inline int orvi_p2p_const_time_diff(const uint8_t* a, const uint8_t* b, unsigned long n) {
  uint8_t diff = 0;
  for (unsigned long i = 0; i < n; ++i) diff |= (uint8_t)(a[i] ^ b[i]);
  return diff != 0;
}
