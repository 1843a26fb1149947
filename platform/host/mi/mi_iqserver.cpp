// Simulated ISP tuning server: opening and closing are journalled in "sim/isp.log".
#include "mi/mi_iqserver.h"

#include <mutex>
#include <string>

#include "../Journal.h"

namespace {
// Guards open_now, so two callers racing to open cannot both succeed.
std::mutex server_lock;
// True from a successful open until the matching close, so only one session exists at a time.
bool open_now = false;
}  // namespace

MI_S32 MI_IQSERVER_Open(MI_U16 width, MI_U16 height, MI_S32 vpe_channel) {
  std::lock_guard<std::mutex> guard(server_lock);
  // A second open before a close is refused with MI_ERR_BUSY and is not journalled.
  if (open_now) return MI_ERR_BUSY;
  open_now = true;
  HostJournal("isp.log", "iqserver open " + std::to_string(width) + "x" + std::to_string(height) + " vpe " +
                             std::to_string(vpe_channel));
  return MI_SUCCESS;
}

MI_S32 MI_IQSERVER_Close(void) {
  std::lock_guard<std::mutex> guard(server_lock);
  // Closing while not open returns MI_ERR_NOT_READY and journals nothing.
  if (!open_now) return MI_ERR_NOT_READY;
  open_now = false;
  HostJournal("isp.log", "iqserver close");
  return MI_SUCCESS;
}
