// The gateway control record (not started yet: the gateway layer answers -1).
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"

int gw_cntl_init(const GwConfig*, const char*, const char*, const char*, uint8_t, const GwFwAttribute*, uint8_t) {
  return -1;
}
int gw_cntl_set_callbacks(const GatewayCallbacks*) { return -1; }
int get_wf_gw_nw_status(int*) { return -1; }
int gw_unactive(uint8_t) { return -1; }
const char* gw_cntl_get_dev_id(void) { return ""; }
uint8_t gw_cntl_get_active_stat(void) { return 0; }
int gw_cntl_get_nw_stat(void) { return 0; }
void set_gw_ext_stat(uint8_t) {}
