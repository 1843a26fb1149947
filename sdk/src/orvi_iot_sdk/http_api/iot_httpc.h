// Calls of the cloud HTTP API used by the camera layer.
#pragma once

#include <cstdint>

// "orvi.device.timer.count": its answer also sets the server time.
int http_gw_get_timer_count(void);
// "orvi.device.upgrade.status.update" for the gateway (dev_id null) or a sub-device.
int http_gw_upgrade_status_update(const char* dev_id, int type, int status);
// "orvi.device.token.create": 0 and a Malloc'd token text.
int http_gw_token_create(char** token);
