// ISP tuning server of the SoC media interface.
#pragma once

#include "mi_common.h"

#ifdef __cplusplus
extern "C" {
#endif

MI_S32 MI_IQSERVER_Open(MI_U16 width, MI_U16 height, MI_S32 vpe_channel);
MI_S32 MI_IQSERVER_Close(void);

#ifdef __cplusplus
}
#endif
