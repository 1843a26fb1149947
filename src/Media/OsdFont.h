// Bitmap fonts of the on-screen display: four ASCII fonts (index 0..3) and
// four GB2312 Chinese fonts (index 4..7), mapped read-only while the region
// system is up. A glyph is a 1-bit bitmap, rows of width / 8 bytes, the
// leftmost pixel in the top bit.
#pragma once

#include <stdint.h>

constexpr int kOsdFontCount = 4;  // per script

struct OsdGlyph {
  const uint8_t* bits;
  int width, height;
};

// Maps the eight font files; a file that cannot be opened or mapped is skipped.
void OSDFontsMap();
void OSDFontsUnmap();

// Cell size of ASCII font index (0..3); 0 / 0 for another index.
int OSDFontWidth(int index);
int OSDFontHeight(int index);

// The glyph of an ASCII code, or of a GB2312 character (first, second byte
// 0xA1..0xFE) in Chinese font index + 4. 0, or -1 when the font is missing
// or the glyph lies beyond the end of its file.
int OSDFontAsciiGlyph(int index, uint8_t code, OsdGlyph* glyph);
int OSDFontHanziGlyph(int index, uint8_t first, uint8_t second, OsdGlyph* glyph);
