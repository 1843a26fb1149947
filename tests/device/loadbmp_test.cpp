// The BMP loader of the status icons: conversion to each pixel format, row
// order and padding, and refusal of every malformed or mis-sized file
// without a byte written outside the icon's buffer.
#include "Media/loadbmp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OsdTestSupport.h"
#include "TestRoot.h"

namespace {
// Every byte of a Buffer starts as this value, so Untouched catches any write by the loader,
// whether inside the icon's area or in the 64 bytes after it.
constexpr uint8_t kGuard = 0xA5;

// An icon buffer of width x height at bytes_per_pixel, followed by guard bytes.
struct Buffer {
  // The icon gets the memory's start and a size of exactly width x height x bytes_per_pixel, so 64
  // guard bytes lie past its end. For example, a 4 x 4 icon at 2 bytes has size 32 inside 96 bytes
  // of memory. This depends on memory being declared before image, so that memory exists when
  // image is built.
  Buffer(uint32_t width, uint32_t height, int bytes_per_pixel)
      : memory(static_cast<size_t>(width) * height * bytes_per_pixel + 64, kGuard),
        image{width, height, memory.data(), memory.size() - 64} {}
  bool Untouched() const {
    for (uint8_t byte : memory)
      if (byte != kGuard) return false;
    return true;
  }
  // Reads the little-endian 16-bit pixel at row-major offset (y x width + x) x 2. Pixel (1, 1) of
  // a 2-wide icon is bytes 6 and 7.
  uint32_t Pixel16(int x, int y) const {
    size_t at = (static_cast<size_t>(y) * image.width + x) * 2;
    return memory[at] | (memory[at + 1] << 8);
  }
  std::vector<uint8_t> memory;
  OsdBitmap image;
};

// Writes value little-endian over bytes bytes at offset at, in a copy of the file. The cases below
// aim it at BMP header fields: pixel-data offset at 10, width at 18, height at 22, bits per pixel
// at 28 and compression at 30.
std::string Corrupt(std::string file, size_t at, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) file[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return file;
}
}  // namespace

TEST(LoadBitmap, TwentyFourBitPixelsBecomeEachFormat) {
  TestRoot root;
  // Row 0 (top): red, green; row 1: blue, a grey of 0x88 in every channel.
  const uint32_t colours[2][2] = {{0xFF0000, 0x00FF00}, {0x0000FF, 0x888888}};
  root.WriteFile("/customer/res/t.bmp", MakeBmp(2, 2, 24, [&](int x, int y) { return colours[y][x]; }));
  struct Case {
    int format;
    uint32_t red, green, blue, grey;
  };
  // Grey 0x88 in RGB565 works out as 0x88 >> 3 = 0x11 for red and blue and 0x88 >> 2 = 0x22 for
  // green, giving 0x11 << 11 | 0x22 << 5 | 0x11 = 0x8C51. RGB555 uses 0x11 in all three channels
  // (0x4631), ARGB1555 adds the top bit (0xC631), and ARGB4444 keeps nibble 0x8 with alpha 0xF
  // (0xF888).
  const Case cases[] = {
      {OSD_COLOR_FMT_RGB444, 0x0F00, 0x00F0, 0x000F, 0x0888},
      {OSD_COLOR_FMT_ARGB4444, 0xFF00, 0xF0F0, 0xF00F, 0xF888},
      {OSD_COLOR_FMT_RGB555, 0x7C00, 0x03E0, 0x001F, 0x4631},
      {OSD_COLOR_FMT_RGB565, 0xF800, 0x07E0, 0x001F, 0x8C51},
      {OSD_COLOR_FMT_ARGB1555, 0xFC00, 0x83E0, 0x801F, 0xC631},
  };
  for (const Case& test : cases) {
    Buffer buffer(2, 2, 2);
    ASSERT_EQ(LoadBitmapImage("/customer/res/t.bmp", &buffer.image, test.format), 0) << test.format;
    EXPECT_EQ(buffer.Pixel16(0, 0), test.red) << test.format;
    EXPECT_EQ(buffer.Pixel16(1, 0), test.green) << test.format;
    EXPECT_EQ(buffer.Pixel16(0, 1), test.blue) << test.format;
    EXPECT_EQ(buffer.Pixel16(1, 1), test.grey) << test.format;
    // Byte 8 is the first byte past the 8 bytes of a 2 x 2 icon at 2 bytes a pixel.
    EXPECT_EQ(buffer.memory[8], kGuard);
  }
  for (int format : {OSD_COLOR_FMT_RGB888, OSD_COLOR_FMT_ARGB8888}) {
    Buffer buffer(2, 2, 4);
    ASSERT_EQ(LoadBitmapImage("/customer/res/t.bmp", &buffer.image, format), 0);
    // Both 4-byte formats store blue, green, red and then alpha 255, top row first, so red comes
    // out as 0, 0, 255, 255.
    EXPECT_EQ(std::vector<uint8_t>(buffer.memory.begin(), buffer.memory.begin() + 16),
              (std::vector<uint8_t>{0, 0, 255, 255, 0, 255, 0, 255, 255, 0, 0, 255, 0x88, 0x88, 0x88, 255}));
  }
}

