// Simulated ISP: picture-quality values kept per channel; every change is
// journalled in "sim/isp.log".
#include "mi/mi_isp.h"

#include <mutex>
#include <string>

#include "../Journal.h"

namespace {
constexpr MI_U32 kChannels = 4;
std::mutex isp_lock;
MI_U32 brightness[kChannels] = {50, 50, 50, 50};
MI_U32 contrast[kChannels] = {50, 50, 50, 50};
MI_U32 saturation[kChannels] = {50, 50, 50, 50};

MI_S32 Get(MI_U32* table, MI_U32 channel, MI_U32* out) {
  if (channel >= kChannels || out == nullptr) return MI_ERR_ILLEGAL_PARAM;
  std::lock_guard<std::mutex> guard(isp_lock);
  *out = table[channel];
  return MI_SUCCESS;
}

MI_S32 Set(MI_U32* table, const char* name, MI_U32 channel, MI_U32 value) {
  if (channel >= kChannels) return MI_ERR_ILLEGAL_PARAM;
  {
    std::lock_guard<std::mutex> guard(isp_lock);
    table[channel] = value;
  }
  HostJournal("isp.log", std::string(name) + " " + std::to_string(channel) + " " + std::to_string(value));
  return MI_SUCCESS;
}
}  // namespace

MI_S32 MI_ISP_IQ_GetBrightness(MI_U32 channel, MI_ISP_IQ_BRIGHTNESS_TYPE_t* value) {
  return value ? Get(brightness, channel, &value->u32Lev) : MI_ERR_ILLEGAL_PARAM;
}
MI_S32 MI_ISP_IQ_SetBrightness(MI_U32 channel, const MI_ISP_IQ_BRIGHTNESS_TYPE_t* value) {
  return value ? Set(brightness, "brightness", channel, value->u32Lev) : MI_ERR_ILLEGAL_PARAM;
}
MI_S32 MI_ISP_IQ_GetContrast(MI_U32 channel, MI_ISP_IQ_CONTRAST_TYPE_t* value) {
  return value ? Get(contrast, channel, &value->u32Lev) : MI_ERR_ILLEGAL_PARAM;
}
MI_S32 MI_ISP_IQ_SetContrast(MI_U32 channel, const MI_ISP_IQ_CONTRAST_TYPE_t* value) {
  return value ? Set(contrast, "contrast", channel, value->u32Lev) : MI_ERR_ILLEGAL_PARAM;
}
MI_S32 MI_ISP_IQ_GetSaturation(MI_U32 channel, MI_ISP_IQ_SATURATION_TYPE_t* value) {
  return value ? Get(saturation, channel, &value->u32Lev) : MI_ERR_ILLEGAL_PARAM;
}
MI_S32 MI_ISP_IQ_SetSaturation(MI_U32 channel, const MI_ISP_IQ_SATURATION_TYPE_t* value) {
  return value ? Set(saturation, "saturation", channel, value->u32Lev) : MI_ERR_ILLEGAL_PARAM;
}
