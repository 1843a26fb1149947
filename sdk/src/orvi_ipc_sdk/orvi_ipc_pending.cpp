// Modules the camera layer's interface forwards to that are not built yet:
// each answers -1.
#include "orvi_ipc_sdk/orvi_ipc_pending.h"

int wf_nw_wifi_switch_signal_channel_time_set(uint32_t) { return -1; }
int thing_config_start(const char*, const char*, const char*, uint32_t) { return -1; }
