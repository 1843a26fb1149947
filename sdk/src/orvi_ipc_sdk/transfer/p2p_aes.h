// AES callbacks for the P2P library over the SDK's AES operations table, so
// that a platform with an AES engine encrypts the data channels in hardware.
// Without a registered table (create and destroy entries) the library keeps
// its own software AES.
#pragma once

#include <cstdint>

#include "orvi_p2p_rtc.h"

// direction: encrypt when the text is a prefix of "encrypt", else decrypt.
// The key is set as 128 bits; on a failed key the context is destroyed.
// -1 when the table has no create entry.
int orvi_p2p_hw_aes_create(void** ctx, const char* mode, const char* direction, const uint8_t* key, int key_bits);
int orvi_p2p_hw_aes_destroy(void* ctx);
// CBC over len bytes with the context's direction; the IV is not changed.
// -1 when the table has no cipher entry.
int orvi_p2p_hw_aes_encrypt(void* ctx, int len, const uint8_t* iv, const uint8_t* in, uint8_t* out);
int orvi_p2p_hw_aes_decrypt(void* ctx, int len, const uint8_t* iv, const uint8_t* in, uint8_t* out);

// Fills the four callbacks when the table has its create and destroy
// entries, else clears them; 1 when filled.
int transfer_fill_aes_callbacks(RtcAesCallbacks* aes);
