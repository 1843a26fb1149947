// Echo-canceller driver table and the active driver.
#include "AEC.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "Common/DebugLog.h"
#include "FM1288.h"
#include "QZ3107.h"
#include "platform/Paths.h"

namespace {
// Accepts any value and reports success. QZ3107's row uses it, while FM1288's row has null, for
// which AEC_ExtControl returns -1.
int ExtControlNone(int value) {
  (void)value;
  return 0;
}

// The order matters: AEC_Init tries the rows top to bottom and keeps the first whose init returns
// 0. FM1288_Init always returns 0, so it is chosen whenever QZ3107 does not answer. The last two
// numbers are the volume offset and tone attenuation in dB: 12 and 16 for QZ3107, 0 for FM1288.
const AecDriver kDrivers[] = {
    {"qz3107", QZ3107_Init, QZ3107_SetMode, QZ3107_Monitor, QZ3107_SetExtra, ExtControlNone, 12, 16},
    {"fm1288", FM1288_Init, FM1288_SetMode, FM1288_Monitor, FM1288_SetExtra, nullptr, 0, 0},
};

// Guards active and last_mode; every public function here except AEC_Init's probing and
// AEC_GetVersion holds it.
std::mutex aec_lock;
const AecDriver* active = nullptr;
// The mode most recently passed to AEC_SetMode; cleared only by AEC_ResetForTest.
int last_mode = 0;
}  // namespace

int AEC_Init() {
  const AecDriver* found = nullptr;
  for (const AecDriver& driver : kDrivers) {
    // Probing runs without the lock, since init does bus transfers; QZ3107's takes at least 150 ms
    // when the chip is absent.
    if (driver.init() == 0) {
      found = &driver;
      break;
    }
  }
  std::lock_guard<std::mutex> guard(aec_lock);
  // With no answering chip, active becomes null, and each later call gets -1, "" or 0.
  active = found;
  LOG_INFO("AEC module initialed %s", found ? found->name : "");
  return found ? 0 : -1;
}

int AEC_SetMode(int mode) {
  std::lock_guard<std::mutex> guard(aec_lock);
  last_mode = mode;
  return active ? active->set_mode(mode) : -1;
}

int AEC_Monitor() {
  std::lock_guard<std::mutex> guard(aec_lock);
  return active ? active->monitor() : -1;
}

int AEC_SetExtra(int value) {
  std::lock_guard<std::mutex> guard(aec_lock);
  return active ? active->set_extra(value) : -1;
}

void AEC_ResetForTest() {
  std::lock_guard<std::mutex> guard(aec_lock);
  active = nullptr;
  last_mode = 0;
  QZ3107_ResetForTest();
  FM1288_ResetForTest();
}

const char* AEC_GetName() {
  std::lock_guard<std::mutex> guard(aec_lock);
  return active ? active->name : "";
}

int AEC_GetVolumeOffset() {
  std::lock_guard<std::mutex> guard(aec_lock);
  return active ? active->volume_offset_db : 0;
}

int AEC_GetToneAttenuation() {
  std::lock_guard<std::mutex> guard(aec_lock);
  return active ? active->tone_attenuation_db : 0;
}

int AEC_ExtControl(int value) {
  std::lock_guard<std::mutex> guard(aec_lock);
  if (active == nullptr || active->ext_control == nullptr) return -1;
  return active->ext_control(value);
}

void AEC_GetVersion(char* output, size_t size) {
  if (output == nullptr || size == 0) return;
  output[0] = '\0';
  int fd = open(Plat_Path("/tmp/AEC_VER.conf").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    perror("Failed to open version file");
    return;
  }
  char text[5] = {0, 0, 0, 0, 0};
  // Reads at most 4 bytes and at most size - 1, so the result fits the output: a size of 3 reads 2
  // bytes, a size of 1 reads none.
  size_t wanted = size - 1 < 4 ? size - 1 : 4;
  ssize_t got = read(fd, text, wanted);
  close(fd);
  if (got < 0) {
    perror("Failed to read version file");
    return;
  }
  // got is at most 4, so the terminator stays inside the 5-byte array.
  text[got] = '\0';
  size_t length = strlen(text);
  // Only one trailing newline is removed.
  if (length > 0 && text[length - 1] == '\n') text[length - 1] = '\0';
  snprintf(output, size, "%s", text);
}
