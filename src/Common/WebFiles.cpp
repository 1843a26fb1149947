// Web commands on files: database export (40, 42, 43) and import (41), and
// the web login files moved along with a clock jump.
#include <cJSON.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Database/Database.h"
#include "Database/DbStatement.h"
#include "Database/OperationLog.h"
#include "DebugLog.h"
#include "FileUtil.h"
#include "Global.h"
#include "WebProc.h"
#include "WebUtil.h"
#include "WriteTemp.h"
#include "platform/Clock.h"
#include "platform/Paths.h"

namespace {
// Export destinations: on success Export replies with one of these paths, so the web side learns
// where the copy was written.
constexpr const char* kSettingsExport = "/tmp/settings.bin";
constexpr const char* kUserExport = "/tmp/user.bin";
// Sent in place of a path when an export cannot be made.
constexpr const char* kExportFailed = "Command failed to execute";
// With sqlite3_sleep(20) between tries, a source that stays busy or locked is retried for about 50
// × 20 = 1000 ms before the copy fails.
constexpr int kBackupBusyRetries = 50;
// ShiftLoginFile reads at most this many bytes, so any text past it is never seen or kept.
constexpr size_t kMaxLoginFile = 4096;

// Deleter for RawDb, so every early return closes the connection.
struct RawClose {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using RawDb = std::unique_ptr<sqlite3, RawClose>;

// Returns an empty handle when the open fails. The handle from a failed sqlite3_open_v2 is still
// closed, because SQLite can hand back a connection even on failure. The 2000 ms busy timeout lets
// statements wait for another connection's lock instead of failing at once.
RawDb OpenMapped(const std::string& mapped, int flags) {
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(mapped.c_str(), &raw, flags, nullptr) != SQLITE_OK) {
    sqlite3_close(raw);
    return RawDb();
  }
  sqlite3_busy_timeout(raw, 2000);
  return RawDb(raw);
}

// A consistent copy of a database (SQLite's online backup), written beside the
// target and renamed over it, so the target is never half written.
int CopyDatabase(const char* from, const char* to) {
  std::string target = Plat_Path(to);
  std::string temp;
  Plat_MakeParentDirs(target);
  // The temp file sits beside the target, so the final rename stays within one directory.
  int fd = CreateWriteTemp(target, &temp);
  if (fd < 0) {
    LOG_ERROR("copy of %s to %s failed: %s", from, to, strerror(errno));
    return -1;
  }
  // The web process serves the copies it asked for.
  fchmod(fd, 0644);
  // Only the file itself is needed here; SQLite opens the temp file again by name below.
  close(fd);
  int result = -1;
  {
    RawDb source = OpenMapped(Plat_Path(from), SQLITE_OPEN_READONLY);
    RawDb copy = OpenMapped(temp, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (source && copy) {
      sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", source.get(), "main");
      if (backup != nullptr) {
        int step = SQLITE_OK;
        for (int tries = 0; tries < kBackupBusyRetries; ++tries) {
          // A page count of -1 copies the whole database in one step. Any result other than busy
          // or locked ends the loop, and the check below sorts success from failure.
          step = sqlite3_backup_step(backup, -1);
          if (step != SQLITE_BUSY && step != SQLITE_LOCKED) break;
          sqlite3_sleep(20);
        }
        // Finish always runs so the backup is released. Success needs both a clean finish and a
        // SQLITE_DONE step, so running out of retries leaves step at BUSY or LOCKED and fails.
        if (sqlite3_backup_finish(backup) == SQLITE_OK && step == SQLITE_DONE) result = 0;
      }
    }
  }
  // The rename happens only after a whole copy, so on any failure the target keeps its old content
  // and the temp file is removed.
  if (result == 0 && rename(temp.c_str(), target.c_str()) != 0) result = -1;
  if (result != 0) {
    LOG_ERROR("copy of %s to %s failed", from, to);
    unlink(temp.c_str());
  }
  return result;
}

int Export(const ProgressCommand* command, const char* from, const char* to) {
  // A missing source skips the copy entirely and gets the failure reply.
  if (!DB_FileExists(from) || CopyDatabase(from, to) != 0) {
    WebReply(command, kExportFailed);
    return -1;
  }
  WebReply(command, to);
  return 0;
}

// Exactly 32 hex digits in either case: "d41d…" style text passes, while 31 characters or any 'g'
// fails.
bool IsMd5Text(const std::string& text) {
  if (text.size() != 32) return false;
  for (unsigned char c : text) {
    if (!isxdigit(c)) return false;
  }
  return true;
}

// An uploaded card database must be whole and hold the card table, and
// nothing that runs by itself (triggers, views).
bool IsCardDatabase(const char* device_path) {
  RawDb db = OpenMapped(Plat_Path(device_path), SQLITE_OPEN_READONLY);
  if (!db) return false;
  DbTable check;
  // integrity_check returns the single row "ok" only when nothing is wrong, so any other row count
  // or text counts as damage.
  if (DB_GetTable(db.get(), &check, "PRAGMA integrity_check;") != 0 || check.rows != 1 || check.At(0, 0) != "ok") {
    LOG_ERROR("uploaded database is damaged");
    return false;
  }
  // Any trigger or view fails the check.
  if (DB_CountRows(db.get(), "select name from sqlite_master where type in ('trigger','view');") != 0) {
    LOG_ERROR("uploaded database holds triggers or views");
    return false;
  }
  DbTable columns;
  // Column 1 of table_info is the column name. A database without T_CARD gives no rows, so both
  // flags stay false.
  if (DB_GetTable(db.get(), &columns, "PRAGMA table_info(T_CARD);") != 0) return false;
  bool has_room = false, has_card = false;
  for (int row = 0; row < columns.rows; ++row) {
    has_room |= columns.At(row, 1) == "room";
    has_card |= columns.At(row, 1) == "card";
  }
  if (!has_room || !has_card) LOG_ERROR("uploaded database has no card table");
  return has_room && has_card;
}

// Rewrites one login file in place (its owner and mode stay the web server's).
bool ShiftLoginFile(const std::string& mapped, long offset) {
  // O_NOFOLLOW refuses a symbolic link as the final path part. Editing the open file in place,
  // rather than replacing it, keeps its owner and mode.
  int fd = open(mapped.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[kMaxLoginFile + 1];
  ssize_t got = read(fd, buffer, kMaxLoginFile);
  if (got <= 0) {
    close(fd);
    return false;
  }
  buffer[got] = '\0';
  std::string text(buffer, static_cast<size_t>(got));
  // A file without "clientIp:" is left unchanged and is not counted.
  size_t ip_at = text.find("clientIp:");
  if (ip_at == std::string::npos) {
    close(fd);
    return false;
  }
  std::string ip = text.substr(ip_at + strlen("clientIp:"));
  ip.resize(strcspn(ip.c_str(), "\r\n"));
  // With no "lastUpdateTime:" the current time is written, unshifted. For example, 1000 with
  // offset -300 becomes 700, and with offset -1500 it becomes -500, which is raised to 0.
  long long when = static_cast<long long>(Plat_Time());
  size_t time_at = text.find("lastUpdateTime:");
  if (time_at != std::string::npos)
    when = strtoll(text.c_str() + time_at + strlen("lastUpdateTime:"), nullptr, 10) + offset;
  if (when < 0) when = 0;
  char out[512];
  // The file is rewritten with only these two fields in this order; anything else in it is
  // dropped.
  int length = snprintf(out, sizeof(out), "lastUpdateTime:%u\nclientIp:%s", static_cast<unsigned>(when), ip.c_str());
  // snprintf returns the untruncated length, so it is capped at the 511 bytes that out holds.
  if (length >= static_cast<int>(sizeof(out))) length = sizeof(out) - 1;
  // The write counts as done only if every byte was written after truncation.
  bool ok = ftruncate(fd, 0) == 0 && pwrite(fd, out, static_cast<size_t>(length), 0) == length;
  close(fd);
  return ok;
}
}  // namespace

int WebExportCfg(const ProgressCommand* command) { return Export(command, kCardDatabasePath, kSettingsExport); }

int WebExportLog(const ProgressCommand* command) { return Export(command, kOperationLogDbPath, kSettingsExport); }

int WebExportUser(const ProgressCommand* command) { return Export(command, kCardDatabasePath, kUserExport); }

int WebImportCfg(const ProgressCommand* command) {
  cJSON* object = cJSON_Parse(command->data);
  std::string name, md5;
  bool given =
      WebJsonText(object, "Filename", &name) == kWebValueFound && WebJsonText(object, "MD5", &md5) == kWebValueFound;
  cJSON_Delete(object);
  // The web process names a file of its upload folder, nothing else.
  if (!given || !IsPlainFileName(name) || !IsMd5Text(md5)) {
    LOG_ERROR("import refused: no plain file name and checksum");
    WebReply(command, kWebFail);
    return -1;
  }
  std::string path = std::string(kWebUploadFolder) + name;
  if (CheckFileMd5(path.c_str(), md5.c_str()) != 0) {
    LOG_ERROR("import refused: %s does not match its checksum", name.c_str());
    WebReply(command, kWebFail);
    return -1;
  }
  // The content is checked before CopyDatabase replaces the card database with the new copy.
  if (!IsCardDatabase(path.c_str()) || CopyDatabase(path.c_str(), kCardDatabasePath) != 0) {
    WebReply(command, kWebFail);
    return -1;
  }
  // Runs only after the new database is in place.
  DB_Update();
  UpdateCardCount();
  WebReply(command, kWebSuccess);
  return 0;
}

// Returns the number of files shifted. A folder that cannot be opened gives 0.
int ShiftWebLoginFiles(long offset) {
  std::string folder = Plat_Path("/tmp");
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return 0;
  int shifted = 0;
  while (struct dirent* entry = readdir(dir)) {
    // The name only has to contain "sess_", anywhere in it.
    if (strstr(entry->d_name, "sess_") == nullptr) continue;
    std::string mapped = folder + "/" + entry->d_name;
    struct stat info;
    // lstat does not follow links, so links, folders and other non-regular entries are skipped.
    if (lstat(mapped.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (ShiftLoginFile(mapped, offset)) ++shifted;
  }
  closedir(dir);
  return shifted;
}
