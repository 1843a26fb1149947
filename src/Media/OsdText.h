// Text of the on-screen display: the encoding class of a text and its
// conversion to the GB2312 bytes that the bitmap fonts are laid out by.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr int kOsdTextUtf8 = 0;     // UTF-8 without a byte-order mark
constexpr int kOsdTextUtf8Bom = 1;  // starts with EF BB BF
constexpr int kOsdTextGb2312 = 2;   // not valid UTF-8: taken as GB2312
constexpr int kOsdTextEmpty = 3;
constexpr size_t kOsdTextBufferSize = 2048;

// The class of a text of `length` bytes (one of the constants above).
int OSDTextClass(const char* text, size_t length);

// Converts a zero-terminated text to GB2312 bytes in output (at most capacity
// bytes, never terminated): UTF-8 sequences of 1 to 3 bytes become their
// GB2312 code (two bytes) or stay one byte; a code point missing from the
// table gives FF FF. GB2312 text is copied. Returns the byte count, or -1 for
// a text that cannot be converted (a 4-byte or broken UTF-8 sequence).
int OSDConvertText(const char* text, uint8_t* output, size_t capacity);
