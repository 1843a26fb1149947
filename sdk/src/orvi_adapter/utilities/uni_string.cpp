// String helpers of the SDK's memory unit.
#include "orvi_adapter/utilities/uni_string.h"

#include <cstring>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/utilities/mem_pool.h"

// Copies the terminator too, so the Malloc'd block is len + 1 bytes; an empty text gives a
// one-byte block holding only the zero.
char* uni_strdup(const char* text) {
  if (text == nullptr) return nullptr;
  size_t len = strlen(text);
  auto* copy = static_cast<char*>(Malloc(len + 1));
  if (copy == nullptr) return nullptr;
  memcpy(copy, text, len + 1);
  return copy;
}

// The whole field is zeroed first, so no old bytes survive a null or short text. strnlen stops at
// size, so text need not end within reach: for size 8, "abc" copies 3 bytes and gives 1, while
// "abcdefgh" copies 7 and gives 0, the last byte staying zero.
int uni_copy_text(char* field, size_t size, const char* text) {
  memset(field, 0, size);
  if (text == nullptr) return 1;
  size_t len = strnlen(text, size);
  bool fits = len < size;
  memcpy(field, text, fits ? len : size - 1);
  return fits ? 1 : 0;
}

int uni_strcmp(const char* a, const char* b) {
  auto* x = reinterpret_cast<const unsigned char*>(a);
  auto* y = reinterpret_cast<const unsigned char*>(b);
  // Stops at the end of a or at the first difference; an end of b alone counts as a difference,
  // since *x is then nonzero.
  while (*x != 0 && *x == *y) {
    ++x;
    ++y;
  }
  if (*x == *y) return 0;
  return *x < *y ? -1 : 1;
}

// Only ASCII 'A'-'Z' are folded; every other byte, including those above 127, compares as it is.
static int fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

int uni_strncasecmp(const char* a, const char* b, size_t n) {
  if (a == b) return 0;
  auto* x = reinterpret_cast<const unsigned char*>(a);
  auto* y = reinterpret_cast<const unsigned char*>(b);
  for (size_t i = 0; i < n; ++i) {
    int cx = fold(x[i]);
    int cy = fold(y[i]);
    if (cx != cy) return cx - cy;
    if (cx == 0) return -1;   // both ended before n bytes
  }
  return 0;
}

void uni_bytes_to_hex(char* out, const uint8_t* in, int len) {
  static const char kDigits[] = "0123456789ABCDEF";
  int i = 0;
  for (; i < len; ++i) {
    out[2 * i] = kDigits[in[i] >> 4];
    out[2 * i + 1] = kDigits[in[i] & 0x0F];
  }
  out[len > 0 ? 2 * len : 0] = '\0';
}

uint8_t uni_hex_char_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return 0;
}

int uni_find_last_char(const char* text, int skip, char ch) {
  if (text == nullptr) return -1;
  int len = static_cast<int>(strlen(text));
  // A skip of 0 starts at the last character; for "a/b/c" (length 5) and skip 1 the search starts
  // at index 3 and finds '/' there.
  if (skip < 0 || skip >= len) return -1;
  for (int i = len - 1 - skip; i >= 0; --i) {
    if (text[i] == ch) return i;
  }
  return OPRT_INVALID_PARM;
}

int uni_is_valid_version(const char* text) {
  if (text == nullptr) return 0;
  size_t len = strlen(text);
  // Length, field width and dot count are bounded together: "1.2.3" passes, "1.2." fails at the
  // end and "123456789" fails at its ninth digit.
  if (len == 0 || len > 20) return 0;
  int dots = 0;
  int digits = 0;   // digits in the current field
  for (size_t i = 0; i < len; ++i) {
    char c = text[i];
    if (c == '.') {
      if (digits == 0) return 0;   // leading or doubled dot
      if (++dots > 5) return 0;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > 8) return 0;
    } else {
      return 0;
    }
  }
  return digits > 0;   // no trailing dot
}
