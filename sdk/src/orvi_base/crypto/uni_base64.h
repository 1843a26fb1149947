// Base64 of the cloud SDK (standard alphabet, '=' padding): request
// signatures, LAN keys and stored identities travel in it.
#pragma once

#include <cstdint>

extern const char* base64char;

// Writes 4 x ceil(len / 3) characters and a terminating zero to dst (len below
// 1 writes an empty text); returns dst.
char* uni_base64_encode(const uint8_t* src, char* dst, int len);
// Decodes groups of 4 characters until the text ends or '=' stands at the
// third or fourth place of a group; a short last group gives the bytes its
// characters hold. Characters outside the alphabet count as 0. Returns the
// bytes written to out (at most 3 for every 4 characters); 0 for null or "".
int uni_base64_decode(const char* text, uint8_t* out);
