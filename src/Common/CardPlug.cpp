// SD-card plug supervision. The mount state comes from the SD probe of the
// cloud integration (5 no card, 0 mount table unreadable, 2 abnormal, 1 normal);
// mount and umount run as programs with argument vectors.
#include "CardPlug.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "DebugLog.h"
#include "Media/mp4Encode.h"
#include "ThreadUtil.h"
#include "orvi/OrviCloud.h"
#include "orvi/OrviSDCard.h"
#include "platform/Paths.h"
#include "platform/Shell.h"

namespace {
constexpr const char* kMountPoint = "/mnt/sdcard";

std::atomic<int> presence_reported{0};
std::atomic<int> mounted{0};
std::atomic<int> abnormal_hold{0};

// Whether any card slot is active ("/sys/class/mmc_host/" lists one).
bool HasMmcHost() {
  DIR* dir = opendir(Plat_Path("/sys/class/mmc_host").c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

// Only plain card node names reach the mount command.
bool IsCardNodeName(const char* name) {
  if (strncmp(name, "mmcblk", 6) != 0 || strlen(name) > 16) return false;
  for (const char* c = name + 6; *c; ++c) {
    if (!((*c >= '0' && *c <= '9') || *c == 'p')) return false;
  }
  return true;
}

void Remount(const char* device) {
  Plat_Exec({"umount", kMountPoint}, nullptr);
  mkdir(Plat_Path(kMountPoint).c_str(), 0777);
  MountSdCard(device);
}

// Stops what uses the card, then mounts it afresh; false without a card node.
bool RemountCard() {
  char device[64];
  if (GetMmcDevice(device, sizeof(device)) != 0) return false;
  StopPlayback();
  if (IsMP4Recording()) MP4RecordStop();
  Remount(device);
  return true;
}

void* CardPlugEventThread(void*) {
  SetThreadName("CardPlugEventThread");
  for (;;) {
    if (!Orvi_IsSDFormatting()) CheckSdCard();
    SleepMs(200);
  }
  return nullptr;
}
}  // namespace

int StartCardPlugThread() { return CreateDetachedThread(CardPlugEventThread, nullptr, "CardPlugEventThread"); }

int GetMmcDevice(char* output, size_t size) {
  if (output == nullptr || size == 0) return -1;
  output[0] = '\0';
  std::vector<std::string> names;
  DIR* dir = opendir(Plat_Path("/dev").c_str());
  if (dir == nullptr) return -1;
  while (struct dirent* entry = readdir(dir)) {
    if (strncmp(entry->d_name, "mmc", 3) == 0) names.push_back(entry->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  if (names.empty()) return -1;
  // The first two names: the disk and, when there is one, its partition.
  std::string chosen = names[0];
  if (names.size() > 1 && names[1].size() > chosen.size()) chosen = names[1];
  if (!IsCardNodeName(chosen.c_str())) {
    LOG_ERROR("unexpected card node %s", chosen.c_str());
    return -1;
  }
  snprintf(output, size, "/dev/%s", chosen.c_str());
  return 0;
}

int MountSdCard(const char* device) {
  if (device == nullptr || strncmp(device, "/dev/", 5) != 0 || !IsCardNodeName(device + 5)) {
    LOG_ERROR("not a card device: %s", device ? device : "(null)");
    return -1;
  }
  if (Plat_Exec({"mount", "-t", "vfat", "-o", "usefree", device, kMountPoint}, nullptr) == 0) return 0;
  return Plat_Exec({"mount", "-t", "exfat", device, kMountPoint}, nullptr) == 0 ? 0 : -1;
}

void CheckSdCard() {
  if (!HasMmcHost()) {
    CheckSDCardMount();
    if (presence_reported) IPC_APP_report_sd_status_changed(SD_STATE_NO_CARD);
    presence_reported = 0;
    return;
  }
  switch (CheckSDCardMount()) {
    case SD_STATE_NO_READ:
      if (RemountCard()) mounted = 1;
      break;
    case SD_STATE_NOT_MOUNTED:
      if (!abnormal_hold) RemountCard();
      break;
    case SD_STATE_MOUNTED:
      if (!presence_reported) {
        IPC_APP_report_sd_status_changed(SD_STATE_MOUNTED);
        if (!mounted && RemountCard()) mounted = 1;
        presence_reported = 1;
      }
      break;
    case SD_STATE_NO_CARD:
      if (presence_reported) {
        IPC_APP_report_sd_status_changed(SD_STATE_NO_CARD);
        mounted = 0;
        // Only an empty mount point goes: files there would be a stale card's.
        rmdir(Plat_Path(kMountPoint).c_str());
        presence_reported = 0;
      }
      break;
    default:
      break;
  }
}

void SetSdAbnormalHold(int hold) { abnormal_hold = hold ? 1 : 0; }
int IsSdPresenceReported() { return presence_reported; }
int IsSdMounted() { return mounted; }

void CardPlugResetForTest() {
  presence_reported = 0;
  mounted = 0;
  abnormal_hold = 0;
}
