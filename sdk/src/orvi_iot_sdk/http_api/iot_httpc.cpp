// Calls of the cloud HTTP API (not built yet: each answers -1).
#include "orvi_iot_sdk/http_api/iot_httpc.h"

int http_gw_get_timer_count(void) { return -1; }
int http_gw_upgrade_status_update(const char*, int, int) { return -1; }
int http_gw_token_create(char**) { return -1; }
