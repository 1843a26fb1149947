// Modules the camera layer's interface forwards to that are not built yet:
// each answers -1.
#include "orvi_ipc_sdk/orvi_ipc_pending.h"

int orvi_iot_upgrade_gw(const FwUpgradeInfo*, OrviUpgradeChunkCb, OrviUpgradeNotifyCb, void*, int, uint32_t) {
  return -1;
}
