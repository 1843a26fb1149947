// Logging set-up, log settings, remote log output and boot counter.
#include "Log.h"

#include <arpa/inet.h>
#include <cJSON.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "CustomerConfig.h"
#include "DebugLog.h"
#include "DeviceConfig.h"
#include "FileUtil.h"
#include "JsonValue.h"
#include "platform/Paths.h"
#include "SecretText.h"

namespace {
// Passed to zlog_init in LogInit; a failure there makes LogInit return -1.
constexpr const char* kZlogConf = "/customer/conf/zlog.conf";
constexpr const char* kLogFolder = "/tmp/DoorLog";
constexpr const char* kDebugLog = "DebugLog";
constexpr int kDefaultLogPort = 13682;
// The zlog level used for negative web levels, for web level 0 and by ResetLogSettings to silence
// my_cat.
constexpr int kSilentLevel = 140;
constexpr int kSpecialLevel = 40;

// Guards settings and log_socket. Hold it only briefly; ChangeLogSettings takes change_lock first
// and never holds both while storing the file.
std::mutex settings_lock;
// Start values until LoadMaintenanceConfig runs: level 2, remote logging off, the default port and
// no server. LogResetForTest restores the same values.
LogSettings settings{2, 0, kDefaultLogPort, ""};
// Null until LogInit succeeds. ChangeLogSettings and ResetLogSettings skip the zlog level switch
// while it is null.
zlog_category_t* my_cat = nullptr;
zlog_category_t* my_special = nullptr;
// Opened on the first remote output and then reused for every datagram. Only LogResetForTest
// closes it.
int log_socket = -1;

int StaticLevel() { return GetWebLogLevel(); }

// Boot counter: one decimal number and a newline, counted up at every start.
void CountBoot() {
  std::string text;
  // 64 bits on every build (a long of the board would overflow past 2^31).
  long long count = 0;
  // At most 32 bytes are read. Text that strtoll cannot read counts as 0, and so does a missing
  // file. For example, "41\n" becomes "42\n", and no file becomes "1\n".
  if (ReadFileLimited(kBootCounterFile, 32, &text) == 0) count = strtoll(text.c_str(), nullptr, 10);
  if (count < 0) count = 0;
  // Keeps count + 1 from overflowing, so the counter stops at LLONG_MAX. Its 19 digits plus the
  // newline and zero fit in line[24].
  if (count == LLONG_MAX) --count;
  char line[24];
  int length = snprintf(line, sizeof(line), "%lld\n", count + 1);
  if (WriteFileAtomic(kBootCounterFile, line, static_cast<size_t>(length)) != 0) printf("create\n");
}

// A number member of the settings object; false when absent or not a number.
bool MemberNumber(const cJSON* object, const char* key, long min, long max, long* out) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
  int64_t value = 0;
  // The value is truncated first, so 3.7 reads as 3. NaN, infinity and values outside [min, max]
  // return false, and the caller then writes the default back.
  if (!cJSON_IsNumber(item) || Json_WholeNumber(std::trunc(item->valuedouble), min, max, &value) != 0) return false;
  *out = static_cast<long>(value);
  return true;
}

// Puts item in place of the object's member key. Always true: the file
// needs the member written back.
bool ReplaceMember(cJSON* object, const char* key, cJSON* item) {
  // Deleting first keeps the key unique. The new item is appended, so the member moves to the end
  // of the object.
  cJSON_DeleteItemFromObjectCaseSensitive(object, key);
  cJSON_AddItemToObject(object, key, item);
  return true;
}

// Writes the whole maintenance file from a JSON tree in one rewrite. 0 or -1.
int WriteMaintenanceFile(const cJSON* root) {
  char* printed = cJSON_Print(root);
  if (printed == nullptr) return -1;
  int result = WriteFileAtomic(kMaintenanceFile, printed, strlen(printed));
  cJSON_free(printed);
  return result;
}

