// Loader of uncompressed Windows bitmaps (16, 24 or 32 bits per pixel) into
// an icon buffer of a region pixel format. The caller owns the buffer and
// gives its size; a bitmap of another size is refused, so the loader never
// writes outside it.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Target formats, as bits of alpha, red, green, blue.
enum OsdColorFormat {
  OSD_COLOR_FMT_RGB444 = 0,    // 0, 4, 4, 4
  OSD_COLOR_FMT_ARGB4444 = 1,  // 4, 4, 4, 4
  OSD_COLOR_FMT_RGB555 = 2,    // 0, 5, 5, 5
  OSD_COLOR_FMT_RGB565 = 3,    // 0, 5, 6, 5
  OSD_COLOR_FMT_ARGB1555 = 4,  // 1, 5, 5, 5
  OSD_COLOR_FMT_NONE = 5,
  OSD_COLOR_FMT_RGB888 = 6,    // 0, 8, 8, 8
  OSD_COLOR_FMT_ARGB8888 = 7,  // 8, 8, 8, 8
};

// An icon buffer: width x height pixels, lines without padding (2 bytes a
// pixel for formats 0-4, 4 for formats 6 and 7), size bytes at data.
struct OsdBitmap {
  uint32_t width;
  uint32_t height;
  uint8_t* data;
  size_t size;
};

// The text after the last point of a file name ("" without one), or null
// for a null name.
const char* GetExtName(const char* filename);

// Loads a ".bmp" file into image in the format; 0 or -1 (logged).
int LoadBitmapImage(const char* path, OsdBitmap* image, int format);
// The bitmap reader itself; 0 or -1 (logged).
int LoadImageEx(const char* path, OsdBitmap* image, int format);
