// Whole-file rewrites through a temporary file and a rename.
#include "orvi_adapter/utilities/uni_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "Common/WriteTemp.h"

namespace {

// A partial write advances and continues, and EINTR retries. A write of zero bytes counts as -EIO
// so the loop cannot spin.
int write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? -errno : -EIO;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

// The rename only lasts a power cut once the folder entry is on disk too.
void sync_folder(const std::string& path) {
  size_t slash = path.rfind('/');
  // Worked example: "a/b" gives "a", "/x" gives "/", and "x" gives ".".
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Syncing the folder is best effort; failing to open it is ignored.
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

int uni_file_replace(const char* path, const void* data, size_t len) {
  // Null data is accepted only with a length of 0, which writes an empty file.
  if (path == nullptr || path[0] == '\0' || (data == nullptr && len > 0)) return -EINVAL;
  std::string tmp;
  int fd = CreateWriteTemp(path, &tmp);
  if (fd < 0) return -errno;
  int ret = write_all(fd, static_cast<const char*>(data), len);
  if (ret == 0 && fsync(fd) != 0) ret = -errno;
  // close can report a write error that surfaced late, so its result counts as well.
  if (close(fd) != 0 && ret == 0) ret = -errno;
  if (ret == 0 && rename(tmp.c_str(), path) != 0) ret = -errno;
  // The rename comes last, so on any failure the target is unchanged and only the temporary is
  // removed.
  if (ret != 0) {
    unlink(tmp.c_str());
    return ret;
  }
  sync_folder(path);
  return 0;
}
