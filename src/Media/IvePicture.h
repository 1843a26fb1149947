// The luminance plane of a picture from a SoC channel as an IVE source
// image, for the detectors that compare two pictures.
#pragma once

#include <cstring>

#include "mi/mi_ive.h"
#include "mi/mi_sys.h"

inline MI_IVE_SrcImage_t IvePictureImage(const MI_SYS_BufInfo_t* picture) {
  MI_IVE_SrcImage_t image;
  memset(&image, 0, sizeof(image));
  const MI_SYS_FrameData_t& frame = picture->stFrameData;
  image.eType = E_MI_IVE_IMAGE_TYPE_U8C1;
  image.aphyPhyAddr[0] = frame.phyAddr[0];
  image.apu8VirAddr[0] = static_cast<MI_U8*>(frame.pVirAddr[0]);
  image.azu16Stride[0] = static_cast<MI_U16>(frame.u32Stride[0]);
  image.u16Width = frame.u16Width;
  image.u16Height = frame.u16Height;
  return image;
}
