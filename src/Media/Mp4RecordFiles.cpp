// Recording files on the card: the closed name only for a whole file, and
// the start-up sweep of what a crash, a full card or a pulled card left
// behind. The playback index lists every "hhmmss_hhmmss.mp4" of a day folder,
// so that name is kept for files that play. A file without its index ("moov")
// cannot be rebuilt: its audio samples carry no framing of their own, so the
// sample boundaries are lost. Such a file is set aside under a name no list
// takes ("<name>.unfinished"; the card's space keeper removes it first when
// room runs short), and an empty one is removed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Common/DebugLog.h"
#include "Mp4RecordState.h"
#include "mp4Encode.h"
#include "orvi/OrviSDCard.h"
#include "platform/Paths.h"

namespace {
constexpr const char* kRecordFolder = "/mnt/sdcard/DVR";
constexpr const char* kSetAsideSuffix = ".unfinished";
constexpr uint64_t kBoxHeader = 8;
constexpr uint64_t kLargeBoxHeader = 16;

uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

bool AllDigits(const char* text, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// "hhmmss.mp4": the name of a recording that is being written.
bool IsInProgressName(const char* name) {
  return strlen(name) == 10 && AllDigits(name, 6) && strcmp(name + 6, ".mp4") == 0;
}

bool IsDayFolderName(const char* name) { return strlen(name) == 8 && AllDigits(name, 8); }

// Sets a file aside under a name the lists skip; an existing one of that name stays.
void SetAside(const std::string& mapped, const std::string& shown_to) {
  std::string target = Plat_Path(shown_to);
  struct stat info;
  if (lstat(target.c_str(), &info) == 0 || rename(mapped.c_str(), target.c_str()) != 0) {
    LOG_ERROR("cannot set %s aside: %s", mapped.c_str(), strerror(errno));
    return;
  }
  LOG_WARN("recording without its index set aside as %s", shown_to.c_str());
}

void RemoveEmpty(const std::string& mapped, const std::string& shown) {
  if (unlink(mapped.c_str()) != 0) {
    LOG_ERROR("cannot remove %s: %s", shown.c_str(), strerror(errno));
    return;
  }
  LOG_WARN("empty recording %s removed", shown.c_str());
}

// The names in a folder, read before any of them is renamed or removed.
std::vector<std::string> FolderNames(const std::string& mapped) {
  std::vector<std::string> names;
  DIR* dir = opendir(mapped.c_str());
  if (dir == nullptr) return names;
  while (struct dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
  }
  closedir(dir);
  return names;
}

bool ReadAt(int fd, uint8_t* out, uint64_t count, uint64_t at) {
  return pread(fd, out, count, static_cast<off_t>(at)) == static_cast<ssize_t>(count);
}

// Size of a regular file (links and folders are not recordings); -1 otherwise.
long long RegularFileSize(const std::string& mapped) {
  struct stat info;
  if (lstat(mapped.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  return static_cast<long long>(info.st_size);
}
}  // namespace

int Mp4FileIsWhole(const char* mapped_path) {
  if (mapped_path == nullptr) return 0;
  int fd = open(mapped_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat info;
  bool whole = false;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    uint64_t size = static_cast<uint64_t>(info.st_size);
    uint64_t at = 0;
    bool first = true, moov = false, broken = false;
    // Top-level boxes from the first byte to the last: "ftyp" first, "moov"
    // among them, each inside the file.
    while (at < size) {
      uint8_t header[kLargeBoxHeader];
      if (size - at < kBoxHeader || !ReadAt(fd, header, kBoxHeader, at)) {
        broken = true;
        break;
      }
      uint64_t box = Be32(header);
      uint64_t header_size = kBoxHeader;
      if (box == 1) {
        if (size - at < kLargeBoxHeader || !ReadAt(fd, header + kBoxHeader, kBoxHeader, at + kBoxHeader)) {
          broken = true;
          break;
        }
        box = static_cast<uint64_t>(Be32(header + 8)) << 32 | Be32(header + 12);
        header_size = kLargeBoxHeader;
      } else if (box == 0) {
        box = size - at;  // to the end of the file
      }
      bool is_ftyp = memcmp(header + 4, "ftyp", 4) == 0;
      if (box < header_size || box > size - at || (first && !is_ftyp)) {
        broken = true;
        break;
      }
      if (memcmp(header + 4, "moov", 4) == 0) moov = true;
      first = false;
      at += box;
    }
    whole = !broken && moov;
  }
  close(fd);
  return whole ? 1 : 0;
}

std::string FinishRecordingFile(const std::string& path, const char* end_time) {
  std::string base = path.substr(0, path.rfind(".mp4"));
  std::string closed = base + "_" + end_time + ".mp4";
  std::string mapped = Plat_Path(path);
  long long size = RegularFileSize(mapped);
  if (size == 0) {
    // Nothing reached the card (a full card): nothing to keep.
    RemoveEmpty(mapped, path);
    return std::string();
  }
  if (size < 0 || !Mp4FileIsWhole(mapped.c_str())) {
    LOG_ERROR("MP4 file %s was not finished", path.c_str());
    if (size > 0) SetAside(mapped, closed + kSetAsideSuffix);
    return std::string();
  }
  LOG_INFO("MP4 File Rename: %s -> %s", path.c_str(), closed.c_str());
  if (rename(mapped.c_str(), Plat_Path(closed).c_str()) != 0) {
    perror("rename");
    return std::string();
  }
  return closed;
}

int SweepUnfinishedRecordings() {
  if (CheckSDCardMount() != SD_STATE_MOUNTED) return 0;
  std::string root = Plat_Path(kRecordFolder);
  std::string active = ActiveRecordPath();
  int handled = 0;
  for (const std::string& day : FolderNames(root)) {
    if (!IsDayFolderName(day.c_str())) continue;
    std::string folder = std::string(kRecordFolder) + "/" + day;
    for (const std::string& name : FolderNames(Plat_Path(folder))) {
      int times[6];
      bool closed = ParseRecordingName(name.c_str(), times) == 1;
      if (!closed && !IsInProgressName(name.c_str())) continue;
      std::string path = folder + "/" + name;
      if (path == active) continue;
      std::string mapped = Plat_Path(path);
      long long size = RegularFileSize(mapped);
      if (size < 0) continue;
      if (size == 0) {
        RemoveEmpty(mapped, path);
        ++handled;
      } else if (!closed || !Mp4FileIsWhole(mapped.c_str())) {
        // A file under its start-time name was cut off by a crash or a pulled card.
        SetAside(mapped, path + kSetAsideSuffix);
        ++handled;
      }
    }
  }
  return handled;
}
