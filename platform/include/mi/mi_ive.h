// Image engine (IVE) part of the SoC media interface: block differences
// (SAD) between two pictures, for motion detection.
#pragma once

#include "mi_common.h"
#include "mi_sys.h"

typedef MI_S32 MI_IVE_HANDLE;

typedef enum {
  E_MI_IVE_IMAGE_TYPE_U8C1 = 0,
  E_MI_IVE_IMAGE_TYPE_S8C1 = 1,
  E_MI_IVE_IMAGE_TYPE_YUV420SP = 2,
  E_MI_IVE_IMAGE_TYPE_YUV422SP = 3,
  E_MI_IVE_IMAGE_TYPE_YUV420P = 4,
  E_MI_IVE_IMAGE_TYPE_YUV422P = 5,
  E_MI_IVE_IMAGE_TYPE_S8C2_PACKAGE = 6,
  E_MI_IVE_IMAGE_TYPE_S8C2_PLANAR = 7,
  E_MI_IVE_IMAGE_TYPE_S16C1 = 8,
  E_MI_IVE_IMAGE_TYPE_U16C1 = 9,
  E_MI_IVE_IMAGE_TYPE_U8C3_PACKAGE = 10,
  E_MI_IVE_IMAGE_TYPE_U8C3_PLANAR = 11,
  E_MI_IVE_IMAGE_TYPE_S32C1 = 12,
  E_MI_IVE_IMAGE_TYPE_U32C1 = 13,
  E_MI_IVE_IMAGE_TYPE_S64C1 = 14,
  E_MI_IVE_IMAGE_TYPE_U64C1 = 15,
} MI_IVE_ImageType_e;

// An image in media memory: plane addresses (physical, and mapped when
// known), strides in pixels.
typedef struct {
  MI_IVE_ImageType_e eType;
  MI_PHY aphyPhyAddr[3];
  MI_U8* apu8VirAddr[3];
  MI_U16 azu16Stride[3];
  MI_U16 u16Width;
  MI_U16 u16Height;
} MI_IVE_Image_t;

typedef MI_IVE_Image_t MI_IVE_SrcImage_t;
typedef MI_IVE_Image_t MI_IVE_DstImage_t;

typedef enum {
  E_MI_IVE_SAD_MODE_MB_4X4 = 0,
  E_MI_IVE_SAD_MODE_MB_8X8 = 1,
  E_MI_IVE_SAD_MODE_MB_16X16 = 2,
} MI_IVE_SadMode_e;

typedef enum {
  E_MI_IVE_SAD_OUT_CTRL_16BIT_BOTH = 0,  // 16-bit SAD and the threshold mask
  E_MI_IVE_SAD_OUT_CTRL_8BIT_BOTH = 1,
  E_MI_IVE_SAD_OUT_CTRL_16BIT_SAD = 2,
  E_MI_IVE_SAD_OUT_CTRL_8BIT_SAD = 3,
  E_MI_IVE_SAD_OUT_CTRL_THRESH = 4,
} MI_IVE_SadOutCtrl_e;

// Per block: SAD = sum of |a - b|; mask = u8MaxVal when SAD >= u16Thr, else u8MinVal.
typedef struct {
  MI_IVE_SadMode_e eMode;
  MI_IVE_SadOutCtrl_e eOutCtrl;
  MI_U16 u16Thr;
  MI_U8 u8MinVal;
  MI_U8 u8MaxVal;
} MI_IVE_SadCtrl_t;

#ifdef __cplusplus
extern "C" {
#endif

MI_S32 MI_IVE_Create(MI_IVE_HANDLE handle);
MI_S32 MI_IVE_Destroy(MI_IVE_HANDLE handle);
// Sources: one-byte pictures (U8C1, or the luminance of YUV420SP) of one size;
// outputs one entry per block, of at least (width / block) x (height / block).
MI_S32 MI_IVE_Sad(MI_IVE_HANDLE handle, MI_IVE_SrcImage_t* src1, MI_IVE_SrcImage_t* src2, MI_IVE_DstImage_t* sad,
                  MI_IVE_DstImage_t* thr, MI_IVE_SadCtrl_t* ctrl, MI_BOOL instant);

#ifdef __cplusplus
}
#endif
