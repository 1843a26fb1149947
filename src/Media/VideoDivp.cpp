// The auxiliary down-scaled picture of the 640 x 360 scaler port.
#include <cstring>

#include "Common/DebugLog.h"
#include "Video.h"
#include "mi/mi_divp.h"
#include "mi/mi_sys.h"

namespace {
// The input limits and the crop equal the 640 x 360 VPE port, so the whole picture is scaled and
// none of it is cut.
constexpr MI_U16 kInputWidth = 640;
constexpr MI_U16 kInputHeight = 360;
// Scaled to 480 x 288 in YUV 4:2:0 semi-planar format.
constexpr MI_U32 kOutputWidth = 480;
constexpr MI_U32 kOutputHeight = 288;
constexpr MI_U32 kFrameRate = 25;
}  // namespace

// Steps run in the order create, output format, queue depth, bind, start. A failing step is
// logged, and the next one still runs.
void DIVPChnCreate(int chn, int port) {
  MI_DIVP_ChnAttr_t attr;
  memset(&attr, 0, sizeof(attr));
  attr.u32MaxWidth = kInputWidth;
  attr.u32MaxHeight = kInputHeight;
  attr.stCropRect = MI_SYS_WindowRect_t{0, 0, kInputWidth, kInputHeight};
  MI_S32 result = MI_DIVP_CreateChn(static_cast<MI_DIVP_CHN>(chn), &attr);
  if (result != MI_SUCCESS) LOG_ERROR("MI_DIVP_CreateChn Fail %#x", static_cast<unsigned>(result));

  MI_DIVP_OutputPortAttr_t output;
  memset(&output, 0, sizeof(output));
  output.ePixelFormat = E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420;
  output.u32Width = kOutputWidth;
  output.u32Height = kOutputHeight;
  result = MI_DIVP_SetOutputPortAttr(static_cast<MI_DIVP_CHN>(chn), &output);
  if (result != MI_SUCCESS) LOG_ERROR("MI_DIVP_SetOutputPortAttr Fail %#x", static_cast<unsigned>(result));

  // The DIVP side is device 0, channel chn, port 0. The VPE side is channel 0, port `port`.
  MI_SYS_ChnPort_t divp = {E_MI_MODULE_ID_DIVP, 0, static_cast<MI_U32>(chn), 0};
  result = MI_SYS_SetChnOutputPortDepth(&divp, 2, 5);
  if (result != MI_SUCCESS) LOG_ERROR("MI_SYS_SetChnOutputPortDepth Fail %#x", static_cast<unsigned>(result));
  MI_SYS_ChnPort_t vpe = {E_MI_MODULE_ID_VPE, 0, 0, static_cast<MI_U32>(port)};
  // A frame-based bind at 25 to 25 frames per second.
  result = MI_SYS_BindChnPort2(&vpe, &divp, kFrameRate, kFrameRate, E_MI_SYS_BIND_TYPE_FRAME_BASE, 0);
  if (result != MI_SUCCESS) LOG_ERROR("MI_SYS_BindChnPort2 Fail %#x", static_cast<unsigned>(result));
  result = MI_DIVP_StartChn(static_cast<MI_DIVP_CHN>(chn));
  if (result != MI_SUCCESS) LOG_ERROR("MI_DIVP_StartChn Fail %#x", static_cast<unsigned>(result));
}

// Reverse of DIVPChnCreate: stop, unbind, destroy. chn and port must match the create call,
// because the unbind rebuilds the same two ports from them.
void DIVPChnDestroy(int chn, int port) {
  MI_S32 result = MI_DIVP_StopChn(static_cast<MI_DIVP_CHN>(chn));
  if (result != MI_SUCCESS) LOG_ERROR("MI_DIVP_StopChn Fail %#x", static_cast<unsigned>(result));
  MI_SYS_ChnPort_t vpe = {E_MI_MODULE_ID_VPE, 0, 0, static_cast<MI_U32>(port)};
  MI_SYS_ChnPort_t divp = {E_MI_MODULE_ID_DIVP, 0, static_cast<MI_U32>(chn), 0};
  result = MI_SYS_UnBindChnPort(&vpe, &divp);
  if (result != MI_SUCCESS) LOG_ERROR("MI_SYS_UnBindChnPort Fail %#x", static_cast<unsigned>(result));
  result = MI_DIVP_DestroyChn(static_cast<MI_DIVP_CHN>(chn));
  if (result != MI_SUCCESS) LOG_ERROR("MI_DIVP_DestroyChn Fail %#x", static_cast<unsigned>(result));
}
