// Advanced settings: night-vision mode, device identifier, network lock.
#include "AdvanceSetting.h"

#include <cJSON.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "CustomerConfig.h"
#include "DebugLog.h"
#include "DeviceBind.h"
#include "FileUtil.h"
#include "Media/IRManage.h"
#include "NetWork.h"
#include "ThreadUtil.h"
#include "WebUtil.h"
#include "orvi/OrviCloud.h"
#include "platform/Paths.h"
#include "SecretText.h"

namespace {
constexpr int kMaxNightMode = 2;
}  // namespace

int GetMacId(const char* ifname, char* output, size_t size) {
  if (ifname == nullptr || output == nullptr || size == 0 || strlen(ifname) >= IFNAMSIZ) return -1;
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    LOG_ERROR("socket error: %s ", strerror(errno));
    return -1;
  }
  struct ifreq request;
  memset(&request, 0, sizeof(request));
  memcpy(request.ifr_name, ifname, strlen(ifname));
  int result = ioctl(sock, SIOCGIFHWADDR, &request);
  int saved_errno = errno;
  close(sock);
  if (result < 0) {
    LOG_ERROR("ioctl error: %s %s ", ifname, strerror(saved_errno));
    return -1;
  }
  const unsigned char* mac = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
  snprintf(output, size, "01%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return 0;
}

int SaveNightModeFile(int mode) {
  char text[8];
  int length = snprintf(text, sizeof(text), "%d\n", mode);
  return WriteFileAtomic(kNightModeFile, text, static_cast<size_t>(length));
}

int SetNightVisionSetting(int mode) {
  if (mode < 0 || mode > kMaxNightMode) return -1;
  GetCustomerConfig()->night_vision = static_cast<uint8_t>(mode);
  SetNightVisionMode(mode);
  SaveNightModeFile(mode);
  Orvi_ReportNightVision(mode);
  return 0;
}

int SaveAdvanceConfig(const char* json) {
  cJSON* object = ParseJsonObjectLogged(json);
  if (object == nullptr) return -1;
  int ring = FindJsonBindEvidenceRing(object);
  const bool refused = ring < 0 || !isMonitorConfigurable(ring, nullptr);
  // Said once the evidence is checked: any host sends this at will.
  LOG_INFO_THROTTLED_IF(refused, "adv config by monitor:%s", MaskSecrets(json).c_str());
  if (refused) {
    cJSON_Delete(object);
    return -1;
  }
  Plat_MakeParentDirs(Plat_Path(kNightModeFile));
  long mode = 0;
  bool night = WebJsonInt(object, "IRNightVision", 0, kMaxNightMode, &mode) == kWebValueFound;
  cJSON_Delete(object);
  // The night-mode file (what the start-up loads last) and the customer
  // configuration are stored before the mode takes effect; a mode they
  // cannot keep is not taken.
  CustomerConfig* config = GetCustomerConfig();
  const CustomerConfig before = *config;
  if (night) {
    if (SaveNightModeFile(static_cast<int>(mode)) != 0) {
      LOG_ERROR("night mode %ld not stored: the door keeps %d", mode, before.night_vision);
      return -1;
    }
    config->night_vision = static_cast<uint8_t>(mode);
  }
  if (CommitCustomerConfig(before) != 0) {
    if (night) SaveNightModeFile(before.night_vision);
    return -1;
  }
  if (night) {
    SetNightVisionMode(static_cast<int>(mode));
    Orvi_ReportNightVision(static_cast<int>(mode));
  }
  return 0;
}

int LoadNightModeConfig() {
  std::string text;
  if (ReadFileLimited(kNightModeFile, 16, &text) != 0) return -1;
  char* end = nullptr;
  long mode = strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || mode < 0 || mode > kMaxNightMode) {
    LOG_WARN("night mode file holds no mode");
    return -1;
  }
  GetCustomerConfig()->night_vision = static_cast<uint8_t>(mode);
  SetNightVisionMode(static_cast<int>(mode));
  return 0;
}

// The file is shared with the cloud: while the cloud has its SD record mode
// set, the night mode it keeps there stays too.
void ClearNightModeConfig() {
  if (Orvi_IsSDRecordModeSet()) return;
  unlink(Plat_Path(kNightModeFile).c_str());
}

