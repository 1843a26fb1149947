// CRC-32 (IEEE 802.3) and CRC-8 (Dallas/Maxim) of the cloud SDK: the key-value
// store's integrity checks and the LAN and provisioning frames.
#pragma once

#include <cstddef>
#include <cstdint>

// Reflected polynomial 0xEDB88320, initial value 0xFFFFFFFF, final complement.
uint32_t uni_crc32_init(void);
uint32_t uni_crc32_update(uint32_t state, const uint8_t* data, size_t len);
uint32_t uni_crc32_final(uint32_t state);
// Over all len bytes (0 bytes give 0).
uint32_t uni_crc32(const uint8_t* data, size_t len);
// Reflected polynomial 0x8C, initial value 0, no final XOR; 0 for len 0.
uint8_t uni_crc8(const uint8_t* data, size_t len);
