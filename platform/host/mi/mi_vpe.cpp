// Simulated VPE scaler: each picture of a started channel is cropped and
// scaled for every enabled port, the port's regions are blended in, and the
// result goes on to whatever the port is bound to.
#include "mi/mi_vpe.h"

#include <mutex>

#include "SimGraph.h"
#include "SimModules.h"
#include "SimSettings.h"

namespace {
// Every public call below rejects a channel index of 4 or more before it touches the tables.
constexpr MI_U32 kChannels = 4;

// One output port's settings; SimVpeInput copies all ports under the lock and works from the
// copies, so changes made while a picture is being scaled apply from the next picture.
struct Port {
  // Only SetPortMode sets this, after checking the size, so an enabled port always has an output
  // size from 1 to 4096 in each direction.
  bool mode_set = false;
  bool enabled = false;
  MI_VPE_PortMode_t mode{};
  // A zero width or height means no crop: SimVpeInput then passes an empty SimRect. Coordinates
  // are nominal and are converted by SimNominalToHeld.
  MI_SYS_WindowRect_t crop{};
};

// Ports can be configured only once created is set, and pictures are processed only while started
// is set.
struct Channel {
  bool created = false;
  bool started = false;
  MI_VPE_ChannelAttr_t attr{};
  // DestroyChannel keeps this across its reset, so only SimVpePowerOn clears it.
  MI_VPE_ChannelPara_t para{};
  // SetChannelRotation accepts nothing else, so this always stays E_MI_SYS_ROTATE_NONE.
  MI_SYS_Rotate_e rotation = E_MI_SYS_ROTATE_NONE;
  Port ports[MI_VPE_MAX_PORT];
};

// Guards channels only; it is released before any scaling, blending, delivery or dropping.
std::mutex vpe_lock;
Channel channels[kChannels];
// Used only by the thread that delivers pictures; never destroyed, as that
// thread may still run when the process ends.
SimScaler (&scalers)[kChannels][MI_VPE_MAX_PORT] = *new SimScaler[1][kChannels][MI_VPE_MAX_PORT];

bool ValidPort(MI_U32 chn, MI_U32 port) { return chn < kChannels && port < MI_VPE_MAX_PORT; }
}  // namespace

// Silently ignores a channel that is out of range or not started. Each enabled port gets its own
// scale, blend and delivery, and ports are handled in index order.
void SimVpeInput(int channel, const SimFramePtr& frame) {
  if (channel < 0 || static_cast<MI_U32>(channel) >= kChannels) return;
  Port ports[MI_VPE_MAX_PORT];
  {
    std::lock_guard<std::mutex> guard(vpe_lock);
    if (!channels[channel].started) return;
    for (int p = 0; p < MI_VPE_MAX_PORT; ++p) ports[p] = channels[channel].ports[p];
  }
  // Raised on every processed picture; StopChannel lowers it again.
  SimIspSetParamsReady(true);
  for (int p = 0; p < MI_VPE_MAX_PORT; ++p) {
    if (!ports[p].enabled) continue;
    SimRect crop{};
    if (ports[p].crop.u16Width > 0 && ports[p].crop.u16Height > 0)
      crop = SimNominalToHeld(*frame, ports[p].crop.u16X, ports[p].crop.u16Y, ports[p].crop.u16Width,
                              ports[p].crop.u16Height);
    // The scaler works at SimScaled sizes. The nominal fields then restore the requested mode, so
    // a 1920 by 1080 port reports 1920 by 1080 whatever the held size is.
    SimFramePtr out =
        scalers[channel][p].Scale(*frame, crop, SimScaled(ports[p].mode.u16Width), SimScaled(ports[p].mode.u16Height));
    out->nominal_width = ports[p].mode.u16Width;
    out->nominal_height = ports[p].mode.u16Height;
    // Regions are blended after scaling, so region positions refer to the port's output picture.
    SimRgnBlend(E_MI_MODULE_ID_VPE, 0, channel, p, out.get());
    SimDeliver(SimPort{E_MI_MODULE_ID_VPE, 0, channel, p}, out);
  }
}

// Resets every channel, parameters included, then drops kept pictures on all 4 by MI_VPE_MAX_PORT
// ports outside the lock.
void SimVpePowerOn() {
  {
    std::lock_guard<std::mutex> guard(vpe_lock);
    for (Channel& channel : channels) channel = Channel{};
  }
  for (MI_U32 chn = 0; chn < kChannels; ++chn) {
    for (int port = 0; port < MI_VPE_MAX_PORT; ++port)
      SimDropKept(SimPort{E_MI_MODULE_ID_VPE, 0, static_cast<int>(chn), port});
  }
}

MI_S32 MI_VPE_SetChannelParam(MI_U32 chn, const MI_VPE_ChannelPara_t* para) {
  if (chn >= kChannels) return MI_ERR_ILLEGAL_PARAM;
  if (para == nullptr) return MI_ERR_NULL_PTR;
  std::lock_guard<std::mutex> guard(vpe_lock);
  channels[chn].para = *para;
  return MI_SUCCESS;
}

