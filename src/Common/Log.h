// Logging set-up: zlog from "/customer/conf/zlog.conf", the log settings in
// "/DeviceInfo/maintenance.conf" and the remote log output.
#pragma once

int LogInit();
