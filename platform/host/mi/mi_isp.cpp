// Simulated ISP: picture-quality values kept per channel; every change and
// every tuning-profile load is journalled in "sim/isp.log". Exposure and
// white-balance measurements come from the light in "sim/light.ini".
#include "mi/mi_isp.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "../Journal.h"
#include "SimModules.h"
#include "SimSettings.h"
#include "platform/Paths.h"

namespace {
// Channels 0 to 3 are accepted; every entry point below rejects a channel of 4 or more with
// MI_ERR_ILLEGAL_PARAM.
constexpr MI_U32 kChannels = 4;
// Guards the three level tables and the long exposure table; params_ready is atomic and is read
// and written without it.
std::mutex isp_lock;
// Every channel starts at level 50, and SimIspPowerOn restores 50 for brightness, contrast and
// saturation alike.
MI_U32 brightness[kChannels] = {50, 50, 50, 50};
MI_U32 contrast[kChannels] = {50, 50, 50, 50};
MI_U32 saturation[kChannels] = {50, 50, 50, 50};
// Cleared at power-on, so GetParaInitStatus reports 0 until SimIspSetParamsReady(true) is called.
std::atomic<bool> params_ready{false};
// A single table shared by all channels: setting it through any channel changes what every channel
// reads back.
MI_ISP_AE_EXPO_TABLE_TYPE_t long_expo_table = {
    3, {{0, {18, 1024, 1024, 40000}}, {0, {18, 8192, 1024, 40000}}, {0, {18, 65536, 2048, 66666}}}};

// Copied from the starting table when the file is initialised, before any Set call, so
// SimIspPowerOn can restore it after it was replaced.
const MI_ISP_AE_EXPO_TABLE_TYPE_t kPowerOnExpoTable = long_expo_table;

// The checks run before the lock, and the value is read under it, so a concurrent Set is seen
// either wholly or not at all.
MI_S32 Get(MI_U32* table, MI_U32 channel, MI_U32* out) {
  if (channel >= kChannels || out == nullptr) return MI_ERR_ILLEGAL_PARAM;
  std::lock_guard<std::mutex> guard(isp_lock);
  *out = table[channel];
  return MI_SUCCESS;
}

// The journal line is written after the lock is released, so slow logging does not hold up
// readers. It has the form "contrast 2 70" (name, channel, value).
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

// A null value returns MI_ERR_ILLEGAL_PARAM from these six wrappers, not MI_ERR_NULL_PTR.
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

void SimIspSetParamsReady(bool ready) { params_ready = ready; }
bool SimIspParamsReady() { return params_ready; }

// The channel is checked before the pointer, so a bad channel with a null status returns
// MI_ERR_ILLEGAL_PARAM.
MI_S32 MI_ISP_IQ_GetParaInitStatus(MI_U32 channel, MI_ISP_IQ_PARAM_INIT_INFO_TYPE_t* status) {
  if (channel >= kChannels) return MI_ERR_ILLEGAL_PARAM;
  if (status == nullptr) return MI_ERR_NULL_PTR;
  status->bFlag = params_ready ? 1 : 0;
  return MI_SUCCESS;
}

MI_S32 MI_ISP_IQ_GetIQind(MI_U32 channel, MI_ISP_IQ_INDEX_TYPE_t* index) {
  if (channel >= kChannels) return MI_ERR_ILLEGAL_PARAM;
  if (index == nullptr) return MI_ERR_NULL_PTR;
  // Darker scenes use higher-gain tuning entries.
  index->u16IQIndex = static_cast<MI_U16>(std::clamp((20000 - SimReadLightSettings().bv) / 10000, 0, 15));
  return MI_SUCCESS;
}

// The key is ignored, and the file's contents are never read. Only the existence of a regular file
// at the path resolved by Plat_Path is checked, and the outcome is journalled either way.
MI_S32 MI_ISP_API_CmdLoadBinFile(MI_U32 channel, const char* path, MI_U32 key) {
  (void)key;
  if (channel >= kChannels) return MI_ERR_ILLEGAL_PARAM;
  if (path == nullptr) return MI_ERR_NULL_PTR;
  struct stat info;
  // A directory or any stat failure counts as missing and returns MI_ERR_UNEXIST.
  bool present = stat(Plat_Path(path).c_str(), &info) == 0 && S_ISREG(info.st_mode);
  HostJournal("isp.log", std::string("load ") + path + (present ? " ok" : " missing"));
  return present ? MI_SUCCESS : MI_ERR_UNEXIST;
}

MI_S32 MI_ISP_AE_QueryExposureInfo(MI_U32 channel, MI_ISP_AE_EXPO_INFO_TYPE_t* info) {
  if (channel >= kChannels) return MI_ERR_ILLEGAL_PARAM;
  if (info == nullptr) return MI_ERR_NULL_PTR;
  SimLightSettings light = SimReadLightSettings();
  // Zeroed first, so every field not set below reads 0.
  memset(info, 0, sizeof(*info));
  info->bIsStable = 1;
  info->s32BV = light.bv;
  // For example, bv 20000 gives 20000/100 + 1000 = 1200, and bv -150000 gives -500, which is
  // raised to 0.
  info->u32LVx10 = static_cast<MI_U32>(std::max(0, light.bv / 100 + 1000));
  info->stExpoValueLong.u32FNx10 = 18;
  info->stExpoValueLong.u32SensorGain = 1024;
  info->stExpoValueLong.u32ISPGain = 1024;
  // A negative shutter in the light settings is reported as 0.
  info->stExpoValueLong.u32US = static_cast<MI_U32>(std::max(0, light.shutter_us));
  // The short exposure is reported identical to the long one.
  info->stExpoValueShort = info->stExpoValueLong;
  return MI_SUCCESS;
}

MI_S32 MI_ISP_AE_GetPlainLongExpoTable(MI_U32 channel, MI_ISP_AE_EXPO_TABLE_TYPE_t* table) {
  if (channel >= kChannels) return MI_ERR_ILLEGAL_PARAM;
  if (table == nullptr) return MI_ERR_NULL_PTR;
  std::lock_guard<std::mutex> guard(isp_lock);
  *table = long_expo_table;
  return MI_SUCCESS;
}

MI_S32 MI_ISP_AE_SetPlainLongExpoTable(MI_U32 channel, const MI_ISP_AE_EXPO_TABLE_TYPE_t* table) {
  if (channel >= kChannels) return MI_ERR_ILLEGAL_PARAM;
  if (table == nullptr) return MI_ERR_NULL_PTR;
  // An over-long count is rejected before the lock is taken; an accepted table is copied whole.
  if (table->u32TotalNum > MI_ISP_AE_EXPO_TABLE_MAX) return MI_ERR_ILLEGAL_PARAM;
  {
    std::lock_guard<std::mutex> guard(isp_lock);
    long_expo_table = *table;
  }
  HostJournal("isp.log", "long exposure table " + std::to_string(table->u32TotalNum) + " entries");
  return MI_SUCCESS;
}

MI_S32 MI_ISP_AWB_GetHWStats(MI_U32 channel, MI_ISP_AWB_HW_STATISTICS_t* stats) {
  if (channel >= kChannels) return MI_ERR_ILLEGAL_PARAM;
  if (stats == nullptr) return MI_ERR_NULL_PTR;
  SimLightSettings light = SimReadLightSettings();
  // Clamps each light component into a byte, so 300 becomes 255 and -5 becomes 0.
  auto byte = [](int value) { return static_cast<MI_U8>(std::clamp(value, 0, 255)); };
  // The fourth value is a luma weighting whose weights sum to 256. For example, r=200, g=100, b=50
  // gives (15400+15000+1450)>>8 = 124, and equal r, g, b give that same value back.
  MI_ISP_AWB_AVG_t zone{byte(light.r), byte(light.g), byte(light.b),
                        byte((77 * light.r + 150 * light.g + 29 * light.b) >> 8)};
  stats->nBlkX = MI_ISP_AWB_STAT_BLK_X;
  stats->nBlkY = MI_ISP_AWB_STAT_BLK_Y;
  // Every block receives the same average, so the statistics describe a perfectly uniform scene.
  for (MI_ISP_AWB_AVG_t& entry : stats->nAvg) entry = zone;
  return MI_SUCCESS;
}

// Resets the levels and the exposure table under isp_lock and clears params_ready. It does not
// journal anything.
void SimIspPowerOn() {
  std::lock_guard<std::mutex> guard(isp_lock);
  for (MI_U32 channel = 0; channel < kChannels; ++channel) {
    brightness[channel] = contrast[channel] = saturation[channel] = 50;
  }
  long_expo_table = kPowerOnExpoTable;
  params_ready = false;
}
