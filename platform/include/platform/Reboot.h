// Board reset. On the board: sync, then reboot(LINUX_REBOOT_CMD_RESTART).
// On the host: the reboot is journalled in "sim/shell.log" as "reboot" and the
// process ends with kPlatRebootExitStatus, unless a test installed a hook.
#pragma once

constexpr int kPlatRebootExitStatus = 86;

void Plat_Reboot();
