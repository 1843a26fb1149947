// The region system and the canvas record of each region.
#include "OsdRegion.h"

#include <cstring>
#include <mutex>

#include "Common/DebugLog.h"
#include "MiLog.h"
#include "OsdFont.h"
#include "mi/mi_rgn.h"

namespace {
std::mutex region_lock;
bool system_up = false;
// Indexed by region handle; a record whose handle is -1 is free. OSDCreateRegion fills a record,
// and OSDDestroyRegion and FreeAll free it again.
OsdCanvas records[kOsdMaxRegions];

void FreeAll() {
  for (OsdCanvas& record : records) record = OsdCanvas{-1, 0, nullptr, 0, 0, 0};
}

// The 4-bit index colours: transparent, then opaque black, white and greys.
MI_RGN_PaletteTable_t MakePalette() {
  MI_RGN_PaletteTable_t palette;
  memset(&palette, 0, sizeof(palette));
  // Index 0 stays all zero from the memset and is the transparent entry, which OSDClearCanvas's
  // zero bytes select. Indices 1 to 15 ramp evenly: (index - 1) * 255 / 14 gives 0 at index 1, 127
  // at index 8 and 255 at index 15.
  for (int index = 1; index < 16; ++index) {
    MI_U8 level = static_cast<MI_U8>((index - 1) * 255 / 14);
    palette.astElement[index] = MI_RGN_PaletteElement_t{255, level, level, level};
  }
  return palette;
}

bool Valid(int handle) { return handle >= 0 && handle < kOsdMaxRegions; }
}  // namespace

int OSDRegionSystemInit() {
  std::lock_guard<std::mutex> guard(region_lock);
  // A second call returns 0 without freeing records, remapping fonts or initialising the SoC
  // again.
  if (system_up) return 0;
  FreeAll();
  OSDFontsMap();
  MI_RGN_PaletteTable_t palette = MakePalette();
  MI_S32 result = MI_LOGGED("MI_RGN_Init", MI_RGN_Init(&palette));
  // On failure system_up stays false, so the next call runs the whole sequence again, including
  // the font mapping.
  if (result != MI_SUCCESS) return result;
  system_up = true;
  return 0;
}

void OSDRegionSystemDeInit() {
  std::lock_guard<std::mutex> guard(region_lock);
  FreeAll();
  OSDFontsUnmap();
  // MI_RGN_DeInit runs only after a successful init, but records and fonts are released either
  // way.
  if (system_up) MI_LOGGED("MI_RGN_DeInit", MI_RGN_DeInit());
  system_up = false;
}

int OSDCreateRegion(int handle, uint32_t width, uint32_t height, int format) {
  if (!Valid(handle)) return -1;
  MI_RGN_Attr_t attr;
  memset(&attr, 0, sizeof(attr));
  attr.eType = E_MI_RGN_TYPE_OSD;
  attr.stOsdInitParam.ePixelFmt = static_cast<MI_RGN_PixelFormat_e>(format);
  attr.stOsdInitParam.stSize = MI_RGN_Size_t{width, height};
  // Region creation and the canvas query run outside region_lock; only the record write below
  // takes it.
  MI_S32 result = MI_LOGGED("MI_RGN_Create", MI_RGN_Create(static_cast<MI_RGN_HANDLE>(handle), &attr));
  if (result != MI_SUCCESS) return result;
  MI_RGN_CanvasInfo_t info;
  result = MI_LOGGED("MI_RGN_GetCanvasInfo", MI_RGN_GetCanvasInfo(static_cast<MI_RGN_HANDLE>(handle), &info));
  if (result != MI_SUCCESS) return result;
  std::lock_guard<std::mutex> guard(region_lock);
  // The size and stride come from the SoC's canvas info, not from the requested width and height.
  records[handle] = OsdCanvas{
      handle,        format, reinterpret_cast<uint8_t*>(info.virtAddr), info.stSize.u32Width, info.stSize.u32Height,
      info.u32Stride};
  return 0;
}

int OSDDestroyRegion(int handle) {
  if (!Valid(handle)) return -1;
  {
    std::lock_guard<std::mutex> guard(region_lock);
    // The record is freed before the SoC destroy, so OSDGetCanvas stops returning this base first.
    // The record stays freed even when the destroy fails.
    records[handle] = OsdCanvas{-1, 0, nullptr, 0, 0, 0};
  }
  return MI_LOGGED("MI_RGN_Destroy", MI_RGN_Destroy(static_cast<MI_RGN_HANDLE>(handle)));
}

OsdCanvas OSDGetCanvas(int handle) {
  // A bad handle yields a free record, so callers only need to test handle >= 0.
  if (!Valid(handle)) return OsdCanvas{-1, 0, nullptr, 0, 0, 0};
  std::lock_guard<std::mutex> guard(region_lock);
  return records[handle];
}

void OSDClearCanvas(int handle) {
  // Works on a copy of the record. Stride times height also covers any padding at the end of each
  // line.
  OsdCanvas canvas = OSDGetCanvas(handle);
  // The whole canvas: every line, all its bytes.
  if (canvas.handle >= 0) memset(canvas.base, 0, static_cast<size_t>(canvas.stride) * canvas.height);
}

void OSDSetPixel(int handle, int x, int y, uint16_t colour) {
  if (!Valid(handle)) return;
  // Records are written only when a region is created: read without the lock.
  const OsdCanvas& canvas = records[handle];
  if (canvas.handle < 0 || x < 0 || y < 0 || static_cast<uint32_t>(x) >= canvas.width ||
      static_cast<uint32_t>(y) >= canvas.height)
    return;
  // Lines are stride bytes apart, so x only indexes within its line.
  uint8_t* line = canvas.base + static_cast<size_t>(y) * canvas.stride;
  if (canvas.format == kOsdFormatArgb4444) {
    // An ARGB4444 pixel is two bytes, low byte first: 0xF000 writes 00, then F0.
    line[2 * x] = static_cast<uint8_t>(colour & 0xFF);
    line[2 * x + 1] = static_cast<uint8_t>(colour >> 8);
  } else if (canvas.format == kOsdFormatI4) {
    // The 4-bit format packs two pixels per byte: even x uses the low nibble and odd x the high
    // one, and the other nibble is kept. For example, x = 5 is the high nibble of byte 2. Other
    // formats write nothing.
    uint8_t& pair = line[x / 2];
    if (x & 1) {
      pair = static_cast<uint8_t>((pair & 0x0F) | ((colour & 0x0F) << 4));
    } else {
      pair = static_cast<uint8_t>((pair & 0xF0) | (colour & 0x0F));
    }
  }
}
