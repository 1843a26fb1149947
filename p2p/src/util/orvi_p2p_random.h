// Random texts, digits and bytes for session ids, ICE credentials, keys,
// SSRCs and transaction ids. Everything comes from the kernel's CSPRNG
// (getrandom): these values keep sessions apart from off-path guessers.
#pragma once

#include <stddef.h>
#include <stdint.h>

// n - 1 characters from 0-9, A-Z, a-z, then a zero.
void orvi_p2p_random_string(char* buf, size_t n);
// n - 1 decimal digits, then a zero.
void orvi_p2p_random_digits(char* buf, size_t n);
// n bytes, every value 0-255 possible.
void orvi_p2p_random_bytes(uint8_t* buf, size_t n);
uint32_t orvi_p2p_random_u32(void);
