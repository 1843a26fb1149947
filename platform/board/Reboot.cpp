// Board reset.
#include "platform/Reboot.h"

#include <linux/reboot.h>
#include <sys/reboot.h>
#include <unistd.h>

void Plat_Reboot() {
  // Flushes file-system buffers first; the restart request does not write them out.
  sync();
  reboot(LINUX_REBOOT_CMD_RESTART);
}
