// The SD-card hooks of the cloud SDK. The remount runs "umount" and "mount"
// through the platform runner with argument vectors: the device path comes
// from "/proc/mounts" and must look like a card node before it is used.
#include "orvi/cloud/OrviSdHooks.h"

#include <cstdio>
#include <string>
#include <vector>

#include "Common/ThreadUtil.h"
#include "orvi/OrviConfig.h"
#include "orvi/OrviSDCard.h"
#include "platform/Shell.h"

namespace {

// The text before the first newline, or all of it when there is none.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

int IPC_APP_sd_get_mount_status() { return CheckSDCardMount(); }

void IPC_APP_sd_remount() {
  if (CheckSDCardMount() == SD_STATE_MOUNTED) {
    printf("sd don't need to remount!\r\n");
    return;
  }
  printf("remount_sd_card ..... \r\n");
  std::string device = GetSDCardDevicePath();
  // A device path that does not look like a card node stops the remount before anything is
  // unmounted.
  if (!IsSDCardNode(device.c_str())) {
    printf("remount_sd_card failed\r\n");
    return;
  }
  std::string output;
  // The unmount's exit status is ignored; its output is kept and sent with the mount's output.
  Plat_Exec({"umount", device}, &output);
  SleepMs(1000);
  std::string mounted;
  int ret = Plat_Exec({"mount", "-t", "auto", device, kSdMountPath}, &mounted);
  output += mounted;
  // A failed mount counts as failed only when neither command printed anything; otherwise the
  // first line of the joined output is printed.
  if (ret != 0 && output.empty()) {
    printf("remount_sd_card failed\r\n");
    return;
  }
  printf("%s\r\n", FirstLine(output).c_str());
}

void IPC_APP_sd_get_capacity(uint32_t* total, uint32_t* used, uint32_t* free_kb) {
  SdSpace space{0, 0, 0};
  // When the card cannot be read, all three values are reported as 0.
  if (Orvi_RefreshSdSpace(&space) != 0) {
    printf("statfs failed!/n\r\n");
    space = SdSpace{0, 0, 0};
  }
  if (total != nullptr) *total = space.total_kb;
  if (used != nullptr) *used = space.used_kb;
  if (free_kb != nullptr) *free_kb = space.free_kb;
  printf("sd capacity: total: %d KB, used %d KB, free %d KB\r\n", static_cast<int>(space.total_kb),
         static_cast<int>(space.used_kb), static_cast<int>(space.free_kb));
}

const char* IPC_APP_sd_get_mount_path() { return kSdMountPath; }

int IPC_APP_sd_get_record_mode() {
  // Recording switched off gives 0 whatever the mode; otherwise a nonzero mode setting gives 2 and
  // zero gives 1.
  if (Orvi_ReadConfigNumber("orvi_sd_record_on_off", 0) == 0) return 0;
  return Orvi_ReadConfigNumber("orvi_sd_record_mode", 0) != 0 ? 2 : 1;
}

int IPC_APP_sd_storage_init(const char* path) {
  printf("Dbg:Init Stream_Storage SD:%s\r\n", path != nullptr ? path : "");
  // The given path is only logged; the device path is always set to the same fixed node.
  SetSDCardDevicePath("/dev/mmcblk0p1");
  return 0;
}
