// System part of the SoC media interface: start-up, bindings between module
// ports, output-port depths, pictures taken from a port, and media memory.
#pragma once

#include "mi_common.h"

typedef enum {
  E_MI_MODULE_ID_IVE = 0,
  E_MI_MODULE_ID_VENC = 2,
  E_MI_MODULE_ID_RGN = 3,
  E_MI_MODULE_ID_AI = 4,
  E_MI_MODULE_ID_AO = 5,
  E_MI_MODULE_ID_VIF = 6,
  E_MI_MODULE_ID_VPE = 7,
  E_MI_MODULE_ID_SYS = 9,
  E_MI_MODULE_ID_DIVP = 12,
  E_MI_MODULE_ID_SNR = 27,
  E_MI_MODULE_ID_MAX = 32,
} MI_ModuleId_e;

typedef struct {
  MI_ModuleId_e eModId;
  MI_U32 u32DevId;
  MI_U32 u32ChnId;
  MI_U32 u32PortId;
} MI_SYS_ChnPort_t;

typedef enum {
  E_MI_SYS_BIND_TYPE_FRAME_BASE = 0x1,
  E_MI_SYS_BIND_TYPE_SW_LOW_LATENCY = 0x2,
  E_MI_SYS_BIND_TYPE_REALTIME = 0x4,
  E_MI_SYS_BIND_TYPE_HW_AUTOSYNC = 0x8,
  E_MI_SYS_BIND_TYPE_HW_RING = 0x10,
} MI_SYS_BindType_e;

typedef enum {
  E_MI_SYS_PIXEL_FRAME_YUV422_YUYV = 0,
  E_MI_SYS_PIXEL_FRAME_ARGB8888 = 1,
  E_MI_SYS_PIXEL_FRAME_ARGB1555 = 5,
  E_MI_SYS_PIXEL_FRAME_ARGB4444 = 6,
  E_MI_SYS_PIXEL_FRAME_I4 = 8,
  E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_422 = 10,
  E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420 = 11,
  E_MI_SYS_PIXEL_FRAME_RGB_BAYER_BASE = 32,
  E_MI_SYS_PIXEL_FRAME_FORMAT_MAX = 128,
} MI_SYS_PixelFormat_e;

typedef enum {
  E_MI_SYS_DATA_PRECISION_8BPP = 0,
  E_MI_SYS_DATA_PRECISION_10BPP,
  E_MI_SYS_DATA_PRECISION_12BPP,
  E_MI_SYS_DATA_PRECISION_14BPP,
  E_MI_SYS_DATA_PRECISION_16BPP,
  E_MI_SYS_DATA_PRECISION_MAX,
} MI_SYS_DataPrecision_e;

typedef enum {
  E_MI_SYS_PIXEL_BAYERID_RG = 0,
  E_MI_SYS_PIXEL_BAYERID_GR,
  E_MI_SYS_PIXEL_BAYERID_BG,
  E_MI_SYS_PIXEL_BAYERID_GB,
  E_MI_SYS_PIXEL_BAYERID_MAX,
} MI_SYS_BayerId_e;

// The Bayer pixel format of a sensor plane.
#define RGB_BAYER_PIXEL(precision, bayer_id)                         \
  ((MI_SYS_PixelFormat_e)((int)E_MI_SYS_PIXEL_FRAME_RGB_BAYER_BASE + \
                          (int)(precision) * (int)E_MI_SYS_PIXEL_BAYERID_MAX + (int)(bayer_id)))

typedef enum {
  E_MI_SYS_ROTATE_NONE = 0,
  E_MI_SYS_ROTATE_90,
  E_MI_SYS_ROTATE_180,
  E_MI_SYS_ROTATE_270,
} MI_SYS_Rotate_e;

typedef enum {
  E_MI_SYS_COMPRESS_MODE_NONE = 0,
} MI_SYS_CompressMode_e;

typedef struct {
  MI_U16 u16X;
  MI_U16 u16Y;
  MI_U16 u16Width;
  MI_U16 u16Height;
} MI_SYS_WindowRect_t;

typedef enum {
  E_MI_SYS_BUFDATA_RAW = 0,
  E_MI_SYS_BUFDATA_FRAME = 1,
} MI_SYS_BufDataType_e;

// One picture of an output port: for YUV 4:2:0 semi-planar, plane 0 is the
// luminance (stride bytes per line) and plane 1 the interleaved chroma.
typedef struct {
  MI_SYS_PixelFormat_e ePixelFormat;
  MI_U16 u16Width;
  MI_U16 u16Height;
  void* pVirAddr[3];
  MI_PHY phyAddr[3];
  MI_U32 u32Stride[3];
  MI_U32 u32BufSize;
} MI_SYS_FrameData_t;

typedef struct {
  MI_U64 u64Pts;  // microseconds
  MI_SYS_BufDataType_e eBufType;
  MI_SYS_FrameData_t stFrameData;
} MI_SYS_BufInfo_t;

typedef MI_U32 MI_SYS_BUF_HANDLE;

#ifdef __cplusplus
extern "C" {
#endif

MI_S32 MI_SYS_Init(void);
MI_S32 MI_SYS_Exit(void);

// Frames of src flow into dst. bind_param: the ring line count for a hardware-ring binding.
MI_S32 MI_SYS_BindChnPort2(const MI_SYS_ChnPort_t* src, const MI_SYS_ChnPort_t* dst, MI_U32 src_fps, MI_U32 dst_fps,
                           MI_SYS_BindType_e bind_type, MI_U32 bind_param);
MI_S32 MI_SYS_UnBindChnPort(const MI_SYS_ChnPort_t* src, const MI_SYS_ChnPort_t* dst);

// user: pictures kept for the program to take; total: all buffers of the port.
MI_S32 MI_SYS_SetChnOutputPortDepth(const MI_SYS_ChnPort_t* port, MI_U32 user_depth, MI_U32 total_depth);

// Takes the oldest kept picture of a port (MI_ERR_NOBUF when none); the
// picture stays valid until it is given back with MI_SYS_ChnOutputPortPutBuf.
MI_S32 MI_SYS_ChnOutputPortGetBuf(const MI_SYS_ChnPort_t* port, MI_SYS_BufInfo_t* info, MI_SYS_BUF_HANDLE* handle);
MI_S32 MI_SYS_ChnOutputPortPutBuf(MI_SYS_BUF_HANDLE handle);

// Media memory from a named heap, mapped into the process on request.
MI_S32 MI_SYS_MMA_Alloc(const char* heap_name, MI_U32 size, MI_PHY* phy);
MI_S32 MI_SYS_MMA_Free(MI_PHY phy);
MI_S32 MI_SYS_Mmap(MI_PHY phy, MI_U32 size, void** virt, MI_BOOL cached);
MI_S32 MI_SYS_Munmap(void* virt, MI_U32 size);
MI_S32 MI_SYS_FlushInvCache(void* virt, MI_U32 size);

#ifdef __cplusplus
}
#endif
