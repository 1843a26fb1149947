// Names and creation of the temporary files of whole-file rewrites.
#include "WriteTemp.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace {
constexpr char kMark[] = ".doorpanel-tmp.";
// sizeof counts the terminating NUL, so this is the 15 visible characters of the mark, the count
// that IsWriteTempOf compares with strncmp.
constexpr size_t kMarkLength = sizeof(kMark) - 1;
constexpr size_t kRandomLength = 6;

// The part behind the mark: exactly what mkstemp puts in place of "XXXXXX".
bool IsRandomPart(const char* text) {
  // The length check comes first, so "abc12" or "abc1234" fail before any character is looked at.
  if (strlen(text) != kRandomLength) return false;
  for (const char* c = text; *c; ++c) {
    if (!isalnum(static_cast<unsigned char>(*c))) return false;
  }
  return true;
}
// write may take fewer bytes than asked, so this loops until everything is out and retries after
// EINTR. A zero return with no error becomes -EIO, which keeps the loop from spinning forever.
int WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t written = write(fd, data, len);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return written < 0 ? -errno : -EIO;
    data += written;
    len -= static_cast<size_t>(written);
  }
  return 0;
}

// The rename is only durable once the folder entry is on disk too.
void SyncFolder(const std::string& path) {
  size_t slash = path.rfind('/');
  // Examples: "/data/a.conf" gives "/data", "/a.conf" gives "/", and "a.conf" gives ".".
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Errors are ignored here because the rename has already replaced the target.
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}
}  // namespace

int CreateWriteTemp(const std::string& target, std::string* temp) {
  if (temp == nullptr || target.empty()) {
    errno = EINVAL;
    return -1;
  }
  *temp = target + kMark + std::string(kRandomLength, 'X');
  return mkostemp(temp->data(), O_CLOEXEC);
}

int IsWriteTempOf(const char* name, const char* target_name) {
  if (name == nullptr || target_name == nullptr || target_name[0] == '\0') return 0;
  size_t length = strlen(target_name);
  // The target name must be a prefix and the mark must follow at exactly that offset. For
  // "a.conf", "a.conf.doorpanel-tmp.Ab3xY9" gives 1 and "b.a.conf.doorpanel-tmp.Ab3xY9" gives 0.
  if (strncmp(name, target_name, length) != 0 || strncmp(name + length, kMark, kMarkLength) != 0) return 0;
  return IsRandomPart(name + length + kMarkLength) ? 1 : 0;
}

int IsWriteTemp(const char* name) {
  if (name == nullptr) return 0;
  const char* mark = strstr(name, kMark);
  // The first mark is the writer's: a target name never holds one itself.
  if (mark == nullptr || mark == name) return 0;
  return IsRandomPart(mark + kMarkLength) ? 1 : 0;
}

int ReplaceFileWhole(const std::string& target, const void* data, size_t len, mode_t mode) {
  if (target.empty() || (data == nullptr && len > 0)) return -EINVAL;
  std::string temp;
  int fd = CreateWriteTemp(target, &temp);
  if (fd < 0) return -errno;
  // The mode is set before the rename, so the target never appears with the 0600 that mkostemp
  // gave the temporary.
  int result = fchmod(fd, mode) == 0 ? 0 : -errno;
  if (result == 0) result = WriteAll(fd, static_cast<const char*>(data), len);
  if (result == 0 && fsync(fd) != 0) result = -errno;
  // close runs on every path, but its error counts only when no earlier step failed.
  if (close(fd) != 0 && result == 0) result = -errno;
  if (result == 0 && rename(temp.c_str(), target.c_str()) != 0) result = -errno;
  if (result != 0) {
    // This runs on every failure, including a failed rename, so no temporary stays behind.
    unlink(temp.c_str());
    return result;
  }
  SyncFolder(target);
  return 0;
}
