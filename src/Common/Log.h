// Logging set-up: zlog from "/customer/conf/zlog.conf" for the whole device
// code, the log settings in "/DeviceInfo/maintenance.conf", the remote log
// output "NetWorkLog" (UDP datagrams to the configured server) and the boot counter.
#pragma once

#include <climits>

#include "zlog.h"

struct cJSON;

constexpr const char* kMaintenanceFile = "/DeviceInfo/maintenance.conf";
constexpr const char* kBootCounterFile = "/DeviceInfo/Conf/reboot";

// Start-up step 3. 0, or -1 when zlog could not be set up.
int LogInit();

// The "NetWorkLog" record output: one datagram per message while remote
// logging is on. 0 when sent, else -1.
int NetWorkLogOutput(zlog_msg_t* msg);
// Tests: the settings as at process start and no datagram socket yet, so the
// next datagram leaves from the network the caller is in now.
void LogResetForTest();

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
// A change of the log settings; what it leaves at kKeepLogSetting (or null,
// or port 0) stays as it is.
constexpr int kKeepLogSetting = INT_MIN;
struct LogSettingsChange {
  int level = kKeepLogSetting;      // web log level
  int remote_en = kKeepLogSetting;  // 0/1
  const char* server = nullptr;     // dotted IPv4 address, "" for none
  int port = 0;                     // with a server: its port
};
// Stores the whole changed settings in one rewrite of maintenance.conf, then
// takes them: the level switches "my_cat" at once, the remote-log switch the
// next log line. The switch stays off without a server. -1, changing
// nothing, for a value the file cannot keep (a server that is no dotted IPv4
// address, a port or level out of range) or when the file cannot be written.
int ChangeLogSettings(const LogSettingsChange& change);
// ChangeLogSettings of the level alone.
int SetLogLevel(int level);
// ChangeLogSettings of the remote-log switch and, when server is not null,
// the server and port (port 0 keeps the current one).
int SetRemoteLog(int enable, const char* server, int port);

// 1 for a dotted IPv4 address ("a.b.c.d"), else 0.
int IsDottedIPv4(const char* text);
