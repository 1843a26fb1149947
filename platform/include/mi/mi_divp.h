// Auxiliary down-scaler (DIVP) part of the SoC media interface: crops and
// scales a bound VPE picture for the picture readers.
#pragma once

#include "mi_common.h"
#include "mi_sys.h"

typedef MI_U32 MI_DIVP_CHN;

typedef enum {
  E_MI_DIVP_DI_TYPE_OFF = 0,
} MI_DIVP_DiType_e;

typedef enum {
  E_MI_DIVP_TNR_LEVEL_OFF = 0,
} MI_DIVP_TnrLevel_e;

typedef struct {
  MI_U32 u32MaxWidth;
  MI_U32 u32MaxHeight;
  MI_SYS_WindowRect_t stCropRect;  // part of the input picture taken
  MI_DIVP_DiType_e eDiType;
  MI_SYS_Rotate_e eRotateType;
  MI_DIVP_TnrLevel_e eTnrLevel;
  MI_BOOL bHorMirror;
  MI_BOOL bVerMirror;
} MI_DIVP_ChnAttr_t;

typedef struct {
  MI_SYS_PixelFormat_e ePixelFormat;
  MI_SYS_CompressMode_e eCompMode;
  MI_U32 u32Width;
  MI_U32 u32Height;
} MI_DIVP_OutputPortAttr_t;

#ifdef __cplusplus
extern "C" {
#endif

MI_S32 MI_DIVP_CreateChn(MI_DIVP_CHN chn, const MI_DIVP_ChnAttr_t* attr);
MI_S32 MI_DIVP_DestroyChn(MI_DIVP_CHN chn);
MI_S32 MI_DIVP_GetChnAttr(MI_DIVP_CHN chn, MI_DIVP_ChnAttr_t* attr);
MI_S32 MI_DIVP_SetChnAttr(MI_DIVP_CHN chn, const MI_DIVP_ChnAttr_t* attr);
MI_S32 MI_DIVP_SetOutputPortAttr(MI_DIVP_CHN chn, const MI_DIVP_OutputPortAttr_t* attr);
MI_S32 MI_DIVP_StartChn(MI_DIVP_CHN chn);
MI_S32 MI_DIVP_StopChn(MI_DIVP_CHN chn);

#ifdef __cplusplus
}
#endif
