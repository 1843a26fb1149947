// ISP picture-quality calls of the SoC media interface.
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

MI_S32 MI_ISP_IQ_GetBrightness(MI_U32 channel, MI_ISP_IQ_BRIGHTNESS_TYPE_t* value);
MI_S32 MI_ISP_IQ_SetBrightness(MI_U32 channel, const MI_ISP_IQ_BRIGHTNESS_TYPE_t* value);
MI_S32 MI_ISP_IQ_GetContrast(MI_U32 channel, MI_ISP_IQ_CONTRAST_TYPE_t* value);
MI_S32 MI_ISP_IQ_SetContrast(MI_U32 channel, const MI_ISP_IQ_CONTRAST_TYPE_t* value);
MI_S32 MI_ISP_IQ_GetSaturation(MI_U32 channel, MI_ISP_IQ_SATURATION_TYPE_t* value);
MI_S32 MI_ISP_IQ_SetSaturation(MI_U32 channel, const MI_ISP_IQ_SATURATION_TYPE_t* value);