// Stores the four log settings in one rewrite of the file; other members of
// the file stay as they are. 0, or -1 (the file unchanged).
int StoreLogSettings(const LogSettings& stored) {
  std::string text;
  cJSON* root = nullptr;
  // If the file cannot be read, is empty, fails to parse or is not an object, the write starts
  // from an empty object. The file then holds only DebugLog.
  if (ReadFileLimited(kMaintenanceFile, 64 * 1024, &text) == 0 && !text.empty()) root = cJSON_Parse(text.c_str());
  if (!cJSON_IsObject(root)) {
    cJSON_Delete(root);
    root = cJSON_CreateObject();
  }
  cJSON* object = cJSON_CreateObject();
  cJSON_AddNumberToObject(object, "Level", stored.level);
  cJSON_AddNumberToObject(object, "RemoteLogEn", stored.remote_en);
  cJSON_AddNumberToObject(object, "LogPort", stored.port);
  cJSON_AddStringToObject(object, "LogServer", stored.server);
  ReplaceMember(root, kDebugLog, object);
  int result = WriteMaintenanceFile(root);
  cJSON_Delete(root);
  return result;
}
}  // namespace

int IsDottedIPv4(const char* text) {
  if (text == nullptr) return 0;
  struct in_addr address;
  return inet_pton(AF_INET, text, &address) == 1 ? 1 : 0;
}

int WebLogLevelToZlog(int level) {
  // Indexed by web level 0 to 5. For example, level 3 gives 40. Level 7 falls back to
  // StaticLevel(), and if that is also outside 0 to 5 the result is 80.
  static const int kZlogLevels[6] = {kSilentLevel, 100, 80, 40, 20, 10};
  if (level < 0) return kSilentLevel;
  if (level > 5) level = StaticLevel();
  if (level < 0 || level > 5) return kZlogLevels[2];
  return kZlogLevels[level];
}

int CreateEmptyConfigFile(const char* path) {
  // The device path is mapped to the platform path. O_TRUNC empties an existing file.
  std::string mapped = Plat_Path(path);
  Plat_MakeParentDirs(mapped);
  int fd = open(mapped.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    LOG_ERROR("create %s failed: %s", path, strerror(errno));
    return -1;
  }
  close(fd);
  return 0;
}

int LoadMaintenanceConfig() {
  if (!DeviceFileExists(kMaintenanceFile)) CreateEmptyConfigFile(kMaintenanceFile);
  LogSettings loaded{StaticLevel(), 0, kDefaultLogPort, ""};
  int result = 0;
  std::string text;
  ReadFileLimited(kMaintenanceFile, 64 * 1024, &text);
  cJSON* root = nullptr;
  // Empty text, including text that starts with a zero byte, is not parsed and loads as an empty
  // object without an error.
  if (!text.empty() && text[0] != '\0') {
    std::string error;
    root = ParseJsonText(text.c_str(), &error);
    // The result becomes -1, but loading goes on with defaults. Since every key is then missing,
    // the rewrite below replaces the unparsable text with the defaults.
    if (root == nullptr) {
      LOG_ERROR("\r\nJSON parse error:%s\n", error.c_str());
      result = -1;
    }
  }
  if (!cJSON_IsObject(root)) {
    cJSON_Delete(root);
    root = cJSON_CreateObject();
  }
  cJSON* object = cJSON_GetObjectItemCaseSensitive(root, kDebugLog);
  // A DebugLog member that is not an object is replaced by an empty one, which the defaults then
  // fill.
  if (!cJSON_IsObject(object)) {
    cJSON_DeleteItemFromObjectCaseSensitive(root, kDebugLog);
    object = cJSON_AddObjectToObject(root, kDebugLog);
  }
  long number;
  bool rewrite = false;
  // Every key that is missing (or unusable) is written back with its default.
  if (MemberNumber(object, "Level", kMinStoredLogLevel, kMaxStoredLogLevel, &number)) {
    loaded.level = static_cast<int>(number);
  } else {
    rewrite = ReplaceMember(object, "Level", cJSON_CreateNumber(loaded.level));
  }
  if (MemberNumber(object, "RemoteLogEn", 0, 1, &number)) {
    loaded.remote_en = static_cast<int>(number);
  } else {
    rewrite = ReplaceMember(object, "RemoteLogEn", cJSON_CreateNumber(0));
  }
  if (MemberNumber(object, "LogPort", 1, 65535, &number)) {
    loaded.port = static_cast<int>(number);
  } else {
    rewrite = ReplaceMember(object, "LogPort", cJSON_CreateNumber(kDefaultLogPort));
  }
  const cJSON* server = cJSON_GetObjectItemCaseSensitive(object, "LogServer");
  if (cJSON_IsString(server)) {
    // A string that is not IPv4 stays in the file unchanged and leaves loaded.server empty. Only a
    // non-empty one is warned about.
    if (IsDottedIPv4(server->valuestring)) {
      snprintf(loaded.server, sizeof(loaded.server), "%s", server->valuestring);
    } else if (server->valuestring[0]) {
      LOG_WARN("LogServer %s is no IPv4 address, remote logging off", server->valuestring);
    }
  } else {
    rewrite = ReplaceMember(object, "LogServer", cJSON_CreateString(""));
  }
  // An enabled flag without a usable server is stored as 0, so the file agrees with the loaded
  // settings.
  if (loaded.remote_en && loaded.server[0] == '\0') {
    loaded.remote_en = 0;
    rewrite = ReplaceMember(object, "RemoteLogEn", cJSON_CreateNumber(0));
  }
  // What was completed goes back in one write; without it the same
  // defaults load again at the next start.
  if (rewrite) WriteMaintenanceFile(root);
  cJSON_Delete(root);
  // Settings change only here, all at once, so readers never see a partly loaded set.
  std::lock_guard<std::mutex> guard(settings_lock);
  settings = loaded;
  return result;
}

