// Start steps of the services the IoT core brings up with it. The data-point
// engine, the online-log service and LAN control have nothing of their own
// to start yet; the platform services they run on are started here.
#include "orvi_iot_sdk/iot_init/orvi_iot_init.h"

#include "orvi_base/sys_serv/cmmod.h"
#include "orvi_base/sys_serv/sys_timer.h"

int smart_frame_init(void) {
  // The system timer thread and the message-module thread.
  int ret = system_timer_init();
  if (ret != 0) return ret;
  return cmmod_init();
}

int log_serv_init(const char* platform, const char* log_dir) {
  (void)platform;
  (void)log_dir;
  return 0;
}

int lan_pro_cntl_init(void) { return 0; }
