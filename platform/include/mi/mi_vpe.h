// Scaler (VPE) part of the SoC media interface: one channel takes the VIF
// picture and gives it out scaled on up to four output ports.
#pragma once

#include "mi_common.h"
#include "mi_sys.h"

#define MI_VPE_MAX_PORT 4

typedef enum {
  E_MI_VPE_RUN_REALTIME_MODE = 0x18,
} MI_VPE_RunningMode_e;

typedef enum {
  E_MI_VPE_3DNR_LEVEL_OFF = 0,
} MI_VPE_3DNR_Level_e;

typedef enum {
  E_MI_VPE_HDR_TYPE_OFF = 0,
} MI_VPE_HDRType_e;

typedef enum {
  E_MI_VPE_SENSOR0 = 1,
} MI_VPE_SensorChannel_e;

typedef struct {
  MI_U16 u16MaxW;
  MI_U16 u16MaxH;
  MI_SYS_PixelFormat_e ePixFmt;
  MI_VPE_HDRType_e eHDRType;
  MI_VPE_SensorChannel_e eSensorBindId;
  MI_U32 eRunningMode;  // MI_VPE_RunningMode_e value
  MI_BOOL bNrEn;
} MI_VPE_ChannelAttr_t;

typedef struct {
  MI_VPE_HDRType_e eHDRType;
  MI_VPE_3DNR_Level_e e3DNRLevel;
  MI_BOOL bMirror;
  MI_BOOL bFlip;
  MI_BOOL bWdrEn;
} MI_VPE_ChannelPara_t;

typedef struct {
  MI_U16 u16Width;
  MI_U16 u16Height;
  MI_SYS_PixelFormat_e ePixelFormat;
  MI_SYS_CompressMode_e eCompressMode;
  MI_BOOL bMirror;
  MI_BOOL bFlip;
} MI_VPE_PortMode_t;

#ifdef __cplusplus
extern "C" {
#endif

// Channel parameters and rotation may be given before the channel is created.
MI_S32 MI_VPE_SetChannelParam(MI_U32 chn, const MI_VPE_ChannelPara_t* para);
MI_S32 MI_VPE_SetChannelRotation(MI_U32 chn, MI_SYS_Rotate_e rotation);
MI_S32 MI_VPE_CreateChannel(MI_U32 chn, const MI_VPE_ChannelAttr_t* attr);
MI_S32 MI_VPE_DestroyChannel(MI_U32 chn);
MI_S32 MI_VPE_StartChannel(MI_U32 chn);
MI_S32 MI_VPE_StopChannel(MI_U32 chn);
MI_S32 MI_VPE_SetPortMode(MI_U32 chn, MI_U32 port, const MI_VPE_PortMode_t* mode);
MI_S32 MI_VPE_SetPortCrop(MI_U32 chn, MI_U32 port, const MI_SYS_WindowRect_t* rect);
MI_S32 MI_VPE_EnablePort(MI_U32 chn, MI_U32 port);
MI_S32 MI_VPE_DisablePort(MI_U32 chn, MI_U32 port);

#ifdef __cplusplus
}
#endif
