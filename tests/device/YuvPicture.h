// A camera picture for the detector tests: an NV12 frame (YUV 4:2:0, the
// chroma plane after the luma plane) filled with one value, described as the
// video pipeline hands frames to the detectors.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "mi/mi_sys.h"

struct YuvPicture {
  std::vector<uint8_t> bytes;
  MI_SYS_BufInfo_t info{};
  YuvPicture(int width, int height, uint8_t fill) : bytes(static_cast<size_t>(width) * height * 3 / 2, fill) {
    info.stFrameData.ePixelFormat = E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420;
    info.stFrameData.u16Width = static_cast<MI_U16>(width);
    info.stFrameData.u16Height = static_cast<MI_U16>(height);
    info.stFrameData.pVirAddr[0] = bytes.data();
    info.stFrameData.u32Stride[0] = static_cast<MI_U32>(width);
  }
  // Sets a square of luma samples.
  void Square(int x, int y, int side, uint8_t value) {
    for (int row = y; row < y + side; ++row)
      memset(&bytes[static_cast<size_t>(row) * info.stFrameData.u16Width + x], value, side);
  }
};
