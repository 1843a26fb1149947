// On-screen display regions: the SoC region system, one canvas record per
// region handle, pixels and bitmap-font text drawn into a canvas. The region
// system comes up once at SysInit and goes down with the shutdown.
#pragma once

#include <stdint.h>

constexpr int kOsdMaxRegions = 1024;
constexpr int kOsdFormatArgb4444 = 1;  // the SoC's region pixel formats
constexpr int kOsdFormatI4 = 3;
constexpr uint16_t kOsdColourWhite = 0xFFFF;
constexpr uint16_t kOsdColourOutline = 0xF000;  // opaque black

struct OsdCanvas {
  int32_t handle;  // -1: free record
  int format;
  uint8_t* base;
  uint32_t width, height;
  uint32_t stride;  // bytes per line
};

// Once: frees every record, maps the fonts and initialises the SoC region
// system. 0 or the SoC's result.
int OSDRegionSystemInit();
void OSDRegionSystemDeInit();

// Creates a region of the size and format and fills its canvas record; 0 or
// the first failing SoC result.
int OSDCreateRegion(int handle, uint32_t width, uint32_t height, int format);
// Destroys a region and frees its record.
int OSDDestroyRegion(int handle);

// The canvas record of a region (handle -1 for a free record or a bad handle).
OsdCanvas OSDGetCanvas(int handle);
// Sets every byte of a region's canvas to 0 (transparent).
void OSDClearCanvas(int handle);

// Writes a pixel; out-of-range handles, free records and points outside the
// canvas are ignored. ARGB4444 takes the 16-bit colour; the 4-bit index
// format its low nibble.
void OSDSetPixel(int handle, int x, int y, uint16_t colour);
// Draws text (UTF-8 or GB2312) with font index 0..3 at (x, y), each glyph
// outlined in black; lines of 32 converted bytes. 0, or -1 when the text
// cannot be converted.
int OSDDrawText(int handle, int x, int y, const char* text, uint16_t colour, int font);
