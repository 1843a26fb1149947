// Logging set-up: zlog from "/customer/conf/zlog.conf" for the whole device
// code, the log settings in "/DeviceInfo/maintenance.conf", the remote log
// output "NetWorkLog" (UDP datagrams to the configured server) and the boot counter.
#pragma once

#include "zlog.h"

struct cJSON;

constexpr const char* kMaintenanceFile = "/DeviceInfo/maintenance.conf";
constexpr const char* kBootCounterFile = "/DeviceInfo/Conf/reboot";

// Start-up step 3. 0, or -1 when zlog could not be set up.
int LogInit();

// The "NetWorkLog" record output: one datagram per message while remote
// logging is on. 0 when sent, else -1.
int NetWorkLogOutput(zlog_msg_t* msg);

// Factory reset of the log settings.
void ResetLogSettings();

// Creates an empty device file. 0 or -1.
int CreateEmptyConfigFile(const char* path);

// Adds {"DebugLog": {"Level", "RemoteLogEn", "LogServer": "ip:port" when on}}.
void AddDebugLogJson(cJSON* object);

// Web log level (0-5) to zlog level; a level above 5 takes the static description's.
int WebLogLevelToZlog(int level);

struct LogSettings {
  int level;        // web log level 0-5
  int remote_en;    // 0/1
  int port;         // UDP port of the log server
  char server[16];  // dotted IPv4 address, "" when none
};
LogSettings GetLogSettings();
// Reads maintenance.conf, writing back what is missing. 0, or -1 when it had to be reset.
int LoadMaintenanceConfig();
// The levels maintenance.conf keeps: -1 to 255 (above 5 the static
// description's level applies, below 0 nothing is logged).
constexpr int kMinStoredLogLevel = -1;
constexpr int kMaxStoredLogLevel = 255;
// Stores the level and switches "my_cat" to it at once.
int SetLogLevel(int level);
// Stores the remote-log switch and, when server is not null, the server and port
// (port 0 keeps the current one). The switch stays off without a server. 0, or -1
// for an address that is no dotted IPv4 address.
int SetRemoteLog(int enable, const char* server, int port);

// 1 for a dotted IPv4 address ("a.b.c.d"), else 0.
int IsDottedIPv4(const char* text);