LogSettings GetLogSettings() {
  std::lock_guard<std::mutex> guard(settings_lock);
  return settings;
}

int ChangeLogSettings(const LogSettingsChange& change) {
  // A null server keeps the current one, while an empty string clears it. Port 0 keeps the current
  // port, and kKeepLogSetting keeps level and enable.
  if (change.server != nullptr && change.server[0] != '\0' && !IsDottedIPv4(change.server)) return -1;
  if (change.port < 0 || change.port > 65535) return -1;
  if (change.level != kKeepLogSetting && (change.level < kMinStoredLogLevel || change.level > kMaxStoredLogLevel)) {
    return -1;
  }
  // One change at a time from reading the settings to taking the stored ones.
  static std::mutex change_lock;
  std::lock_guard<std::mutex> changing(change_lock);
  LogSettings updated = GetLogSettings();
  if (change.level != kKeepLogSetting) updated.level = change.level;
  if (change.server != nullptr) {
    snprintf(updated.server, sizeof(updated.server), "%s", change.server);
    // The port changes only together with a server.
    if (change.port > 0) updated.port = change.port;
  }
  int enable = change.remote_en != kKeepLogSetting ? change.remote_en : updated.remote_en;
  // Remote logging stays off while no server is set.
  updated.remote_en = (enable && updated.server[0]) ? 1 : 0;
  // The file is written before memory is changed. On failure the settings in memory and the zlog
  // level stay as they were.
  if (StoreLogSettings(updated) != 0) {
    LOG_ERROR("%s not saved: the log settings stay level %d, remote logging %d", kMaintenanceFile,
              GetLogSettings().level, GetLogSettings().remote_en);
    return -1;
  }
  {
    std::lock_guard<std::mutex> guard(settings_lock);
    settings = updated;
  }
  if (my_cat) zlog_level_switch(my_cat, WebLogLevelToZlog(updated.level));
  return 0;
}

int SetLogLevel(int level) {
  // Fields not set here keep the initialisers of LogSettingsChange.
  LogSettingsChange change;
  change.level = level;
  return ChangeLogSettings(change);
}

int SetRemoteLog(int enable, const char* server, int port) {
  LogSettingsChange change;
  // Any non-zero enable becomes 1. A null server keeps the stored server and port.
  change.remote_en = enable ? 1 : 0;
  change.server = server;
  change.port = port;
  return ChangeLogSettings(change);
}

