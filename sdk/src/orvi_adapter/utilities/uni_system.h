// System adapter of the cloud SDK: start-up and reset hooks, sleeping, the
// serial number and random numbers.
#pragma once

#include <cstdint>

int uni_system_init(void);
// Whole seconds with sleep(), the rest with usleep().
void uni_sleep_ms(uint32_t ms);
// The pause before the next try of an action that has now failed `failures`
// times in a row (0 and 1 alike: the first failure): first_ms, twice as long
// after each further failure, never longer than max_ms. A fault that lasts
// is then tried at the bound's pace, not every few seconds for ever.
uint32_t uni_retry_wait_ms(uint32_t failures, uint32_t first_ms, uint32_t max_ms);
// The device restarts through its own path; this hook does nothing.
void uni_system_reset(void);
// The serial-number text when one is set, else null.
const char* uni_get_serial_no(void);
// Sets the serial number (cut to 31 characters); null or "" clears it.
void uni_set_serial_no(const char* serial);
const char* uni_get_reset_reason(void);

// Random bytes from the system's CSPRNG. Each byte is uniform in 0..range-1 for
// a range of 1 to 254; a range of 0 or 255 and above gives any byte value.
// 0, or -1 when the CSPRNG fails.
int uni_random_bytes(uint8_t* buf, uint32_t len, uint32_t range);
// len characters from "0123456789abcdef" (no terminator written).
void uni_random_hex_string(char* buf, uint32_t len);
// Four random bytes assembled little-endian.
uint32_t uni_random_u32(void);
