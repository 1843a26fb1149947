// Bitmap-font text drawn into a region canvas, one-pixel black outline.
#include <cstring>

#include "OsdFont.h"
#include "OsdRegion.h"
#include "OsdText.h"

namespace {
// The converted text is drawn in lines of this many bytes; a lead byte that ends its slice is
// dropped.
constexpr size_t kLineBytes = 32;

bool BitSet(const OsdGlyph& glyph, int column, int row) {
  if (column < 0 || row < 0 || column >= glyph.width || row >= glyph.height) return false;
  // Rows are width / 8 bytes: in a 16-wide glyph, row 3 starts at byte 6, and column 9 is byte 1
  // under mask 0x40.
  const uint8_t* line = glyph.bits + static_cast<size_t>(row) * (glyph.width / 8);
  return (line[column / 8] & (0x80 >> (column % 8))) != 0;
}

bool InCell(const OsdGlyph& glyph, int column, int row) {
  return column >= 0 && row >= 0 && column < glyph.width && row < glyph.height;
}

void DrawGlyph(int handle, int left, int top, const OsdGlyph& glyph, uint16_t colour) {
  // Only unset neighbours inside the cell get the outline colour, so the outline never leaves the
  // cell and never covers a set pixel.
  static const int kNeighbours[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
  for (int row = 0; row < glyph.height; ++row) {
    for (int column = 0; column < glyph.width; ++column) {
      if (!BitSet(glyph, column, row)) continue;
      OSDSetPixel(handle, left + column, top + row, colour);
      for (const auto& step : kNeighbours) {
        int x = column + step[0], y = row + step[1];
        if (InCell(glyph, x, y) && !BitSet(glyph, x, y)) OSDSetPixel(handle, left + x, top + y, kOsdColourOutline);
      }
    }
  }
}

void DrawLine(int handle, int x, int y, const uint8_t* bytes, size_t length, uint16_t colour, int font) {
  int advance = 0;  // widths of the characters before
  int count = 0;    // characters before
  for (size_t at = 0; at < length; ++at) {
    uint8_t byte = bytes[at];
    OsdGlyph glyph;
    if (byte >= 0xA1 && byte <= 0xFE) {
      // A Chinese character needs its second byte on the same line.
      if (at + 1 >= length) break;
      uint8_t second = bytes[++at];
      if (OSDFontHanziGlyph(font, byte, second, &glyph) != 0) continue;
    } else if (byte >= 32 && byte <= 127) {
      if (OSDFontAsciiGlyph(font, byte, &glyph) != 0) continue;
    } else {
      continue;
    }
    // One pixel of margin, then one pixel of gap per earlier character: the third character of an
    // 8-wide font at x 0 lands at 0 + 1 + 2 + 16 = 19.
    DrawGlyph(handle, x + 1 + count + advance, y, glyph, colour);
    advance += glyph.width;
    ++count;
  }
}
}  // namespace

int OSDDrawText(int handle, int x, int y, const char* text, uint16_t colour, int font) {
  // An unknown font draws nothing and still returns 0; only a failed conversion returns -1.
  if (font < 0 || font >= kOsdFontCount) return 0;
  uint8_t converted[kOsdTextBufferSize];
  int length = OSDConvertText(text, converted, sizeof(converted));
  if (length < 0) return -1;
  int line_height = OSDFontHeight(font) + 1;
  for (size_t start = 0, line = 0; start < static_cast<size_t>(length); start += kLineBytes, ++line) {
    size_t bytes = static_cast<size_t>(length) - start < kLineBytes ? static_cast<size_t>(length) - start : kLineBytes;
    DrawLine(handle, x, y + static_cast<int>(line) * line_height + 1, converted + start, bytes, colour, font);
  }
  return 0;
}
