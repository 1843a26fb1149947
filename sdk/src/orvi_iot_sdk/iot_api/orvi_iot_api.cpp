// The IoT core's flat interface. The data-point engine and the MQTT upgrade
// report are not built yet: their entries answer -1.
#include "orvi_iot_sdk/iot_api/orvi_iot_api.h"

#include "orvi_base/log/uni_log.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"

int dev_report_dp_json_async(const char*, const DpReportObj*, uint32_t, uint32_t) { return -1; }
int dev_report_dp_stat_sync(const char*, const DpReportObj*, uint32_t, uint32_t, int) { return -1; }
int dev_report_dp_raw_sync(const char*, uint8_t, const uint8_t*, uint32_t, uint32_t) { return -1; }
int orvi_iot_dev_upgd_progress_rept(uint32_t, const char*, int) { return -1; }
int send_gw_dev_cmd(int, const char*) { return -1; }

const char* orvi_iot_get_gw_id(void) { return gw_cntl_get_dev_id(); }
uint8_t orvi_iot_get_gw_wsm_stat(void) { return gw_cntl_get_active_stat(); }
int orvi_iot_set_log_level(int level) { return uni_log_set_level(level); }
