// Simulated DIVP down-scaler: a started channel crops each bound picture and
// scales it to its output size.
#include "mi/mi_divp.h"

#include <mutex>

#include "SimGraph.h"
#include "SimModules.h"
#include "SimSettings.h"

namespace {
// Channel numbers 0..3 are valid. Larger ones give MI_ERR_ILLEGAL_PARAM.
constexpr MI_U32 kChannels = 4;

// A channel passes pictures on only when it is both started and has output_set.
struct Channel {
  bool created = false;
  bool started = false;
  bool output_set = false;
  MI_DIVP_ChnAttr_t attr{};
  MI_DIVP_OutputPortAttr_t output{};
};

// divp_lock guards channels only. The scalers are used only by the delivering thread.
std::mutex divp_lock;
Channel channels[kChannels];
// Used only by the thread that delivers pictures; never destroyed, as that
// thread may still run when the process ends.
SimScaler (&scalers)[kChannels] = *new SimScaler[1][kChannels];
}  // namespace

// The channel is copied under the lock and the picture is processed without it. An attribute
// change therefore applies from the next picture on.
void SimDivpInput(int channel, const SimFramePtr& frame) {
  if (channel < 0 || static_cast<MI_U32>(channel) >= kChannels) return;
  Channel now;
  {
    std::lock_guard<std::mutex> guard(divp_lock);
    now = channels[channel];
  }
  if (!now.started || !now.output_set) return;
  const MI_SYS_WindowRect_t& crop = now.attr.stCropRect;
  SimRect held{};
  // A crop with zero width or height maps nothing, and held stays all zero.
  if (crop.u16Width > 0 && crop.u16Height > 0) {
    // The crop is given in the program's nominal coordinates and mapped onto the picture as
    // actually held.
    held = SimNominalToHeld(*frame, crop.u16X, crop.u16Y, crop.u16Width, crop.u16Height);
    if (held.width == 0) return;  // the crop lies outside the picture
  }
  int width = static_cast<int>(now.output.u32Width), height = static_cast<int>(now.output.u32Height);
  // The held output size follows the camera scale. Example: 640×360 at scale 2 gives 320×180. The
  // nominal size is set afterwards, so later modules see what the program asked for.
  SimFramePtr out = scalers[channel].Scale(*frame, held, SimScaled(width), SimScaled(height));
  out->nominal_width = width;
  out->nominal_height = height;
  SimDeliver(SimPort{E_MI_MODULE_ID_DIVP, 0, channel, 0}, out);
}

// Channels are reset under the lock. Kept pictures are dropped after it is released.
void SimDivpPowerOn() {
  {
    std::lock_guard<std::mutex> guard(divp_lock);
    for (Channel& channel : channels) channel = Channel{};
  }
  for (MI_U32 chn = 0; chn < kChannels; ++chn) SimDropKept(SimPort{E_MI_MODULE_ID_DIVP, 0, static_cast<int>(chn), 0});
}

// A channel can be created only once the media system is ready. Creating one twice gives
// MI_ERR_EXIST.
MI_S32 MI_DIVP_CreateChn(MI_DIVP_CHN chn, const MI_DIVP_ChnAttr_t* attr) {
  if (chn >= kChannels) return MI_ERR_ILLEGAL_PARAM;
  if (attr == nullptr) return MI_ERR_NULL_PTR;
  if (!SimSysReady()) return MI_ERR_NOT_READY;
  std::lock_guard<std::mutex> guard(divp_lock);
  if (channels[chn].created) return MI_ERR_EXIST;
  channels[chn] = Channel{};
  channels[chn].created = true;
  channels[chn].attr = *attr;
  return MI_SUCCESS;
}

// Destroying a channel resets it to defaults and drops its kept pictures outside the lock.
MI_S32 MI_DIVP_DestroyChn(MI_DIVP_CHN chn) {
  if (chn >= kChannels) return MI_ERR_ILLEGAL_PARAM;
  {
    std::lock_guard<std::mutex> guard(divp_lock);
    if (!channels[chn].created) return MI_ERR_UNEXIST;
    channels[chn] = Channel{};
  }
  SimDropKept(SimPort{E_MI_MODULE_ID_DIVP, 0, static_cast<int>(chn), 0});
  return MI_SUCCESS;
}

MI_S32 MI_DIVP_GetChnAttr(MI_DIVP_CHN chn, MI_DIVP_ChnAttr_t* attr) {
  if (chn >= kChannels) return MI_ERR_ILLEGAL_PARAM;
  if (attr == nullptr) return MI_ERR_NULL_PTR;
  std::lock_guard<std::mutex> guard(divp_lock);
  if (!channels[chn].created) return MI_ERR_UNEXIST;
  *attr = channels[chn].attr;
  return MI_SUCCESS;
}

MI_S32 MI_DIVP_SetChnAttr(MI_DIVP_CHN chn, const MI_DIVP_ChnAttr_t* attr) {
  if (chn >= kChannels) return MI_ERR_ILLEGAL_PARAM;
  if (attr == nullptr) return MI_ERR_NULL_PTR;
  std::lock_guard<std::mutex> guard(divp_lock);
  if (!channels[chn].created) return MI_ERR_UNEXIST;
  channels[chn].attr = *attr;
  return MI_SUCCESS;
}

MI_S32 MI_DIVP_SetOutputPortAttr(MI_DIVP_CHN chn, const MI_DIVP_OutputPortAttr_t* attr) {
  if (chn >= kChannels) return MI_ERR_ILLEGAL_PARAM;
  if (attr == nullptr) return MI_ERR_NULL_PTR;
  // Each output side must be within 2..4096.
  if (attr->u32Width < 2 || attr->u32Height < 2 || attr->u32Width > 4096 || attr->u32Height > 4096)
    return MI_ERR_ILLEGAL_PARAM;
  std::lock_guard<std::mutex> guard(divp_lock);
  if (!channels[chn].created) return MI_ERR_UNEXIST;
  channels[chn].output = *attr;
  channels[chn].output_set = true;
  return MI_SUCCESS;
}

// Starting does not require an output size. Pictures are discarded until one is set.
MI_S32 MI_DIVP_StartChn(MI_DIVP_CHN chn) {
  if (chn >= kChannels) return MI_ERR_ILLEGAL_PARAM;
  std::lock_guard<std::mutex> guard(divp_lock);
  if (!channels[chn].created) return MI_ERR_UNEXIST;
  channels[chn].started = true;
  return MI_SUCCESS;
}

// Stopping keeps the attributes and output size, so a restart continues with them.
MI_S32 MI_DIVP_StopChn(MI_DIVP_CHN chn) {
  if (chn >= kChannels) return MI_ERR_ILLEGAL_PARAM;
  std::lock_guard<std::mutex> guard(divp_lock);
  if (!channels[chn].created) return MI_ERR_UNEXIST;
  channels[chn].started = false;
  return MI_SUCCESS;
}
