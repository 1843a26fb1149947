// Image-sensor detection.
#include "VideoSensor.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>

#include "Common/DebugLog.h"
#include "Common/DeviceConfig.h"
#include "Video.h"
#include "mi/mi_snr.h"
#include "platform/Paths.h"
#include "platform/Shell.h"

namespace {
// Probe order. A sensor's position here becomes sensor_index, and its name builds the module
// names, for example "/customer/ko/sc2335_MIPI.ko" to load and "drv_ms_cus_sc2335_MIPI" to remove.
const char* const kCandidates[] = {"sc2335", "sc223A"};
constexpr const char* kDriverFolder = "/customer/ko";

// Guards the record below. The name getters return pointers into these buffers, and a later
// LoadSensorko rewrites them.
std::mutex sensor_lock;
int sensor_index = -1;
char sensor_name[32] = "";
char night_variant[16] = "";
int saturation_offset = 0;

// A missing source is skipped without error. An existing destination is truncated first.
void CopyDeviceFile(const char* from, const char* to) {
  std::ifstream in(Plat_Path(from), std::ios::binary);
  if (!in) return;
  std::ofstream out(Plat_Path(to), std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
}

void UnloadDriver(const char* name) { Plat_Exec({"rmmod", std::string("drv_ms_cus_") + name + "_MIPI"}, nullptr); }
}  // namespace

int LoadSensorko() {
  // The tuning files end up in "/tmp/ISPFile".
  CopyDeviceFile("/customer/ISPFile.tar.xz", "/tmp/ISPFile.tar.xz");
  Plat_Exec({"xz", "-d", "/tmp/ISPFile.tar.xz"}, nullptr);
  Plat_Exec({"tar", "-xvf", "/tmp/ISPFile.tar", "-C", "/tmp"}, nullptr);
  unlink(Plat_Path("/tmp/ISPFile.tar").c_str());

  // Both drivers are removed first, so the probe starts with neither loaded. rmmod failures are
  // ignored.
  for (const char* name : kCandidates) UnloadDriver(name);
  int found = -1;
  // The first candidate whose sensor enables wins. A failing candidate is unloaded before the next
  // one is tried.
  for (int index = 0; index < 2; ++index) {
    const char* name = kCandidates[index];
    Plat_Exec({"insmod", std::string(kDriverFolder) + "/" + name + "_MIPI.ko", "chmap=1"}, nullptr);
    if (MI_SNR_Enable(E_MI_SNR_PAD_ID_0) == MI_SUCCESS) {
      found = index;
      break;
    }
    UnloadDriver(name);
  }
  if (found < 0) return -1;
  // Disabled again so that BuildChain can set the resolution before it enables the sensor.
  MI_SNR_Disable(E_MI_SNR_PAD_ID_0);
  {
    std::lock_guard<std::mutex> guard(sensor_lock);
    sensor_index = found;
    snprintf(sensor_name, sizeof(sensor_name), "%s", kCandidates[found]);
    // The -10 offset is set only for index 1. The night variant is set only when the board
    // config's high_bri_ir is non-zero.
    if (found == 1) saturation_offset = -10;
    if (GetStaticConfig()->high_bri_ir != 0) snprintf(night_variant, sizeof(night_variant), "%s", "HighBriIR");
  }
  LOG_INFO("Sensor: %s", kCandidates[found]);
  return 0;
}

void VideoSensorResetForTest() {
  std::lock_guard<std::mutex> guard(sensor_lock);
  sensor_index = -1;
  sensor_name[0] = '\0';
  night_variant[0] = '\0';
  saturation_offset = 0;
}

int GetSensorIndex() {
  std::lock_guard<std::mutex> guard(sensor_lock);
  return sensor_index;
}

const char* GetSensorName() {
  std::lock_guard<std::mutex> guard(sensor_lock);
  return sensor_name;
}

const char* GetSensorNightVariant() {
  std::lock_guard<std::mutex> guard(sensor_lock);
  return night_variant;
}

int GetSensorSaturationOffset() {
  std::lock_guard<std::mutex> guard(sensor_lock);
  return saturation_offset;
}
