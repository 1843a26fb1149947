// UTF-8 to GB2312 conversion of on-screen text.
#include "OsdText.h"

#include <cstring>

#include "Gb2312Table.h"

namespace {
// Length of the UTF-8 sequence at text (1 to 4), 0 when it is not one.
size_t SequenceLength(const uint8_t* text, size_t left) {
  uint8_t lead = text[0];
  size_t length;
  // A byte below 0x80 is a complete one-byte sequence.
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
  } else {
    // A continuation byte (10xxxxxx) or a byte of 0xF8 or above cannot start a sequence.
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid, so no byte past the text is read.
  if (length > left) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((text[i] & 0xC0) != 0x80) return 0;
  }
  return length;
}

bool ValidUtf8(const uint8_t* text, size_t length) {
  for (size_t at = 0; at < length;) {
    // Every byte must belong to a sequence; a single bad one makes the whole text GB2312.
    size_t step = SequenceLength(text + at, length - at);
    if (step == 0) return false;
    at += step;
  }
  return true;
}

// GB2312 code of a code point as stored in the table, or -1.
int Lookup(uint16_t code_point) {
  for (const auto& pair : kGb2312Table) {
    if (pair[0] == code_point) return pair[1];
  }
  return -1;
}

int ConvertUtf8(const uint8_t* text, size_t length, uint8_t* output, size_t capacity) {
  size_t written = 0;
  for (size_t at = 0; at < length;) {
    size_t step = SequenceLength(text + at, length - at);
    // A 4-byte sequence encodes a code point above 0xFFFF, which does not fit uint16_t, so the
    // whole conversion fails even though output may already hold earlier bytes.
    if (step == 0 || step == 4) return -1;
    uint16_t code_point;
    if (step == 1) {
      code_point = text[at];
    } else if (step == 2) {
      code_point = static_cast<uint16_t>(((text[at] & 0x1F) << 6) | (text[at + 1] & 0x3F));
    } else {
      // For example, E4 B8 AD gives (4 << 12) | (0x38 << 6) | 0x2D = 0x4E2D.
      code_point =
          static_cast<uint16_t>(((text[at] & 0x0F) << 12) | ((text[at + 1] & 0x3F) << 6) | (text[at + 2] & 0x3F));
    }
    at += step;
    int code = Lookup(code_point);
    // A code point missing from the table, ASCII included, becomes 0xFFFF and is written as FF FF.
    if (code < 0) code = 0xFFFF;
    size_t bytes = code > 255 ? 2 : 1;
    // Only whole codes are written, so a two-byte code is never split. The count returned covers
    // the codes that fit.
    if (written + bytes > capacity) break;  // the rest does not fit
    // The low byte is written first, then the high byte.
    output[written++] = static_cast<uint8_t>(code & 0xFF);
    if (bytes == 2) output[written++] = static_cast<uint8_t>(code >> 8);
  }
  return static_cast<int>(written);
}
}  // namespace

int OSDTextClass(const char* text, size_t length) {
  if (text == nullptr || length == 0) return kOsdTextEmpty;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text);
  // The BOM is tested before validity, since a text starting with a BOM can also be valid UTF-8.
  if (length >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) return kOsdTextUtf8Bom;
  return ValidUtf8(bytes, length) ? kOsdTextUtf8 : kOsdTextGb2312;
}

int OSDConvertText(const char* text, uint8_t* output, size_t capacity) {
  if (output == nullptr) return -1;
  size_t length = text ? strlen(text) : 0;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text);
  switch (OSDTextClass(text, length)) {
    case kOsdTextUtf8:
      return ConvertUtf8(bytes, length, output, capacity);
    case kOsdTextUtf8Bom:
      // The three BOM bytes are skipped; a text that is only a BOM converts to 0 bytes.
      return ConvertUtf8(bytes + 3, length - 3, output, capacity);
    case kOsdTextGb2312: {
      // GB2312 bytes are copied unchanged, cut at capacity.
      size_t copied = length < capacity ? length : capacity;
      memcpy(output, bytes, copied);
      return static_cast<int>(copied);
    }
    default:
      // An empty or null text writes nothing and returns 0.
      return 0;
  }
}
