// Image sensor part of the SoC media interface (pad 0 is the one sensor).
#pragma once

#include "mi_common.h"
#include "mi_sys.h"

typedef enum {
  E_MI_SNR_PAD_ID_0 = 0,
  // Pad ids run from 0 to 3.
  E_MI_SNR_PAD_ID_MAX = 4,
} MI_SNR_PAD_ID_e;

typedef enum {
  E_MI_VIF_MODE_MIPI = 4,
} MI_VIF_IntfMode_e;

typedef enum {
  E_MI_VIF_HDR_TYPE_OFF = 0,
} MI_VIF_HDRType_e;

typedef struct {
  MI_U32 u32LaneNum;
  MI_U32 u32DataFormat;
  MI_U32 u32HsyncMode;
  MI_U32 u32SamplingDelay;
} MI_SNR_MipiAttr_t;

typedef struct {
  MI_U32 u32PlaneCount;
  MI_VIF_IntfMode_e eIntfMode;
  MI_VIF_HDRType_e eHDRMode;
  MI_SNR_MipiAttr_t stMipiAttr;
} MI_SNR_PADInfo_t;

typedef struct {
  MI_U32 u32PlaneID;
  char s8SensorName[32];
  // Capture window of the plane, in sensor pixels.
  MI_SYS_WindowRect_t stCapRect;
  MI_SYS_BayerId_e eBayerId;
  // Together with eBayerId this gives the plane's pixel format through RGB_BAYER_PIXEL: 10BPP (1)
  // with GR (1) gives 32 + 1 * 4 + 1 = 37.
  MI_SYS_DataPrecision_e ePixPrecision;
  MI_U32 u32ShutterUs;
  MI_U32 u32SensorGainX1024;
} MI_SNR_PlaneInfo_t;

#ifdef __cplusplus
extern "C" {
#endif

MI_S32 MI_SNR_SetRes(MI_SNR_PAD_ID_e pad, MI_U32 res_index);
// Fails when no sensor answers (its driver module is not loaded).
MI_S32 MI_SNR_Enable(MI_SNR_PAD_ID_e pad);
MI_S32 MI_SNR_Disable(MI_SNR_PAD_ID_e pad);
MI_S32 MI_SNR_SetFps(MI_SNR_PAD_ID_e pad, MI_U32 fps);
MI_S32 MI_SNR_GetFps(MI_SNR_PAD_ID_e pad, MI_U32* fps);
// Each query fills the caller's struct for one pad; a plane query also takes a plane index.
MI_S32 MI_SNR_GetPadInfo(MI_SNR_PAD_ID_e pad, MI_SNR_PADInfo_t* info);
MI_S32 MI_SNR_GetPlaneInfo(MI_SNR_PAD_ID_e pad, MI_U32 plane, MI_SNR_PlaneInfo_t* info);
MI_S32 MI_SNR_SetOrien(MI_SNR_PAD_ID_e pad, MI_BOOL mirror, MI_BOOL flip);

#ifdef __cplusplus
}
#endif
