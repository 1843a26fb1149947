// Web-socket log actions: settings and export.
#include "WebMaintenance.h"

#include <cJSON.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DebugLog.h"
#include "FileUtil.h"
#include "JsonValue.h"
#include "Log.h"
#include "MonitorList.h"
#include "ProgressCom.h"
#include "SecretText.h"
#include "SystemInit.h"
#include "WebUtil.h"
#include "orvi/OrviCloud.h"
#include "platform/Paths.h"
#include "platform/Shell.h"

namespace {
constexpr const char* kLogFolder = "/tmp/DoorLog";
constexpr const char* kDeviceInfoFile = "/tmp/DoorLog/DeviceInfo.txt";
// ExportSysLog hands this path back only once ArchiveReady finds the file.
constexpr const char* kArchive = "/tmp/DoorLog.tgz";
constexpr const char* kCollectScript = "/customer/script/collect_logs.sh";

// A number given as a JSON number (its whole part), boolean or decimal text,
// within [min, max]; kWebValueBad for one that is no such number.
int ReadInt(const cJSON* object, const char* key, long min, long max, long* out) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
  if (item == nullptr) return kWebValueAbsent;
  // A boolean bypasses min and max: true gives 1, false gives 0.
  if (cJSON_IsBool(item)) {
    *out = cJSON_IsTrue(item) ? 1 : 0;
    return kWebValueFound;
  }
  int64_t value = 0;
  int read = -1;
  // Any other JSON type, such as null or an array, leaves read at -1 and is reported as bad.
  if (cJSON_IsNumber(item)) {
    // Truncation is toward zero, so 7.9 is read as 7 and -2.5 as -2, before the range check.
    read = Json_WholeNumber(std::trunc(item->valuedouble), min, max, &value);
  } else if (cJSON_IsString(item)) {
    read = Json_WholeText(item->valuestring, min, max, &value);
  }
  if (read != 0) return kWebValueBad;
  *out = static_cast<long>(value);
  return kWebValueFound;
}

// "a.b.c.d" or "a.b.c.d:port"; false for anything else.
bool SplitServer(const char* text, std::string* address, int* port) {
  std::string value = text;
  *port = 0;
  size_t colon = value.find(':');
  if (colon != std::string::npos) {
    std::string digits = value.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    *port = atoi(digits.c_str());
    if (*port < 1 || *port > 65535) return false;
    value.resize(colon);
  }
  *address = value;
  // The address is checked only after the port is stripped off; port and address may already be
  // written when this returns false.
  return IsDottedIPv4(value.c_str()) == 1;
}

void AppendCommand(std::string* text, const char* command) {
  std::string output;
  // On failure a line naming the command goes into the report, so its section is never left
  // silently empty.
  if (Plat_Popen(command, &output) < 0) {
    *text += "Failed to run command: ";
    *text += command;
    *text += "\n";
    return;
  }
  *text += output;
}

// The whole report is built in memory and written once. The cloud section appears only when the
// device check passes.
void WriteDeviceInfo() {
  std::string text = "=== Main Version ===\r\n";
  text += GetFwVersion();
  if (Orvi_CheckDeviceBin()) {
    text += "\r\n=== Cloud Info ===\r\n";
    text += std::string("UID:") + Orvi_GetDeviceUID() + "\r\n";
    text += std::string("PID:") + Orvi_GetProductID() + "\r\n";
  }
  text += "\r\n=== Kernel Version ===\r\n";
  std::string version;
  if (ReadFileLimited("/proc/version", 4096, &version) == 0) {
    size_t end = version.find('\n');
    // Keeps only the first line of /proc/version, together with its newline.
    text += version.substr(0, end == std::string::npos ? version.size() : end + 1);
  } else {
    text += "Failed to run command: cat /proc/version\n";
  }
  text += "\r\n=== Network Interface Information ===\r\n";
  AppendCommand(&text, "ifconfig");
  text += "\r\n=== Routing Table Information ===\r\n";
  AppendCommand(&text, "ip route");
  // A failed write is only logged, and the export goes on without this file.
  if (WriteFileAtomic(kDeviceInfoFile, text) != 0) LOG_ERROR("Failed to create output file");
}

