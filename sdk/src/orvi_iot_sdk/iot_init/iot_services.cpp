// Start steps of the services the IoT core brings up with it. LAN control
// has nothing of its own to start yet.
#include "orvi_iot_sdk/iot_init/orvi_iot_init.h"

int lan_pro_cntl_init(void) { return 0; }

// No LAN client can be connected while LAN control has no server.
int lan_dp_sata_report(uint32_t, const char*) { return -940; }
