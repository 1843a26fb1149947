// ISP part of the SoC media interface: picture-quality levels, tuning
// profiles, and the exposure and white-balance measurements.
#pragma once

#include "mi_common.h"

typedef struct {
  MI_U32 u32Lev;
} MI_ISP_IQ_BRIGHTNESS_TYPE_t;

typedef struct {
  MI_U32 u32Lev;
} MI_ISP_IQ_CONTRAST_TYPE_t;

typedef struct {
  MI_U32 u32Lev;
} MI_ISP_IQ_SATURATION_TYPE_t;

// bFlag becomes 1 once the ISP has its parameters (after the first picture).
typedef struct {
  MI_BOOL bFlag;
} MI_ISP_IQ_PARAM_INIT_INFO_TYPE_t;

typedef struct {
  MI_U16 u16IQIndex;
} MI_ISP_IQ_INDEX_TYPE_t;

// One exposure setting, with the shutter time in microseconds.
typedef struct {
  MI_U32 u32FNx10;
  MI_U32 u32SensorGain;
  MI_U32 u32ISPGain;
  MI_U32 u32US;  // shutter time, microseconds
} MI_ISP_AE_EXPO_VALUE_TYPE_t;

// The long and short settings are separate copies of the same four-field layout.
typedef struct {
  MI_BOOL bIsStable;
  MI_BOOL bIsReachBoundary;
  MI_ISP_AE_EXPO_VALUE_TYPE_t stExpoValueLong;
  MI_ISP_AE_EXPO_VALUE_TYPE_t stExpoValueShort;
  MI_U32 u32LVx10;
  MI_S32 s32BV;  // scene brightness; lower is darker
  MI_U32 u32SceneTarget;
} MI_ISP_AE_EXPO_INFO_TYPE_t;

// Sets the fixed room of stExpoTbl, which always has 16 slots.
#define MI_ISP_AE_EXPO_TABLE_MAX 16

typedef struct {
  MI_U32 u32LumY;
  MI_ISP_AE_EXPO_VALUE_TYPE_t stExpoValue;
} MI_ISP_AE_EXPO_TABLE_ENTRY_t;

typedef struct {
  MI_U32 u32TotalNum;
  MI_ISP_AE_EXPO_TABLE_ENTRY_t stExpoTbl[MI_ISP_AE_EXPO_TABLE_MAX];
} MI_ISP_AE_EXPO_TABLE_TYPE_t;

#define MI_ISP_AWB_STAT_BLK_X 128
#define MI_ISP_AWB_STAT_BLK_Y 90
#define MI_ISP_AWB_STAT_ZONES (MI_ISP_AWB_STAT_BLK_X * MI_ISP_AWB_STAT_BLK_Y)  // 11520

// Four 8-bit averages per zone, so each is 0 to 255.
typedef struct {
  MI_U8 uAvgR;
  MI_U8 uAvgG;
  MI_U8 uAvgB;
  MI_U8 uAvgY;
} MI_ISP_AWB_AVG_t;

typedef struct {
  MI_U16 nBlkX;
  MI_U16 nBlkY;
  // 11520 zones of 4 bytes each make this array 46080 bytes, so a whole statistics struct is over
  // 45 KB.
  MI_ISP_AWB_AVG_t nAvg[MI_ISP_AWB_STAT_ZONES];
} MI_ISP_AWB_HW_STATISTICS_t;

#ifdef __cplusplus
extern "C" {
#endif

// Each level getter and setter takes a channel and one single-field struct.
MI_S32 MI_ISP_IQ_GetBrightness(MI_U32 channel, MI_ISP_IQ_BRIGHTNESS_TYPE_t* value);
MI_S32 MI_ISP_IQ_SetBrightness(MI_U32 channel, const MI_ISP_IQ_BRIGHTNESS_TYPE_t* value);
MI_S32 MI_ISP_IQ_GetContrast(MI_U32 channel, MI_ISP_IQ_CONTRAST_TYPE_t* value);
MI_S32 MI_ISP_IQ_SetContrast(MI_U32 channel, const MI_ISP_IQ_CONTRAST_TYPE_t* value);
MI_S32 MI_ISP_IQ_GetSaturation(MI_U32 channel, MI_ISP_IQ_SATURATION_TYPE_t* value);
MI_S32 MI_ISP_IQ_SetSaturation(MI_U32 channel, const MI_ISP_IQ_SATURATION_TYPE_t* value);

MI_S32 MI_ISP_IQ_GetParaInitStatus(MI_U32 channel, MI_ISP_IQ_PARAM_INIT_INFO_TYPE_t* status);
MI_S32 MI_ISP_IQ_GetIQind(MI_U32 channel, MI_ISP_IQ_INDEX_TYPE_t* index);
// Loads a tuning profile file (a device path).
MI_S32 MI_ISP_API_CmdLoadBinFile(MI_U32 channel, const char* path, MI_U32 key);

MI_S32 MI_ISP_AE_QueryExposureInfo(MI_U32 channel, MI_ISP_AE_EXPO_INFO_TYPE_t* info);
MI_S32 MI_ISP_AE_GetPlainLongExpoTable(MI_U32 channel, MI_ISP_AE_EXPO_TABLE_TYPE_t* table);
MI_S32 MI_ISP_AE_SetPlainLongExpoTable(MI_U32 channel, const MI_ISP_AE_EXPO_TABLE_TYPE_t* table);
// Fills the whole statistics struct of more than 45 KB in one call.
MI_S32 MI_ISP_AWB_GetHWStats(MI_U32 channel, MI_ISP_AWB_HW_STATISTICS_t* stats);

#ifdef __cplusplus
}
#endif
