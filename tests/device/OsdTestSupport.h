// Test helpers of the on-screen display: BMP files built in memory, the
// default icon files in a test root, and the OSD brought up on the simulated
// region system.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>

#include "Media/Osd.h"
#include "Media/OsdImage.h"
#include "Media/OsdRegion.h"
#include "TestRoot.h"
#include "mi/mi_sys.h"

// An uncompressed bitmap, bottom-up rows padded to 4 bytes; colour(x, y)
// gives 0xRRGGBB (or the 16/32-bit pixel value) of the picture's row y from the top.
inline std::string MakeBmp(int width, int height, int bits, const std::function<uint32_t(int, int)>& colour) {
  int bytes = bits / 8;
  int row = (width * bytes + 3) & ~3;
  std::string file(54 + static_cast<size_t>(row) * height, '\0');
  auto put32 = [&](size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) file[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  file[0] = 'B';
  file[1] = 'M';
  put32(2, static_cast<uint32_t>(file.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<uint32_t>(width));
  put32(22, static_cast<uint32_t>(height));
  file[26] = 1;
  file[28] = static_cast<char>(bits);
  for (int y = 0; y < height; ++y) {
    size_t line = 54 + static_cast<size_t>(height - 1 - y) * row;
    for (int x = 0; x < width; ++x) {
      uint32_t value = colour(x, y);
      for (int i = 0; i < bytes; ++i) file[line + x * bytes + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
  }
  return file;
}

// Every icon file: a white square on the transparent red background.
inline void WriteIconFiles(const TestRoot& root) {
  for (int item = 0; item < kOsdImageCount; ++item) {
    for (int stream = 0; stream < kOsdImageStreams; ++stream) {
      OsdImagePlace place = OSD_GetImagePlace(item, stream);
      int side = place.width;
      root.WriteFile(OSD_GetImagePath(item, stream), MakeBmp(side, side, 24, [side](int x, int y) {
                       return x > side / 4 && x < 3 * side / 4 && y > side / 4 && y < 3 * side / 4 ? 0xFFFFFFu
                                                                                                   : 0xFF0000u;
                     }));
    }
  }
}

// The region system and the OSD regions, as SysInit brings them up.
inline bool BringUpOsd() {
  return MI_SYS_Init() == MI_SUCCESS && OSDRegionSystemInit() == 0 && OSDInit() == 0 && OSD_IsInit() == 1;
}
