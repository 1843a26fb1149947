// File-system statistics of the simulated board.
#include "platform/FileSystem.h"

#include <ftw.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "platform/Paths.h"

namespace {
std::mutex walk_lock;  // nftw has no user argument
// Summed by AddFileSize during one walk; touched only under walk_lock.
long long used_bytes = 0;

int AddFileSize(const char*, const struct stat* info, int type, struct FTW*) {
  // Only regular files count; with FTW_PHYS symbolic links are reported as links and not followed.
  if (type == FTW_F) used_bytes += info->st_size;
  return 0;
}

// The capacity_kb value from sdcard.ini; -1 when the file or key is missing.
long long SimulatedCapacityKb() {
  std::ifstream in(Plat_SimPath("sdcard.ini"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("capacity_kb=", 0) == 0) return atoll(line.c_str() + 12);
  }
  return -1;
}
}  // namespace

int Plat_StatFs(const char* path, struct statfs* out) {
  std::string mapped = Plat_Path(path);
  if (statfs(mapped.c_str(), out) != 0) return -1;
  // Only the card's paths get the simulated size; others keep the host's statistics, as does the
  // card without a capacity.
  if (strncmp(path, "/mnt/sdcard", 11) != 0) return 0;
  long long capacity_kb = SimulatedCapacityKb();
  if (capacity_kb < 0) return 0;
  long long used_kb;
  {
    std::lock_guard<std::mutex> guard(walk_lock);
    used_bytes = 0;
    nftw(Plat_Path("/mnt/sdcard").c_str(), AddFileSize, 16, FTW_PHYS);
    // Rounds up to whole kilobytes: 1025 bytes count as 2.
    used_kb = (used_bytes + 1023) / 1024;
  }
  // A card filled past its capacity shows 0 free, never a negative count.
  long long free_kb = capacity_kb > used_kb ? capacity_kb - used_kb : 0;
  // One-kilobyte blocks make the block counts equal the kilobyte figures; the other fields keep
  // the host's values.
  out->f_bsize = 1024;
  out->f_frsize = 1024;
  out->f_blocks = static_cast<fsblkcnt_t>(capacity_kb);
  out->f_bfree = static_cast<fsblkcnt_t>(free_kb);
  out->f_bavail = static_cast<fsblkcnt_t>(free_kb);
  return 0;
}
