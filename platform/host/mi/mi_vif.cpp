// Simulated VIF: device 0 with channel 0, port 0. The sensor's pictures pass
// while device and port are enabled, cut to the capture rectangle.
#include "mi/mi_vif.h"

#include <mutex>

#include "../Journal.h"
#include "SimGraph.h"
#include "SimModules.h"

namespace {
// Guards all of the flags and port_attr below.
std::mutex vif_lock;
// Required order: SetDevAttr, EnableDev, SetChnPortAttr, then EnableChnPort. Each step refuses
// with MI_ERR_NOT_READY until the one before it is done.
bool device_attr_set = false, device_enabled = false;
bool port_attr_set = false, port_enabled = false;
MI_VIF_ChnPortAttr_t port_attr;
}  // namespace

// The attributes are copied under the lock, so a concurrent SetChnPortAttr cannot tear them.
// Pictures pass only while both the device and the port are enabled.
bool SimVifStreaming(MI_VIF_ChnPortAttr_t* attr) {
  std::lock_guard<std::mutex> guard(vif_lock);
  if (!device_enabled || !port_enabled) return false;
  *attr = port_attr;
  return true;
}

void SimVifPowerOn() {
  {
    std::lock_guard<std::mutex> guard(vif_lock);
    device_attr_set = device_enabled = false;
    port_attr_set = port_enabled = false;
    port_attr = MI_VIF_ChnPortAttr_t{};
  }
  // Called after vif_lock is released, so the VIF lock and the graph lock are never held together.
  // Pictures kept on VIF output 0/0/0 are dropped.
  SimDropKept(SimPort{E_MI_MODULE_ID_VIF, 0, 0, 0});
}

MI_S32 MI_VIF_SetDevAttr(MI_U32 dev, const MI_VIF_DevAttr_t* attr) {
  if (dev != 0) return MI_ERR_ILLEGAL_PARAM;
  if (attr == nullptr) return MI_ERR_NULL_PTR;
  if (!SimSysReady()) return MI_ERR_NOT_READY;
  std::lock_guard<std::mutex> guard(vif_lock);
  device_attr_set = true;
  return MI_SUCCESS;
}

MI_S32 MI_VIF_EnableDev(MI_U32 dev) {
  if (dev != 0) return MI_ERR_ILLEGAL_PARAM;
  std::lock_guard<std::mutex> guard(vif_lock);
  if (!device_attr_set) return MI_ERR_NOT_READY;
  device_enabled = true;
  return MI_SUCCESS;
}

MI_S32 MI_VIF_DisableDev(MI_U32 dev) {
  if (dev != 0) return MI_ERR_ILLEGAL_PARAM;
  std::lock_guard<std::mutex> guard(vif_lock);
  // Disabling the device leaves port_enabled set, but pictures still stop because SimVifStreaming
  // needs both.
  if (!device_enabled) return MI_ERR_NOT_READY;
  device_enabled = false;
  return MI_SUCCESS;
}

MI_S32 MI_VIF_SetChnPortAttr(MI_U32 chn, MI_U32 port, const MI_VIF_ChnPortAttr_t* attr) {
  if (chn != 0 || port != 0) return MI_ERR_ILLEGAL_PARAM;
  if (attr == nullptr) return MI_ERR_NULL_PTR;
  std::lock_guard<std::mutex> guard(vif_lock);
  // The port may be configured once the device has attributes, before the device is enabled.
  if (!device_attr_set) return MI_ERR_NOT_READY;
  port_attr = *attr;
  port_attr_set = true;
  // An empty capture rectangle is accepted and journalled instead of rejected.
  if (attr->stCapRect.u16Width == 0 || attr->stCapRect.u16Height == 0)
    HostJournal("camera.log", "vif capture rectangle empty: the whole sensor picture is taken");
  return MI_SUCCESS;
}

MI_S32 MI_VIF_EnableChnPort(MI_U32 chn, MI_U32 port) {
  if (chn != 0 || port != 0) return MI_ERR_ILLEGAL_PARAM;
  std::lock_guard<std::mutex> guard(vif_lock);
  if (!port_attr_set || !device_enabled) return MI_ERR_NOT_READY;
  port_enabled = true;
  return MI_SUCCESS;
}

MI_S32 MI_VIF_DisableChnPort(MI_U32 chn, MI_U32 port) {
  if (chn != 0 || port != 0) return MI_ERR_ILLEGAL_PARAM;
  {
    std::lock_guard<std::mutex> guard(vif_lock);
    if (!port_enabled) return MI_ERR_NOT_READY;
    port_enabled = false;
  }
  // Outside vif_lock, for the same reason as in SimVifPowerOn. Pictures already kept on the port
  // are dropped, so none taken later predate the disable.
  SimDropKept(SimPort{E_MI_MODULE_ID_VIF, 0, 0, 0});
  return MI_SUCCESS;
}
