// Whole-file reads and safe whole-file rewrites of device files.
#include "FileUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include "DebugLog.h"
#include "WriteTemp.h"
#include "platform/Paths.h"

// A null path, or null data with a nonzero length, gives -1; null data with length 0 writes an
// empty file. ReplaceFileWhole reports failure as a negative errno, hence strerror(-result).
int WriteFileAtomic(const char* path, const void* data, size_t len) {
  if (path == nullptr || (data == nullptr && len > 0)) return -1;
  std::string target = Plat_Path(path);
  if (Plat_MakeParentDirs(target) != 0) {
    LOG_ERROR("cannot create the folder of %s: %s", path, strerror(errno));
    return -1;
  }
  // Other processes (web server, tools) read our settings files.
  int result = ReplaceFileWhole(target, data, len, 0644);
  if (result != 0) {
    LOG_ERROR("cannot write %s: %s", path, strerror(-result));
    return -1;
  }
  return 0;
}

// An empty string replaces the file with an empty one.
int WriteFileAtomic(const char* path, const std::string& text) {
  return WriteFileAtomic(path, text.data(), text.size());
}

// Reads in 4 KiB chunks, never asking for more than the bytes still allowed, and retries reads
// interrupted by a signal. Only a failed open returns -1: a read error ends the loop and returns 0
// with what was read so far, and max_bytes 0 gives empty text.
int ReadFileLimited(const char* path, size_t max_bytes, std::string* text) {
  if (path == nullptr || text == nullptr) return -1;
  text->clear();
  int fd = open(Plat_Path(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char chunk[4096];
  while (text->size() < max_bytes) {
    size_t want = max_bytes - text->size();
    if (want > sizeof(chunk)) want = sizeof(chunk);
    ssize_t got = read(fd, chunk, want);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text->append(chunk, static_cast<size_t>(got));
  }
  close(fd);
  return 0;
}

int DeviceFileExists(const char* path) {
  if (path == nullptr) return 0;
  return access(Plat_Path(path).c_str(), F_OK) == 0 ? 1 : 0;
}

namespace {
// A failed removal leaves its parent too, which the final check sees.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  // Returning 0 keeps nftw walking after a failed removal.
  remove(path);
  return 0;
}
}  // namespace

// A path that is already absent counts as success. FTW_DEPTH visits children before their folder,
// and success is judged only by whether the path still exists afterwards.
int RemoveDeviceTree(const char* path) {
  if (path == nullptr) return -1;
  std::string mapped = Plat_Path(path);
  if (access(mapped.c_str(), F_OK) != 0) return 0;
  nftw(mapped.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  return access(mapped.c_str(), F_OK) != 0 ? 0 : -1;
}

namespace {
// Removes the regular files of a device folder whose name `matches` accepts.
int RemoveMatching(const std::string& folder, const std::function<bool(const std::string&)>& matches) {
  std::string mapped = Plat_Path(folder.c_str());
  DIR* dir = opendir(mapped.c_str());
  // A missing folder counts as nothing removed; the matcher also sees . and .., which the
  // regular-file check below drops.
  if (dir == nullptr) return 0;
  int removed = 0;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (!matches(name)) continue;
    std::string path = mapped + "/" + name;
    struct stat info;
    // Links and folders are never ours to remove.
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (unlink(path.c_str()) != 0) {
      LOG_ERROR("cannot remove %s/%s: %s", folder.c_str(), name.c_str(), strerror(errno));
      continue;
    }
    LOG_WARN("removed %s/%s, left by an interrupted write", folder.c_str(), name.c_str());
    ++removed;
  }
  closedir(dir);
  return removed;
}
}  // namespace

// The path is split at its last slash: "/a/b/conf" gives folder "/a/b" and name "conf", "/conf"
// gives folder "/". A path without a slash or ending in one removes nothing; with old_suffix
// ".bak", "conf.bak" also matches.
int RemoveWriteLeftovers(const char* path, const char* old_suffix) {
  if (path == nullptr) return 0;
  std::string target = path;
  size_t slash = target.rfind('/');
  if (slash == std::string::npos || slash + 1 == target.size()) return 0;
  std::string folder = slash == 0 ? "/" : target.substr(0, slash);
  std::string name = target.substr(slash + 1);
  std::string old_name = old_suffix != nullptr && old_suffix[0] != '\0' ? name + old_suffix : std::string();
  return RemoveMatching(folder, [&name, &old_name](const std::string& entry) {
    return IsWriteTempOf(entry.c_str(), name.c_str()) || (!old_name.empty() && entry == old_name);
  });
}

int RemoveFolderWriteLeftovers(const char* folder, const char* old_suffix) {
  if (folder == nullptr) return 0;
  std::string suffix = old_suffix != nullptr ? old_suffix : "";
  return RemoveMatching(folder, [&suffix](const std::string& entry) {
    if (IsWriteTemp(entry.c_str())) return true;
    // The old fixed name: "<name><suffix>", where the name has no dot of its own.
    if (suffix.empty() || entry.size() <= suffix.size() ||
        entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) != 0) {
      return false;
    }
    // With suffix ".old": "volume.old" matches, since its only dot starts the suffix; "a.b.old"
    // and ".old" itself do not.
    return entry.find('.') == entry.size() - suffix.size();
  });
}
