// The UTF-8 to GB2312 conversion table of the on-screen text: pairs of
// (Unicode code point, GB2312 code), ASCII first. A two-byte GB2312 code is
// stored with its lead byte in the low half, so writing it low byte first
// gives the bytes in reading order.
#pragma once

#include <stdint.h>

constexpr int kGb2312TableSize = 7573;
extern const uint16_t kGb2312Table[kGb2312TableSize][2];
