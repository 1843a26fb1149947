// SD-card probes and space keeping: the oldest day folder's files go first.
#include "OrviSDCard.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "Common/DebugLog.h"
#include "Media/mp4Encode.h"
#include "platform/FileSystem.h"
#include "platform/Paths.h"

namespace {
// device_lock covers only device_path and space_lock covers only space, so a mount probe and a
// space refresh never wait for each other.
std::mutex device_lock;
std::mutex space_lock;
SdSpace space{0, 0, 0};
// "/dev/mmcblk0p1" has 14 characters. A mount-table name longer than 15 is refused before it could
// be cut short by the copy.
constexpr size_t kDevicePathMax = 15;  // characters of a card node from the mount table
char device_path[32] = "/dev/mmcblk0";

// Files in folder with this extension may be deleted until the card has wanted_kb free. For
// recordings that is 307200 KB, which is 300 MB.
struct SpaceRule {
  const char* folder;
  const char* extension;
  unsigned long long wanted_kb;
};
const SpaceRule kSpaceRules[] = {
    {"/mnt/sdcard/DVR", ".mp4", 307200},
    {"/mnt/sdcard/DCIM", ".jpg", 102400},
};

bool Exists(const char* device) {
  struct stat info;
  return stat(Plat_Path(device).c_str(), &info) == 0;
}

// All names have exactly eight digits and the same length, so std::sort's string order equals
// numeric order and the smallest number comes first.
bool IsDayFolderName(const char* name) {
  if (strlen(name) != 8) return false;
  for (int i = 0; i < 8; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

bool HasExtension(const std::string& name, const char* extension) {
  size_t length = strlen(extension);
  return name.size() > length && name.compare(name.size() - length, length, extension) == 0;
}

// The card is outside input: symbolic links are never followed, only real
// folders and regular files are listed.
bool IsKind(const std::string& path, bool folder) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return false;
  return folder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
}

constexpr size_t kMaxDayFolders = 300;

// A root that cannot be opened gives an empty list, so callers simply do nothing.
std::vector<std::string> DayFolders(const std::string& root) {
  std::vector<std::string> names;
  DIR* folder = opendir(root.c_str());
  if (folder == nullptr) return names;
  while (struct dirent* entry = readdir(folder)) {
    if (IsDayFolderName(entry->d_name) && IsKind(root + "/" + entry->d_name, true)) names.push_back(entry->d_name);
  }
  closedir(folder);
  std::sort(names.begin(), names.end());
  // Only the 300 lowest-numbered folders are kept after sorting; folders beyond them are not
  // visited in this pass.
  if (names.size() > kMaxDayFolders) names.resize(kMaxDayFolders);
  return names;
}

// Regular files of a folder (extension null: all), sorted by name.
std::vector<std::string> Files(const std::string& dir, const char* extension) {
  std::vector<std::string> names;
  DIR* folder = opendir(dir.c_str());
  if (folder == nullptr) return names;
  while (struct dirent* entry = readdir(folder)) {
    if (extension != nullptr && !HasExtension(entry->d_name, extension)) continue;
    if (IsKind(dir + "/" + entry->d_name, false)) names.push_back(entry->d_name);
  }
  closedir(folder);
  std::sort(names.begin(), names.end());
  return names;
}

// Uses the blocks available to unprivileged users, multiplied in 64 bits before the division. For
// example, 1000 blocks of 4096 bytes give 4000 KB.
int FreeKb(unsigned long long* free_kb) {
  struct statfs info;
  if (Plat_StatFs("/mnt/sdcard", &info) != 0) return -1;
  *free_kb = static_cast<unsigned long long>(info.f_bavail) * static_cast<unsigned long long>(info.f_bsize) / 1024ULL;
  return 0;
}
}  // namespace

int CheckSDCardMount() {
  // Opening the whole-disk node is the card-present test; the descriptor is only needed to prove
  // it opens.
  int fd = open(Plat_Path("/dev/mmcblk0").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SD_STATE_NO_CARD;
  close(fd);
  {
    std::lock_guard<std::mutex> guard(device_lock);
    // This default is set before the mount table is read, so a card missing from the table still
    // leaves a usable path: the first partition if it exists, else the whole disk.
    snprintf(device_path, sizeof(device_path), "%s", Exists("/dev/mmcblk0p1") ? "/dev/mmcblk0p1" : "/dev/mmcblk0");
  }

  std::ifstream mounts(Plat_Path("/proc/mounts"));
  if (!mounts) return SD_STATE_NO_READ;
  std::string line;
  while (std::getline(mounts, line)) {
    char device[128], mount_point[128], type[32];
    // Each field is read with a width one less than its buffer, so long entries are cut rather
    // than overflowed.
    if (sscanf(line.c_str(), "%127s %127s %31s", device, mount_point, type) != 3) continue;
    // The first line naming a card node mounted on "/mnt/sdcard" decides the state; later lines
    // are not read.
    if (strncmp(device, "/dev/mmcblk", 11) != 0 || strcmp(mount_point, "/mnt/sdcard") != 0) continue;
    // The node the card is mounted from is the one to remount or format; a
    // name that is no card node is refused and never used.
    if (strlen(device) > kDevicePathMax || !IsSDCardNode(device)) return SD_STATE_NOT_MOUNTED;
    {
      std::lock_guard<std::mutex> guard(device_lock);
      // The width of 15 matches kDevicePathMax, which was already checked above.
      snprintf(device_path, sizeof(device_path), "%.15s", device);
    }
    // Mount options follow the type field, so " ro," matches when read-only is the first option.
    if (line.find(" ro,") != std::string::npos) return SD_STATE_NOT_MOUNTED;
    if (strcmp(type, "vfat") != 0 && strcmp(type, "exfat") != 0) return SD_STATE_NOT_MOUNTED;
    if (!Exists(device)) return SD_STATE_NOT_MOUNTED;
    return SD_STATE_MOUNTED;
  }
  return SD_STATE_NOT_MOUNTED;
}

// Accepts digits, then optionally 'p' and more digits, then the end of the string. For example,
// "/dev/mmcblk1p2" gives 1, while "/dev/mmcblk0p", "/dev/mmcblk" and "/dev/mmcblk0x" give 0.
int IsSDCardNode(const char* path) {
  if (path == nullptr || strncmp(path, "/dev/mmcblk", 11) != 0) return 0;
  const char* c = path + 11;
  if (*c < '0' || *c > '9') return 0;
  while (*c >= '0' && *c <= '9') ++c;
  if (*c == 'p') {
    ++c;
    if (*c < '0' || *c > '9') return 0;
    while (*c >= '0' && *c <= '9') ++c;
  }
  return *c == '\0' ? 1 : 0;
}

const char* GetSDCardDevicePath() {
  // Each thread gets its own copy, which stays unchanged until that same thread calls again, even
  // if another thread sets a new path.
  static thread_local char copy[32];
  std::lock_guard<std::mutex> guard(device_lock);
  snprintf(copy, sizeof(copy), "%s", device_path);
  return copy;
}

void SetSDCardDevicePath(const char* path) {
  std::lock_guard<std::mutex> guard(device_lock);
  // A null path restores the whole-disk default; longer paths are cut to 31 characters.
  snprintf(device_path, sizeof(device_path), "%s", path != nullptr ? path : "/dev/mmcblk0");
}

// The pairs are read at offsets 0, 2, 4 and 7, 9, 11. For example, "235959_000102.mp4" gives 23,
// 59, 59, 0, 1, 2, while an hour of "24" is refused.
int ParseRecordingName(const char* name, int times[6]) {
  // "hhmmss_hhmmss.mp4"
  if (name == nullptr || strlen(name) != 17 || strcmp(name + 13, ".mp4") != 0 || name[6] != '_') return 0;
  const int limits[3] = {24, 60, 60};
  for (int i = 0; i < 6; ++i) {
    const char* two = name + (i < 3 ? 2 * i : 7 + 2 * (i - 3));
    if (two[0] < '0' || two[0] > '9' || two[1] < '0' || two[1] > '9') return 0;
    times[i] = (two[0] - '0') * 10 + (two[1] - '0');
    // i % 3 maps both hour fields (i 0 and 3) to the limit 24 and the minute and second fields to
    // 60.
    if (times[i] >= limits[i % 3]) return 0;
  }
  return 1;
}

// Any regular file whose name does not parse is removed, whatever its extension. The recording
// being written is spared by comparing both paths after Plat_Path mapping.
void ClearBadFile() {
  std::string root = Plat_Path("/mnt/sdcard/DVR");
  std::string active = ActiveRecordPath();
  // An empty active path maps to an empty string, which no built file path can equal, so nothing
  // is spared.
  std::string active_mapped = active.empty() ? std::string() : Plat_Path(active);
  for (const std::string& day : DayFolders(root)) {
    std::string dir = root + "/" + day;
    for (const std::string& name : Files(dir, nullptr)) {
      int times[6];
      std::string path = dir + "/" + name;
      if (ParseRecordingName(name.c_str(), times) || path == active_mapped) continue;
      LOG_INFO("this file cannot play %s", path.c_str());
      remove(path.c_str());
    }
    // Only an empty folder goes; a sub-folder or any other entry keeps it.
    if (rmdir(dir.c_str()) == 0) LOG_INFO("rm %s -rf", dir.c_str());
  }
}

int FreeSize(int kind) {
  // The kind is checked before it indexes kSpaceRules. The mount probe also refreshes the device
  // path as it runs.
  if (kind < 0 || kind > 1 || CheckSDCardMount() != SD_STATE_MOUNTED) {
    LOG_ERROR("SD Card abnormal");
    return -1;
  }
  const SpaceRule& rule = kSpaceRules[kind];
  unsigned long long free_kb = 0;
  if (FreeKb(&free_kb) != 0) {
    LOG_ERROR("SD Card abnormal");
    return -1;
  }
  // When enough space is already free, nothing is deleted and nothing is scanned.
  if (free_kb >= rule.wanted_kb) return 0;
  // Only recordings get the bad-name cleanup, and it runs before the active path is read for the
  // loop below.
  if (kind == 0) ClearBadFile();
  std::string active = ActiveRecordPath();
  std::string active_mapped = active.empty() ? std::string() : Plat_Path(active);

  std::string root = Plat_Path(rule.folder);
  // Folders are taken lowest number first, and files within a folder in name order. For recordings
  // the name starts with hhmmss, so the earliest start in that folder goes first.
  for (const std::string& day : DayFolders(root)) {
    std::string day_dir = root + "/" + day;
    LOG_INFO("Oldest Dir Name = %s", day_dir.c_str());
    for (const std::string& name : Files(day_dir, rule.extension)) {
      std::string path = day_dir + "/" + name;
      if (path == active_mapped) continue;
      // A file that cannot be removed is logged and skipped; the loop moves on to the next file.
      if (remove(path.c_str()) != 0) {
        LOG_ERROR("remove %s failed", path.c_str());
        continue;
      }
      LOG_INFO("removed %s", path.c_str());
      // Free space is re-read after each removal. The function returns as soon as the threshold is
      // met, possibly mid-folder, so that folder is kept.
      if (FreeKb(&free_kb) == 0 && free_kb >= rule.wanted_kb) return 0;
    }
    rmdir(day_dir.c_str());  // only succeeds once the folder is empty
  }
  // Returns 0 even when every eligible file is gone and the threshold was still not reached.
  return 0;
}

#ifndef DOORPANEL_CLOUD
// The non-cloud build has no playback, so this does nothing.
void StopPlayback() {}
#endif

// Prefers the fragment size and falls back to the block size when it is 0. Free blocks are capped
// at the total so the used count cannot go below zero. For example, 1000000 blocks of 4096 bytes
// with 250000 free give total 4000000, used 3000000 and free 1000000 KB.
int Orvi_RefreshSdSpace(SdSpace* out) {
  struct statfs info;
  int ret = Plat_StatFs("/mnt/sdcard", &info);
  std::lock_guard<std::mutex> guard(space_lock);
  // On failure the kept record is left unchanged, and out still receives it.
  if (ret == 0) {
    uint64_t fragment = info.f_frsize != 0 ? static_cast<uint64_t>(info.f_frsize) : static_cast<uint64_t>(info.f_bsize);
    uint64_t blocks = info.f_blocks;
    uint64_t free_blocks = info.f_bfree <= info.f_blocks ? info.f_bfree : info.f_blocks;
    space.total_kb = static_cast<uint32_t>(blocks * fragment / 1024);
    space.used_kb = static_cast<uint32_t>((blocks - free_blocks) * fragment / 1024);
    space.free_kb = static_cast<uint32_t>(free_blocks * fragment / 1024);
  }
  if (out != nullptr) *out = space;
  return ret == 0 ? 0 : -1;
}

SdSpace Orvi_GetSdSpace() {
  std::lock_guard<std::mutex> guard(space_lock);
  return space;
}

void Orvi_SdSpaceResetForTest() {
  std::lock_guard<std::mutex> guard(space_lock);
  space = SdSpace{0, 0, 0};
}
