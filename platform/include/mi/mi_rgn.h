// On-screen region (RGN) part of the SoC media interface: canvases that are
// blended into the pictures of the VPE ports they are attached to, before
// the pictures reach the encoders.
#pragma once

#include "mi_common.h"
#include "mi_sys.h"

#define MI_RGN_MAX_HANDLE 1024

typedef MI_U32 MI_RGN_HANDLE;

typedef enum {
  E_MI_RGN_TYPE_OSD = 0,
  E_MI_RGN_TYPE_COVER = 1,
} MI_RGN_Type_e;

typedef enum {
  E_MI_RGN_PIXEL_FORMAT_ARGB1555 = 0,
  E_MI_RGN_PIXEL_FORMAT_ARGB4444 = 1,
  E_MI_RGN_PIXEL_FORMAT_I2 = 2,
  E_MI_RGN_PIXEL_FORMAT_I4 = 3,
  E_MI_RGN_PIXEL_FORMAT_I8 = 4,
  E_MI_RGN_PIXEL_FORMAT_RGB565 = 5,
  E_MI_RGN_PIXEL_FORMAT_ARGB8888 = 6,
} MI_RGN_PixelFormat_e;

typedef struct {
  MI_U8 u8Alpha;
  MI_U8 u8Red;
  MI_U8 u8Green;
  MI_U8 u8Blue;
} MI_RGN_PaletteElement_t;

typedef struct {
  MI_RGN_PaletteElement_t astElement[256];
} MI_RGN_PaletteTable_t;

typedef struct {
  MI_U32 u32Width;
  MI_U32 u32Height;
} MI_RGN_Size_t;

typedef struct {
  MI_U32 u32X;
  MI_U32 u32Y;
} MI_RGN_Point_t;

typedef struct {
  MI_RGN_PixelFormat_e ePixelFmt;
  MI_RGN_Size_t stSize;
} MI_RGN_OsdInitParam_t;

typedef struct {
  MI_RGN_Type_e eType;
  MI_RGN_OsdInitParam_t stOsdInitParam;
} MI_RGN_Attr_t;

typedef struct {
  MI_ModuleId_e eModId;
  MI_S32 s32DevId;
  MI_S32 s32ChnId;
  MI_S32 s32OutputPortId;
} MI_RGN_ChnPort_t;

typedef struct {
  MI_U32 u32Layer;
} MI_RGN_OsdChnPortParam_t;

// Where and whether a region shows on one port; the point is in the port's picture.
typedef struct {
  MI_BOOL bShow;
  MI_RGN_Point_t stPoint;
  MI_RGN_OsdChnPortParam_t stOsdChnPort;
} MI_RGN_ChnPortParam_t;

// The region's drawing buffer: stride bytes per line; drawn pixels show after MI_RGN_UpdateCanvas.
typedef struct {
  MI_PHY phyAddr;
  MI_VIRT virtAddr;
  MI_RGN_Size_t stSize;
  MI_U32 u32Stride;
  MI_RGN_PixelFormat_e ePixelFmt;
} MI_RGN_CanvasInfo_t;

typedef struct {
  MI_RGN_PixelFormat_e ePixelFormat;
  MI_RGN_Size_t stSize;
  void* pData;  // lines of stSize.u32Width pixels, no padding
} MI_RGN_Bitmap_t;

#ifdef __cplusplus
extern "C" {
#endif

MI_S32 MI_RGN_Init(const MI_RGN_PaletteTable_t* palette);
MI_S32 MI_RGN_DeInit(void);
MI_S32 MI_RGN_Create(MI_RGN_HANDLE handle, const MI_RGN_Attr_t* attr);
MI_S32 MI_RGN_Destroy(MI_RGN_HANDLE handle);
MI_S32 MI_RGN_AttachToChn(MI_RGN_HANDLE handle, const MI_RGN_ChnPort_t* port, const MI_RGN_ChnPortParam_t* param);
MI_S32 MI_RGN_DetachFromChn(MI_RGN_HANDLE handle, const MI_RGN_ChnPort_t* port);
MI_S32 MI_RGN_SetDisplayAttr(MI_RGN_HANDLE handle, const MI_RGN_ChnPort_t* port, const MI_RGN_ChnPortParam_t* param);
MI_S32 MI_RGN_GetCanvasInfo(MI_RGN_HANDLE handle, MI_RGN_CanvasInfo_t* info);
MI_S32 MI_RGN_UpdateCanvas(MI_RGN_HANDLE handle);
// Replaces the shown picture with a bitmap of the region's size and format.
MI_S32 MI_RGN_SetBitMap(MI_RGN_HANDLE handle, const MI_RGN_Bitmap_t* bitmap);

#ifdef __cplusplus
}
#endif
