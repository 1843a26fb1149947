// Randomness from the system's CSPRNG (getrandom). Used for everything that
// protects something: nonces, session ids, keys, IVs, bind evidence, filler.
#pragma once

#include <stddef.h>
#include <stdint.h>

int Plat_RandomBytes(void* out, size_t len);   // 0 or -1
uint32_t Plat_RandomU32();
