// Web-socket actions on the logs: "setSystemLog" (log level and remote
// logging) and "ExportSysLog" (collect the device's logs into one archive).
// Each answers the web process with one datagram on its reply socket.
#pragma once

int HandleSetSystemLog(const char* json, int reply_socket);
int HandleExportSysLog(const char* json, int reply_socket);

// The work of the two actions; each returns its reply text.
const char* SetSystemLog(const char* json);
const char* ExportSysLog();
