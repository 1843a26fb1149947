// The IoT core's flat interface. The data-point engine is not built yet:
// its entries answer -1.
#include "orvi_iot_sdk/iot_api/orvi_iot_api.h"

#include "orvi_base/log/uni_log.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_iot_sdk/gw_upgrade/gw_upgrade.h"
#include "orvi_iot_sdk/mqc_app/mqc_app.h"

int dev_report_dp_json_async(const char*, const DpReportObj*, uint32_t, uint32_t) { return -1; }
int dev_report_dp_stat_sync(const char*, const DpReportObj*, uint32_t, uint32_t, int) { return -1; }
int dev_report_dp_raw_sync(const char*, uint8_t, const uint8_t*, uint32_t, uint32_t) { return -1; }
int orvi_iot_dev_upgd_progress_rept(uint32_t percent, const char* dev_id, int type) {
  int code = tp_chg_get(type);
  if (percent > 100 || code < 0) return -2;
  return mqc_upgd_progress_rept_v41(percent, static_cast<uint8_t>(code), dev_id);
}
int send_gw_dev_cmd(int, const char*) { return -1; }

const char* orvi_iot_get_gw_id(void) { return gw_cntl_get_dev_id(); }
uint8_t orvi_iot_get_gw_wsm_stat(void) { return gw_cntl_get_active_stat(); }
int orvi_iot_set_log_level(int level) { return uni_log_set_level(level); }