MI_S32 MI_VPE_SetChannelRotation(MI_U32 chn, MI_SYS_Rotate_e rotation) {
  // Any real rotation is refused even on a valid channel, and the channel need not be created.
  if (chn >= kChannels || rotation != E_MI_SYS_ROTATE_NONE) return MI_ERR_ILLEGAL_PARAM;
  std::lock_guard<std::mutex> guard(vpe_lock);
  channels[chn].rotation = rotation;
  return MI_SUCCESS;
}

MI_S32 MI_VPE_CreateChannel(MI_U32 chn, const MI_VPE_ChannelAttr_t* attr) {
  if (chn >= kChannels) return MI_ERR_ILLEGAL_PARAM;
  if (attr == nullptr) return MI_ERR_NULL_PTR;
  if (attr->u16MaxW == 0 || attr->u16MaxH == 0) return MI_ERR_ILLEGAL_PARAM;
  // Checks run in this order: range, null, zero size, system readiness, and only then duplicate
  // creation under the lock.
  if (!SimSysReady()) return MI_ERR_NOT_READY;
  std::lock_guard<std::mutex> guard(vpe_lock);
  if (channels[chn].created) return MI_ERR_EXIST;
  channels[chn].created = true;
  channels[chn].attr = *attr;
  return MI_SUCCESS;
}

MI_S32 MI_VPE_DestroyChannel(MI_U32 chn) {
  if (chn >= kChannels) return MI_ERR_ILLEGAL_PARAM;
  std::lock_guard<std::mutex> guard(vpe_lock);
  if (!channels[chn].created) return MI_ERR_UNEXIST;
  if (channels[chn].started) return MI_ERR_BUSY;
  // Saves the parameters, because the Channel{} reset below would otherwise clear them.
  MI_VPE_ChannelPara_t para = channels[chn].para;
  channels[chn] = Channel{};
  channels[chn].para = para;
  return MI_SUCCESS;
}

MI_S32 MI_VPE_StartChannel(MI_U32 chn) {
  if (chn >= kChannels) return MI_ERR_ILLEGAL_PARAM;
  std::lock_guard<std::mutex> guard(vpe_lock);
  if (!channels[chn].created) return MI_ERR_UNEXIST;
  // Starting again succeeds, and no enabled port is required.
  channels[chn].started = true;
  return MI_SUCCESS;
}

MI_S32 MI_VPE_StopChannel(MI_U32 chn) {
  if (chn >= kChannels) return MI_ERR_ILLEGAL_PARAM;
  {
    std::lock_guard<std::mutex> guard(vpe_lock);
    if (!channels[chn].created) return MI_ERR_UNEXIST;
    channels[chn].started = false;
  }
  // Cleared even when the channel was already stopped.
  SimIspSetParamsReady(false);
  return MI_SUCCESS;
}

MI_S32 MI_VPE_SetPortMode(MI_U32 chn, MI_U32 port, const MI_VPE_PortMode_t* mode) {
  if (!ValidPort(chn, port)) return MI_ERR_ILLEGAL_PARAM;
  if (mode == nullptr) return MI_ERR_NULL_PTR;
  if (mode->u16Width == 0 || mode->u16Height == 0 || mode->u16Width > 4096 || mode->u16Height > 4096)
    return MI_ERR_ILLEGAL_PARAM;
  std::lock_guard<std::mutex> guard(vpe_lock);
  if (!channels[chn].created) return MI_ERR_UNEXIST;
  channels[chn].ports[port].mode = *mode;
  channels[chn].ports[port].mode_set = true;
  return MI_SUCCESS;
}

MI_S32 MI_VPE_SetPortCrop(MI_U32 chn, MI_U32 port, const MI_SYS_WindowRect_t* rect) {
  if (!ValidPort(chn, port)) return MI_ERR_ILLEGAL_PARAM;
  if (rect == nullptr) return MI_ERR_NULL_PTR;
  std::lock_guard<std::mutex> guard(vpe_lock);
  if (!channels[chn].created) return MI_ERR_UNEXIST;
  // Stored without checking it against the picture size.
  channels[chn].ports[port].crop = *rect;
  return MI_SUCCESS;
}

MI_S32 MI_VPE_EnablePort(MI_U32 chn, MI_U32 port) {
  if (!ValidPort(chn, port)) return MI_ERR_ILLEGAL_PARAM;
  std::lock_guard<std::mutex> guard(vpe_lock);
  if (!channels[chn].created) return MI_ERR_UNEXIST;
  // Calling SetPortMode first is required; enabling an already enabled port succeeds.
  if (!channels[chn].ports[port].mode_set) return MI_ERR_NOT_READY;
  channels[chn].ports[port].enabled = true;
  return MI_SUCCESS;
}

MI_S32 MI_VPE_DisablePort(MI_U32 chn, MI_U32 port) {
  if (!ValidPort(chn, port)) return MI_ERR_ILLEGAL_PARAM;
  {
    std::lock_guard<std::mutex> guard(vpe_lock);
    if (!channels[chn].created) return MI_ERR_UNEXIST;
    // Unlike EnablePort, a repeat call fails here with MI_ERR_NOT_READY.
    if (!channels[chn].ports[port].enabled) return MI_ERR_NOT_READY;
    channels[chn].ports[port].enabled = false;
  }
  // Runs after the lock is released and drops pictures already kept for this port.
  SimDropKept(SimPort{E_MI_MODULE_ID_VPE, 0, static_cast<int>(chn), static_cast<int>(port)});
  return MI_SUCCESS;
}