// LogInit registers this as the zlog "NetWorkLog" record, and it sends each message as one UDP
// datagram to the current server. MSG_DONTWAIT drops a message rather than blocking the logger. A
// short send returns -1.
int NetWorkLogOutput(zlog_msg_t* msg) {
  if (msg == nullptr || msg->buf == nullptr) return -1;
  LogSettings current = GetLogSettings();
  if (!current.remote_en || current.server[0] == '\0') return -1;
  struct sockaddr_in target;
  memset(&target, 0, sizeof(target));
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(current.port));
  if (inet_pton(AF_INET, current.server, &target.sin_addr) != 1) return -1;
  int fd;
  {
    std::lock_guard<std::mutex> guard(settings_lock);
    // Creating the socket under the lock stops two threads from each opening one.
    if (log_socket < 0) log_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    fd = log_socket;
  }
  // Logging from here would feed this output again: the console only.
  if (fd < 0) {
    printf("NetWork socket failed\n");
    return -1;
  }
  ssize_t sent = sendto(fd, msg->buf, msg->len, MSG_DONTWAIT, reinterpret_cast<struct sockaddr*>(&target),
                        sizeof(target));
  return sent == static_cast<ssize_t>(msg->len) ? 0 : -1;
}

// Restores the start settings and closes the socket; the next remote output opens a new one.
void LogResetForTest() {
  std::lock_guard<std::mutex> guard(settings_lock);
  settings = LogSettings{2, 0, kDefaultLogPort, ""};
  if (log_socket >= 0) close(log_socket);
  log_socket = -1;
}

void AddDebugLogJson(cJSON* object) {
  if (object == nullptr) return;
  LogSettings current = GetLogSettings();
  cJSON* debug = cJSON_AddObjectToObject(object, kDebugLog);
  cJSON_AddNumberToObject(debug, "Level", current.level);
  cJSON_AddNumberToObject(debug, "RemoteLogEn", current.remote_en);
  if (current.remote_en) {
    char server[32];
    // Server and port are joined as "address:port" only while remote logging is on. An IPv4
    // address, ':' and five digits fit in 32 bytes.
    snprintf(server, sizeof(server), "%s:%d", current.server, current.port);
    cJSON_AddStringToObject(debug, "LogServer", server);
  }
}

// The settings in memory stay as they are. The next LoadMaintenanceConfig recreates the deleted
// file with defaults.
void ResetLogSettings() {
  if (my_cat) zlog_level_switch(my_cat, kSilentLevel);
  RemoveDeviceTree(kLogFolder);
  unlink(Plat_Path(kMaintenanceFile).c_str());
}

int LogInit() {
  // A negative static level skips all set-up and still returns 0, so no zlog category exists.
  if (StaticLevel() < 0) return 0;
  CountBoot();
  // The settings are loaded before zlog starts, so the level switched below is the stored one.
  LoadMaintenanceConfig();
  // The trailing "/" makes the log folder itself be created, not only its parents.
  if (Plat_MakeParentDirs(Plat_Path(std::string(kLogFolder) + "/")) != 0) perror("mkdir -p /tmp/DoorLog");
  int result = zlog_init(kZlogConf);
  if (result != 0) {
    printf("\r\n-----init zlog.conf failed,%d\n", result);
    return -1;
  }
  my_cat = zlog_get_category("my_cat");
  if (my_cat == nullptr) {
    printf("\r\n----- get cat fail");
    zlog_fini();
    return -1;
  }
  my_special = zlog_get_category("my_special");
  if (my_special == nullptr) {
    printf("\r\n----- get special cat fail");
    // Cleared before zlog_fini so that no stale category stays in use.
    my_cat = nullptr;
    zlog_fini();
    return -1;
  }
  zlog_level_switch(my_cat, WebLogLevelToZlog(GetLogSettings().level));
  zlog_level_switch(my_special, kSpecialLevel);
  DebugLogSetCategory(my_cat);
  result = zlog_set_record("NetWorkLog", NetWorkLogOutput);
  // A failed record only disables remote output; LogInit still succeeds.
  if (result != 0) printf("\r\n== set network record error %d\n", result);
  return 0;
}
