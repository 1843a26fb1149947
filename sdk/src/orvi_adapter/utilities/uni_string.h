// String helpers the cloud SDK uses in place of the standard library's.
#pragma once

#include <cstddef>
#include <cstdint>

// A Malloc'd copy; null for null or when out of memory.
char* uni_strdup(const char* text);
// Copies text into a field of size bytes (size > 0): at most size - 1 bytes,
// always terminated, the rest of the field zeroed (records are compared and
// stored whole). A null text leaves the field empty. 1 when the whole text
// fitted, 0 when it was cut.
int uni_copy_text(char* field, size_t size, const char* text);
// -1, 0 or 1 by the first differing byte (compared unsigned).
int uni_strcmp(const char* a, const char* b);
// Compares at most n bytes with 'A'-'Z' folded to lower case: the difference of
// the first folded bytes that differ; 0 for the same pointer or when n bytes
// agree; -1 when both texts end together before n bytes.
int uni_strncasecmp(const char* a, const char* b, size_t n);
// 2 x len upper-case hex digits and a terminating zero.
void uni_bytes_to_hex(char* out, const uint8_t* in, int len);
// '0'-'9', 'a'-'f', 'A'-'F' give 0-15; anything else 0.
uint8_t uni_hex_char_value(char c);
// Index of the last ch at or before position length - 1 - skip; -1 for a null
// text or a skip not below the length; -ENOENT when absent.
int uni_find_last_char(const char* text, int skip, char ch);
// 1 for a dotted version of digits (at most 20 characters, 8 digits a field,
// 5 dots, no empty field); otherwise 0.
int uni_is_valid_version(const char* text);