TEST(LoadBitmap, PaddedRowsAndSameSizePixelsAreCopied) {
  TestRoot root;
  // 3 pixels of 3 bytes: rows padded from 9 to 12 bytes.
  root.WriteFile("/p.bmp", MakeBmp(3, 2, 24, [](int x, int y) { return y == 0 && x == 2 ? 0xFFFFFFu : 0u; }));
  Buffer padded(3, 2, 2);
  ASSERT_EQ(LoadBitmapImage("/p.bmp", &padded.image, OSD_COLOR_FMT_ARGB4444), 0);
  // The white pixel lands in the top row and the black one below it keeps full alpha (0xF000).
  // This shows that the 3 pad bytes ending each row are skipped and not read as pixels.
  EXPECT_EQ(padded.Pixel16(2, 0), 0xFFFFu);
  EXPECT_EQ(padded.Pixel16(2, 1), 0xF000u);
  // A 16-bit file is copied as it is.
  root.WriteFile("/s.bmp", MakeBmp(2, 1, 16, [](int x, int) { return x == 0 ? 0x1234u : 0xBEEFu; }));
  Buffer same(2, 1, 2);
  // The words of a 16-bit file arrive unchanged even though ARGB4444 is asked for.
  ASSERT_EQ(LoadBitmapImage("/s.bmp", &same.image, OSD_COLOR_FMT_ARGB4444), 0);
  EXPECT_EQ(same.Pixel16(0, 0), 0x1234u);
  EXPECT_EQ(same.Pixel16(1, 0), 0xBEEFu);
}

TEST(LoadBitmap, MalformedAndMisSizedFilesAreRefusedWithoutAWriteOutside) {
  TestRoot root;
  std::string good = MakeBmp(4, 4, 24, [](int, int) { return 0xFFFFFFu; });
  struct Case {
    const char* what;
    std::string file;
    uint32_t width, height;
    int format;
  };
  // Each case sets the icon's width and height. A file is refused unless both dimensions match
  // exactly, whether it is smaller or larger. In the huge-width case the file and icon widths are
  // equal, so only the size check against the buffer can refuse it.
  const Case cases[] = {
      {"not a bitmap", "PK" + good.substr(2), 4, 4, 1},
      {"empty", "", 4, 4, 1},
      {"headers cut short", good.substr(0, 40), 4, 4, 1},
      {"8 bits a pixel", Corrupt(good, 28, 8, 2), 4, 4, 1},
      {"compressed", Corrupt(good, 30, 1, 4), 4, 4, 1},
      {"top-down rows", Corrupt(good, 22, static_cast<uint32_t>(-4), 4), 4, 4, 1},
      {"zero width", Corrupt(good, 18, 0, 4), 4, 4, 1},
      {"wider than the icon", MakeBmp(5, 4, 24, [](int, int) { return 0u; }), 4, 4, 1},
      {"taller than the icon", MakeBmp(4, 5, 24, [](int, int) { return 0u; }), 4, 4, 1},
      {"smaller than the icon", MakeBmp(3, 3, 24, [](int, int) { return 0u; }), 4, 4, 1},
      {"huge width", Corrupt(good, 18, 0x7FFFFFFF, 4), 0x7FFFFFFF, 4, 1},
      {"pixels cut short", good.substr(0, good.size() - 1), 4, 4, 1},
      {"pixels past the end", Corrupt(good, 10, 1000, 4), 4, 4, 1},
      {"pixels inside the headers", Corrupt(good, 10, 20, 4), 4, 4, 1},
      {"32-bit pixels into a 16-bit icon", MakeBmp(4, 4, 32, [](int, int) { return 0u; }), 4, 4, 1},
      {"no such target format", good, 4, 4, OSD_COLOR_FMT_NONE},
      {"format out of range", good, 4, 4, 9},
  };
  for (const Case& test : cases) {
    root.WriteFile("/customer/res/x.bmp", test.file);
    Buffer buffer(4, 4, 2);
    buffer.image.width = test.width;
    buffer.image.height = test.height;
    EXPECT_EQ(LoadBitmapImage("/customer/res/x.bmp", &buffer.image, test.format), -1) << test.what;
    // Untouched also covers the icon area, so each refusal must come before any pixel is written.
    EXPECT_TRUE(buffer.Untouched()) << test.what;
  }
  // The buffer's own size is checked too.
  root.WriteFile("/customer/res/x.bmp", good);
  Buffer short_buffer(4, 4, 2);
  // This is one byte short of the 32 bytes a 4 x 4 icon needs.
  short_buffer.image.size -= 1;
  EXPECT_EQ(LoadBitmapImage("/customer/res/x.bmp", &short_buffer.image, 1), -1);
  EXPECT_TRUE(short_buffer.Untouched());
}

TEST(LoadBitmap, OnlyBmpFilesByName) {
  TestRoot root;
  std::string good = MakeBmp(1, 1, 24, [](int, int) { return 0u; });
  root.WriteFile("/r/icon", good);
  root.WriteFile("/r/icon.png", good);
  root.WriteFile("/r/icon.BMP", good);
  Buffer buffer(1, 1, 2);
  // The extension test is case-sensitive: only a lowercase bmp after the last dot passes.
  for (const char* path : {"/r/icon", "/r/icon.png", "/r/icon.BMP", "/r/missing.bmp"})
    EXPECT_EQ(LoadBitmapImage(path, &buffer.image, 1), -1) << path;
  EXPECT_EQ(LoadBitmapImage(nullptr, &buffer.image, 1), -1);
  EXPECT_TRUE(buffer.Untouched());
  // GetExtName returns the text after the last dot, an empty string when there is no dot, and null
  // for a null name.
  EXPECT_EQ(GetExtName(nullptr), nullptr);
  EXPECT_STREQ(GetExtName("a.b.bmp"), "bmp");
  EXPECT_STREQ(GetExtName("plain"), "");
}
