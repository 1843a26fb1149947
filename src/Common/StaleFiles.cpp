// The start-up sweep of settings-rewrite temporaries. Only the files that the
// door station itself rewrites are named here: a file of another program that
// merely looks like a temporary is never touched.
#include "StaleFiles.h"

#include "CustomerConfig.h"
#include "Database/Database.h"
#include "DeviceBind.h"
#include "DeviceConfig.h"
#include "DeviceManage.h"
#include "FileUtil.h"
#include "Floor/FloorConfig.h"
#include "Log.h"
#include "NetWork.h"
#include "PlcModule.h"
#include "SystemInit.h"
#include "WifiConfig.h"
#include "Peripheral/RF433.h"
#include "orvi/OrviConfig.h"

namespace {
// The cloud SDK's key file; its key-value store rewrites it when it picks a key.
constexpr const char* kCloudKeyFile = "/DeviceInfo/orvi/orvi_enckey.db";
// The cloud SDK's statistics of its stored log lines, rewritten at each change.
constexpr const char* kCloudLogStatFile = "/DeviceInfo/orvi/log_seq_stat";

// The settings files kept across restarts that WriteFileAtomic rewrites
// (files under /tmp and /dev are gone after a restart of the board anyway).
const char* const kRewrittenFiles[] = {
    kCustomerConfigFile, kUserSettingFile, kDeviceSettingFile, kStaticConfigFile,    kFwVersionFile, kMaintenanceFile,
    kBootCounterFile,    kNetConfigFile,   kWlanConfigFile,    kFallbackAddressFile, kEthMacFile,    kWifiMacFile,
    kWifiConfFile,       kResolvConfFile,  kHostapdConfFile,   kUdhcpdConfFile,      kPlcMacFile,    kFloorRoomInfoFile,
};
}  // namespace

int RemoveStaleWriteTemporaries() {
  int removed = 0;
  for (const char* path : kRewrittenFiles) removed += RemoveWriteLeftovers(path);
  removed += RemoveWriteLeftovers(kRF433AddressFile);
  for (int channel = 0; channel < kRF433Channels; ++channel)
    removed += RemoveWriteLeftovers(RF433_RollingFile(channel).c_str());
  for (int ring = 0; ring < kDeviceListRings; ++ring) removed += RemoveWriteLeftovers(DeviceListFile(ring).c_str());
  // Earlier versions wrote these through a fixed name beside the file.
  removed += RemoveWriteLeftovers(kBindFile, ".tmp");
  removed += RemoveWriteLeftovers(kCardDatabasePath, ".part");
  removed += RemoveWriteLeftovers(kCloudKeyFile, ".tmp");
  removed += RemoveWriteLeftovers(kCloudLogStatFile);
  removed += RemoveFolderWriteLeftovers(kOrviConfigFolder, ".tmp");
  return removed;
}
