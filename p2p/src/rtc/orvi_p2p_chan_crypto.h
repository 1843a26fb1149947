// The per-segment decrypt hook of a data channel's reliable transport: a
// 16-byte IV, then AES-128-CBC ciphertext, decrypted with the caller's AES
// callbacks or the library's own AES.
#pragma once

#include <stdint.h>

#include "orvi_p2p_rtc.h"

typedef struct RtcChannelCipher {
  const RtcAesCallbacks* aes;  // used when aes->on_create is set
  void* decrypt_ctx;
  uint8_t key[16];
} RtcChannelCipher;

// The plaintext length without its padding; 0 for a pad count outside
// 1..16; -1 for a segment that is not an IV and whole blocks; a decrypt
// failure's code.
int ctx_session_chan_process_pkt(RtcChannelCipher* chan, int len, const uint8_t* in, uint8_t* out);
