// Makes the on-screen display's bitmap font files from scalable fonts:
// ascii_WxH (codes 0..127, 1 bit a pixel, rows of W/8 bytes, top bit left)
// and hanzi_SxS (the GB2312 94 x 94 layout, empty cells left blank).
//
// Usage: mkfont OUTPUT_DIR ASCII_FONT [CHINESE_FONT]
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdio>
#include <string>
#include <vector>

#include "Gb2312Table.h"

namespace {
// One glyph's bitmap, rows of width/8 bytes with the top bit leftmost; the width must be a
// multiple of 8 (8, 16, 24, 32, 48, 64 here) and pixels outside the cell are dropped.
struct Cell {
  int width, height;
  std::vector<uint8_t> bits;
  void Clear() { bits.assign(static_cast<size_t>(width / 8) * height, 0); }
  void Set(int x, int y) {
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    // For width 16, pixel (9, 2) goes to byte 2 * 2 + 9 / 8 = 5 with mask 0x80 >> 1 = 0x40.
    bits[static_cast<size_t>(y) * (width / 8) + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
  }
};

// Renders a character into the cell with its baseline at `baseline`, its
// advance centred in the cell; false when the font has no such glyph.
bool Render(FT_Face face, unsigned long code_point, int baseline, Cell* cell) {
  FT_UInt index = FT_Get_Char_Index(face, code_point);
  if (index == 0) return false;
  if (FT_Load_Glyph(face, index, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO) != 0) return false;
  FT_GlyphSlot slot = face->glyph;
  const FT_Bitmap& bitmap = slot->bitmap;
  // FreeType gives the advance in 26.6 fixed point; shifting by 6 leaves whole pixels.
  int advance = static_cast<int>(slot->advance.x >> 6);
  // The advance is centred: a 6-pixel advance in an 8-pixel cell moves the glyph one pixel right.
  int left = slot->bitmap_left + (cell->width - advance) / 2;
  int top = baseline - slot->bitmap_top;
  for (unsigned row = 0; row < bitmap.rows; ++row) {
    const uint8_t* line = bitmap.buffer + static_cast<long>(row) * bitmap.pitch;
    for (unsigned column = 0; column < bitmap.width; ++column) {
      if (line[column / 8] & (0x80 >> (column % 8)))
        cell->Set(left + static_cast<int>(column), top + static_cast<int>(row));
    }
  }
  return true;
}

// The largest pixel size whose advance and line height fit the cell; the baseline for it.
int FitSize(FT_Face face, int width, int height, int* baseline) {
  // Sizes are tried from the cell height down to 5; when none fits, 4 is returned with the
  // baseline at the bottom row.
  for (int size = height; size > 4; --size) {
    FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(size));
    const FT_Size_Metrics& metrics = face->size->metrics;
    int ascent = static_cast<int>(metrics.ascender >> 6), descent = static_cast<int>(-(metrics.descender >> 6));
    int advance = static_cast<int>(metrics.max_advance >> 6);
    if (advance <= width && ascent + descent <= height) {
      *baseline = (height - ascent - descent) / 2 + ascent;
      return size;
    }
  }
  *baseline = height;
  return 4;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& content) {
  FILE* out = fopen(path.c_str(), "wb");
  if (out == nullptr) {
    perror(path.c_str());
    return false;
  }
  bool ok = fwrite(content.data(), 1, content.size(), out) == content.size();
  // fclose runs even when fwrite fell short, and an error while flushing at close also counts as
  // failure.
  return fclose(out) == 0 && ok;
}

bool MakeAscii(FT_Face face, const std::string& folder, int width, int height) {
  int baseline = 0;
  FitSize(face, width, height, &baseline);
  Cell cell{width, height, {}};
  std::vector<uint8_t> file;
  for (unsigned code = 0; code < 128; ++code) {
    cell.Clear();
    // Space, control codes and 127 stay blank, yet each of the 128 codes writes a cell, so code n
    // starts at n * cell size: an 8x16 cell is 16 bytes and the file is 2048 bytes.
    if (code > 32 && code < 127) Render(face, code, baseline, &cell);
    file.insert(file.end(), cell.bits.begin(), cell.bits.end());
  }
  return WriteFile(folder + "/ascii_" + std::to_string(width) + "x" + std::to_string(height), file);
}

bool MakeHanzi(FT_Face face, const std::string& folder, int size) {
  FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(size));
  const FT_Size_Metrics& metrics = face->size->metrics;
  int ascent = static_cast<int>(metrics.ascender >> 6), descent = static_cast<int>(-(metrics.descender >> 6));
  // No size is fitted here: the square is split by the ascent's share, so size 16 with ascent 14
  // and descent 2 puts the baseline at 14.
  int baseline = ascent + descent > 0 ? size * ascent / (ascent + descent) : size;
  // GB2312 code (lead byte low) to code point.
  std::vector<uint32_t> code_points(94 * 94, 0);
  for (const auto& pair : kGb2312Table) {
    // The table's second value holds the GB2312 code with its lead byte low; lead 0xB0, trail 0xA1
    // gives cell 15 * 94 + 0 = 1410, and codes outside 0xA1..0xFE are left out.
    int lead = pair[1] & 0xFF, trail = pair[1] >> 8;
    if (lead >= 0xA1 && lead <= 0xFE && trail >= 0xA1 && trail <= 0xFE)
      code_points[(lead - 0xA1) * 94 + (trail - 0xA1)] = pair[0];
  }
  Cell cell{size, size, {}};
  std::vector<uint8_t> file;
  // Each of the 8836 cells is written, blank when it has no code point or the font lacks the
  // glyph, so size 16 makes 8836 * 32 bytes.
  for (uint32_t code_point : code_points) {
    cell.Clear();
    if (code_point != 0) Render(face, code_point, baseline, &cell);
    file.insert(file.end(), cell.bits.begin(), cell.bits.end());
  }
  return WriteFile(folder + "/hanzi_" + std::to_string(size) + "x" + std::to_string(size), file);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    fprintf(stderr, "usage: %s OUTPUT_DIR ASCII_FONT [CHINESE_FONT]\n", argv[0]);
    return 2;
  }
  FT_Library library;
  if (FT_Init_FreeType(&library) != 0) return 1;
  std::string folder = argv[1];
  FT_Face ascii;
  if (FT_New_Face(library, argv[2], 0, &ascii) != 0) {
    fprintf(stderr, "cannot open %s\n", argv[2]);
    return 1;
  }
  // Width and height of each ASCII cell; the Chinese files use the height as their square side.
  const int sizes[4][2] = {{8, 16}, {16, 32}, {24, 48}, {32, 64}};
  for (const auto& size : sizes) {
    if (!MakeAscii(ascii, folder, size[0], size[1])) return 1;
  }
  if (argc == 4) {
    FT_Face chinese;
    if (FT_New_Face(library, argv[3], 0, &chinese) != 0) {
      fprintf(stderr, "cannot open %s\n", argv[3]);
      return 1;
    }
    for (const auto& size : sizes) {
      // The first failed write ends the program with status 1.
      if (!MakeHanzi(chinese, folder, size[1])) return 1;
    }
    FT_Done_Face(chinese);
  }
  FT_Done_Face(ascii);
  FT_Done_FreeType(library);
  return 0;
}
