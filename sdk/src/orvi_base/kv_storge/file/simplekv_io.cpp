// File access of the key-value engine. Descriptors, not streams: every write
// reaches the kernel at once, and fsync decides when it is durable.
#include "orvi_base/kv_storge/file/simplekv_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Common/WriteTemp.h"
#include "orvi_base/kv_storge/file/simplekv.h"
#include "orvi_base/log/uni_log.h"

namespace {

std::atomic<SimplekvPwriteFn> g_pwrite{nullptr};

const size_t kChunk = 1024;

// The key file holds the key with the bytes of each pair swapped and the two
// halves exchanged; both steps together move byte i to i ^ 9.
void shuffle_key(const uint8_t in[16], uint8_t out[16]) {
  for (int i = 0; i < 16; ++i) out[i ^ 9] = in[i];
}

}  // namespace

void simplekv_set_pwrite_fn(SimplekvPwriteFn fn) { g_pwrite.store(fn); }

int kv_pread_all(int fd, void* buf, size_t len, off_t off) {
  size_t done = 0;
  auto* bytes = static_cast<uint8_t*>(buf);
  while (done < len) {
    ssize_t n = pread(fd, bytes + done, len - done, off + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int>(done);
}

int kv_pwrite_all(int fd, const void* buf, size_t len, off_t off) {
  SimplekvPwriteFn fn = g_pwrite.load();
  size_t done = 0;
  const auto* bytes = static_cast<const uint8_t*>(buf);
  while (done < len) {
    ssize_t n = fn != nullptr ? fn(fd, bytes + done, len - done, off + static_cast<off_t>(done))
                              : pwrite(fd, bytes + done, len - done, off + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? -errno : -EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

int64_t kv_file_size(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -errno;
  return st.st_size;
}

int kv_copy_fd(int src_fd, int dst_fd) {
  int64_t size = kv_file_size(src_fd);
  if (size < 0) return static_cast<int>(size);
  uint8_t chunk[kChunk];
  for (int64_t off = 0; off < size; off += static_cast<int64_t>(kChunk)) {
    size_t want = size - off < static_cast<int64_t>(kChunk) ? static_cast<size_t>(size - off) : kChunk;
    int got = kv_pread_all(src_fd, chunk, want, off);
    if (got != static_cast<int>(want)) return got < 0 ? got : -EIO;
    int ret = kv_pwrite_all(dst_fd, chunk, want, off);
    if (ret != 0) return ret;
  }
  if (ftruncate(dst_fd, size) != 0 || fsync(dst_fd) != 0) return -errno;
  return 0;
}

int kv_write_image(int dst_fd, const uint8_t* buf, uint32_t len) {
  int ret = kv_pwrite_all(dst_fd, buf, len, 0);
  if (ret != 0) return ret;
  if (ftruncate(dst_fd, len) != 0 || fsync(dst_fd) != 0) return -errno;
  return 0;
}

int kv_key_file_read(const char* path, uint8_t key[16]) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  uint8_t stored[16];
  int got = kv_pread_all(fd, stored, sizeof(stored), 0);
  close(fd);
  if (got != static_cast<int>(sizeof(stored))) {
    PR_ERR("read db enc key fails");
    return -1;
  }
  shuffle_key(stored, key);
  memset(stored, 0, sizeof(stored));
  return 0;
}

int kv_key_file_write(const char* path, const uint8_t key[16]) {
  // The temporary is named like every rewrite's, so the start-up clean-up
  // removes one that a crash left (it holds the key).
  uint8_t stored[16];
  shuffle_key(key, stored);
  int ret = ReplaceFileWhole(path, stored, sizeof(stored), 0600);
  memset(stored, 0, sizeof(stored));
  if (ret != 0) {
    PR_ERR("write db enc key fails %d", ret);
    return -1;
  }
  return 0;
}
