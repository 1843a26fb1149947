// Video input (VIF) part of the SoC media interface: the sensor's picture
// enters the media system at device 0, channel 0, port 0.
#pragma once

#include "mi_common.h"
#include "mi_snr.h"
#include "mi_sys.h"

typedef enum {
  E_MI_VIF_WORK_MODE_RGB_REALTIME = 0,
  E_MI_VIF_WORK_MODE_RGB_FRAMEMODE = 1,
} MI_VIF_WorkMode_e;

typedef enum {
  E_MI_VIF_CLK_EDGE_SINGLE_UP = 0,
} MI_VIF_ClkEdge_e;

typedef struct {
  MI_VIF_IntfMode_e eIntfMode;
  MI_VIF_WorkMode_e eWorkMode;
  MI_VIF_HDRType_e eHDRType;
  MI_VIF_ClkEdge_e eClkEdge;
} MI_VIF_DevAttr_t;

typedef enum {
  E_MI_SYS_FRAME_SCAN_MODE_PROGRESSIVE = 0,
} MI_SYS_FrameScanMode_e;

typedef enum {
  E_MI_VIF_FRAMERATE_FULL = 0,
} MI_VIF_FrameRate_e;

typedef struct {
  MI_SYS_WindowRect_t stCapRect;  // part of the sensor picture taken
  MI_U16 u16DestWidth;            // picture size leaving the port
  MI_U16 u16DestHeight;
  MI_SYS_FrameScanMode_e eScanMode;
  MI_SYS_PixelFormat_e ePixFormat;
  MI_VIF_FrameRate_e eFrameRate;
} MI_VIF_ChnPortAttr_t;

#ifdef __cplusplus
extern "C" {
#endif

MI_S32 MI_VIF_SetDevAttr(MI_U32 dev, const MI_VIF_DevAttr_t* attr);
MI_S32 MI_VIF_EnableDev(MI_U32 dev);
MI_S32 MI_VIF_DisableDev(MI_U32 dev);
MI_S32 MI_VIF_SetChnPortAttr(MI_U32 chn, MI_U32 port, const MI_VIF_ChnPortAttr_t* attr);
MI_S32 MI_VIF_EnableChnPort(MI_U32 chn, MI_U32 port);
MI_S32 MI_VIF_DisableChnPort(MI_U32 chn, MI_U32 port);

#ifdef __cplusplus
}
#endif