bool ArchiveReady() {
  struct stat info;
  // A file that exists but is empty, or is not a regular file, does not count as ready.
  return stat(Plat_Path(kArchive).c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

int Reply(int reply_socket, const char* text) {
  // The text is sent without its terminating NUL.
  return SendProgressFeedback(reply_socket, text, static_cast<int>(strlen(text)));
}
}  // namespace

const char* SetSystemLog(const char* json) {
  LOG_INFO("config sytem log %s", MaskSecrets(json).c_str());
  // A null json is parsed as empty text, which then fails the object check.
  cJSON* object = cJSON_Parse(json ? json : "");
  if (!cJSON_IsObject(object)) {
    cJSON_Delete(object);
    return "Parse fail";
  }
  // Everything is checked before anything is stored.
  const cJSON* server_item = cJSON_GetObjectItemCaseSensitive(object, "RemoteSysLogServer");
  std::string address;
  int port = 0;
  // A server key holding any non-string value is treated as if it were absent.
  bool has_server = cJSON_IsString(server_item);
  if (has_server && !SplitServer(server_item->valuestring, &address, &port)) {
    LOG_ERROR("invalid log server %s", server_item->valuestring);
    cJSON_Delete(object);
    return "invalid ip";
  }
  long level = 0, enable = 0;
  // Levels as the settings file keeps them; any switch value but 0 is "on".
  int found_level = ReadInt(object, "LogLevel", kMinStoredLogLevel, kMaxStoredLogLevel, &level);
  // The full int32 range accepts any whole number; it is reduced to 0 or 1 below.
  int found_enable = ReadInt(object, "RemoteSyslogEn", INT32_MIN, INT32_MAX, &enable);
  cJSON_Delete(object);
  if (found_level == kWebValueBad || found_enable == kWebValueBad) {
    // When both values are bad, only LogLevel is named.
    LOG_ERROR("%s is no valid number, nothing stored", found_level == kWebValueBad ? "LogLevel" : "RemoteSyslogEn");
    return "Parse fail";
  }
  // The whole change is stored in one write before the door takes it: a
  // flash that cannot keep it leaves the running settings as stored.
  if (found_level != kWebValueFound && found_enable != kWebValueFound && !has_server) return kWebSuccess;
  LogSettingsChange change;
  if (found_level == kWebValueFound) change.level = static_cast<int>(level);
  if (found_enable == kWebValueFound) change.remote_en = enable ? 1 : 0;
  if (has_server) {
    // change.server points into address, which lives until the function returns.
    change.server = address.c_str();
    change.port = port;
  }
  if (ChangeLogSettings(change) != 0) return kWebFail;
  return kWebSuccess;
}

int HandleSetSystemLog(const char* json, int reply_socket) { return Reply(reply_socket, SetSystemLog(json)); }

const char* ExportSysLog() {
  LOG_INFO("[SYSLOG] Starting system log export process");
  // A failed folder creation is only logged, and the later steps still run.
  if (Plat_MakeParentDirs(Plat_Path(std::string(kLogFolder) + "/")) != 0) LOG_ERROR("Failed to create directory");
  WriteDeviceInfo();
  LOG_INFO("[SYSLOG] Device information files created successfully");
  std::string list = std::string(kLogFolder) + "/MonitorList.txt";
  DumpMonitorListToFile(list.c_str());
  LOG_INFO("[SYSLOG] Monitor list dumped to %s/MonitorList.txt", kLogFolder);

  std::string output;
  if (Plat_Popen(kCollectScript, &output) < 0) {
    LOG_ERROR("Failed to execute command");
    return "Error: Failed to start log collection";
  }
  // The script must both start and print "Operation finished"; otherwise no archive path is
  // returned, even if a file exists.
  if (output.find("Operation finished") == std::string::npos) {
    LOG_ERROR("Did not receive completion message from script");
    return "Error: Log collection incomplete";
  }
  if (!ArchiveReady()) {
    LOG_ERROR("Compressed file %s does not exist or is empty", kArchive);
    return "Error: Compressed log file not found";
  }
  return kArchive;
}

int HandleExportSysLog(const char* json, int reply_socket) {
  (void)json;
  return Reply(reply_socket, ExportSysLog());
}
