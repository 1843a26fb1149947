// The door station's system-control callbacks of the cloud SDK. The upgrade
// image is written at each block's offset, so a download that resumes or
// starts over never leaves a byte twice; the script runs only for an image of
// the offered size whose HMAC the SDK verified. Files are removed and copied
// with the file API, never through a shell line.
#include "orvi/cloud/OrviSystemHooks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "Common/CardPlug.h"
#include "Common/DebugLog.h"
#include "Common/DeviceBind.h"
#include "Common/CustomerConfig.h"
#include "Common/FileUtil.h"
#include "Common/Startup.h"
#include "Common/TimeTask.h"
#include "Common/wdt.h"
#include "Media/AlarmProc.h"
#include "Peripheral/LedControl.h"
#include "Peripheral/PCF8563.h"
#include "orvi/OrviCloud.h"
#include "orvi/OrviSDCard.h"
#include "orvi_base/kv_storge/kv_storge.h"
#include "orvi_ipc_sdk/orvi_ipc_sdk.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/Shell.h"

namespace {

constexpr int kRebootReset = 40;
constexpr int kRebootRestart = 48;
constexpr int kRebootNoSdCard = 77;
// The SDK's own files in its storage folder; its two settings files stay.
const char* const kSdkFiles[] = {"/DeviceInfo/orvi/orvi_user.db_bak", "/DeviceInfo/orvi/orvi_user.db",
                                 "/DeviceInfo/orvi/orvi_enckey.db"};

struct UpgradeState {
  std::mutex lock;
  FILE* file = nullptr;
  std::string path;
  uint32_t last_percent = 0;
};
UpgradeState upgrade;
std::atomic<int32_t> zone_offset{0};

void RebootWithReason(const char* function, int reason) {
  printf("%s \033[31m-R-E-B-O-O-T-%d\033[0m\r\n", function, reason);
  fflush(stdout);
  LOG_ERROR("-R-E-B-O-O-T-%d", reason);
  RebootSystem();
}

// Copies a device file, keeping it executable. 0 or -1.
int CopyDeviceFile(const char* from, const char* to) {
  std::string content;
  if (ReadFileLimited(from, 1 << 20, &content) != 0) return -1;
  if (WriteFileAtomic(to, content) != 0) return -1;
  chmod(Plat_Path(to).c_str(), 0755);
  return 0;
}

long long FileSize(const std::string& path) {
  struct stat info;
  return stat(Plat_Path(path.c_str()).c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

void RestartAlarms() {
  AlarmThreadStart();
  printf("Dbg:alarm thread running:%d\r\n", IsAlarmThreadRunning());
}

// A failed or refused upgrade: no partial image stays, motion alarms run again.
void AbandonUpgrade() {
  std::string path;
  {
    std::lock_guard<std::mutex> guard(upgrade.lock);
    if (upgrade.file != nullptr) fclose(upgrade.file);
    upgrade.file = nullptr;
    path = upgrade.path;
  }
  if (!path.empty()) remove(Plat_Path(path.c_str()).c_str());
  RestartAlarms();
}

}  // namespace

int Orvi_ExecCmd(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& word : argv) text += (text.empty() ? "" : " ") + word;
  printf("Exec Cmd:%s\r\n", text.c_str());
  return Plat_Exec(argv, nullptr);
}

void Orvi_DropCaches() {
  FILE* file = fopen(Plat_Path("/proc/sys/vm/drop_caches").c_str(), "w");
  if (file == nullptr) return;
  fputs("3\n", file);
  fclose(file);
}

const char* Orvi_UpgradeImagePath() {
  // The card counts as present once the card-plug supervision reported it.
  // This board does not start that supervision, so the image is kept in RAM
  // and the finished download's mount check decides whether it runs.
  return IsSdPresenceReported() ? kUpgradeImageSd : kUpgradeImageRam;
}

int IPC_APP_upgrade_offer_cb(const FwInfo* fw) {
  if (fw == nullptr) return -2;
  printf("Dbg:Rev Upgrade Info\r\n");
  printf("Dbg:fw->fw_url:%.*s\r\n", static_cast<int>(strcspn(fw->fw_url, "?")), fw->fw_url);
  printf("Dbg:fw->fw_md5:%s\r\n", fw->fw_hmac);
  printf("Dbg:fw->sw_ver:%s\r\n", fw->sw_ver);
  printf("Dbg:fw->file_size:%u\r\n", fw->file_size);
  Orvi_DropCaches();
  AlarmThreadStop();
  {
    std::lock_guard<std::mutex> guard(upgrade.lock);
    if (upgrade.file != nullptr) {
      printf("Err:an upgrade is already running\r\n");
      return -1;
    }
    upgrade.path = Orvi_UpgradeImagePath();
    upgrade.file = fopen(Plat_Path(upgrade.path.c_str()).c_str(), "w+b");
    upgrade.last_percent = 0;
    if (upgrade.file == nullptr) {
      printf("Err:cannot open %s\r\n", upgrade.path.c_str());
      upgrade.path.clear();
    }
  }
  if (upgrade.path.empty()) {
    RestartAlarms();
    return -1;
  }
  LED_SetStatusLight(0, 0);
  LED_SetStatusLight(1, 0);
  int ret = orvi_ipc_start_fw_upgrade(fw, IPC_APP_upgrade_chunk_cb, __IPC_APP_upgrade_notify_cb, &upgrade);
  if (ret != 0) {
    printf("Err:orvi_ipc_start_fw_upgrade %d\r\n", ret);
    AbandonUpgrade();
  }
  fflush(stdout);
  return ret;
}

int IPC_APP_upgrade_chunk_cb(const FwInfo* fw, uint32_t total, uint32_t offset, const uint8_t* data,
                             uint32_t len, void*) {
  printf("Dbg:Rev File Data\r\n");
  printf("Dbg:total_len:%d  fw_url:%.*s\r\n", static_cast<int>(total), static_cast<int>(strcspn(fw->fw_url, "?")),
         fw->fw_url);
  printf("Dbg:Offset:%d Len:%d\r\n", static_cast<int>(offset), static_cast<int>(len));
  uint32_t percent = static_cast<uint32_t>(static_cast<uint64_t>(offset) * 100 / (static_cast<uint64_t>(total) + 1));
  bool lights = false;
  {
    std::lock_guard<std::mutex> guard(upgrade.lock);
    if (static_cast<int64_t>(percent) - static_cast<int64_t>(upgrade.last_percent) > 4) {
      upgrade.last_percent = percent;
      lights = true;
    }
  }
  if (lights) {
    LED_SetStatusLight(0, 255);
    LED_SetStatusLight(1, 255);
  }
  orvi_ipc_upgrade_progress_report(percent);
  std::lock_guard<std::mutex> guard(upgrade.lock);
  if (upgrade.file == nullptr || fseeko(upgrade.file, static_cast<off_t>(offset), SEEK_SET) != 0 ||
      (len > 0 && fwrite(data, 1, len, upgrade.file) != len)) {
    printf("Err:image write failed at %u\r\n", offset);
    return -1;
  }
  return 0;
}

void __IPC_APP_upgrade_notify_cb(const FwInfo* fw, int result, void*) {
  std::string path;
  bool flushed = true;
  {
    std::lock_guard<std::mutex> guard(upgrade.lock);
    if (upgrade.file != nullptr) {
      flushed = fflush(upgrade.file) == 0 && fsync(fileno(upgrade.file)) == 0;
      flushed = fclose(upgrade.file) == 0 && flushed;
    }
    upgrade.file = nullptr;
    path = upgrade.path;
  }
  printf("Dbg:Upgrade Finish\r\n");
  printf("Dbg:download_result:%d fw_url:%.*s\r\n", result, static_cast<int>(strcspn(fw->fw_url, "?")), fw->fw_url);
  long long size = path.empty() ? -1 : FileSize(path);
  if (result == 0 && (!flushed || size != static_cast<long long>(fw->file_size))) {
    printf("Err:image has %lld bytes, %u offered\r\n", size, fw->file_size);
    result = -1;
  }
  if (result != 0) {
    AbandonUpgrade();
    fflush(stdout);
    return;
  }
  orvi_ipc_upgrade_progress_report(100);
  sync();
  WdtDisable();
  if (CheckSDCardMount() != SD_STATE_MOUNTED) {
    RebootWithReason(__func__, kRebootNoSdCard);
    return;
  }
  Orvi_DropCaches();
  if (CopyDeviceFile(kUpgradeScript, kUpgradeScriptCopy) != 0) {
    printf("Err:cannot copy %s\r\n", kUpgradeScript);
    return;
  }
  fflush(stdout);
  Plat_Exec({"sh", kUpgradeScriptCopy}, nullptr);
}

void IPC_APP_Reset_System_CB(int reason) {
  printf("reset ipc success. please restart the ipc %d\r\n", reason);
  IPC_APP_Notify_Event(5);
  // The store is closed before its files go: the SDK's threads go on until the
  // restart, and a write of theirs would otherwise make a new backup file (the
  // engine copies the database there before every change).
  kvs_factory();
  for (const char* file : kSdkFiles) remove(Plat_Path(file).c_str());
  RemoveDeviceTree("/DeviceInfo/orvi.cfgs");
  if (GetBindDeviceCount() == 0) ResetCustomerConfig();
  RebootWithReason(__func__, kRebootReset);
}

void IPC_APP_Restart_Process_CB(void) {
  printf("sdk internal restart request. please restart the ipc\r\n");
  RebootWithReason(__func__, kRebootRestart);
}

int IPC_APP_Sync_Utc_Time() {
  uint32_t utc = 0;
  int32_t zone = 0;
  int ret = orvi_ipc_get_service_time_force(&utc, &zone);
  printf("Get Server Time Success: %lu %d\r\n", static_cast<unsigned long>(utc), ret);
  if (ret != 0) return ret;
  int in_dls = 0;
  ret = orvi_ipc_check_in_dls(utc, &in_dls);
  if (ret != 0) return ret;
  int32_t offset = zone + 3600 * (in_dls ? 1 : 0);
  zone_offset = offset;
  if (IsTimeSyncedByNtp()) {
    printf("Dbg:clock kept (NTP), offset %d\r\n", offset);
    return 0;
  }
  // The system clock runs on local time.
  struct timeval tv;
  tv.tv_sec = static_cast<time_t>(utc) + offset;
  tv.tv_usec = 0;
  if (Plat_SetClock(&tv) != 0) return -1;
  tzset();
  struct tm local;
  time_t seconds = tv.tv_sec;
  gmtime_r(&seconds, &local);
  RtcTime rtc{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
              local.tm_wday};
  PCF8563_SetTime(&rtc);
  printf("Dbg:clock set to local time, offset %d\r\n", offset);
  return 0;
}

int32_t Orvi_GetTimeZoneOffset() { return zone_offset.load(); }

void Orvi_SystemHooksResetForTest() {
  std::lock_guard<std::mutex> guard(upgrade.lock);
  if (upgrade.file != nullptr) fclose(upgrade.file);
  upgrade.file = nullptr;
  upgrade.path.clear();
  upgrade.last_percent = 0;
  zone_offset = 0;
}
