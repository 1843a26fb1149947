// A simulated device root for the fuzz targets that reach device code: made
// once per process in memory (/dev/shm, where settings writes and their
// fsync cost nothing; the temporary folder where there is none) and removed
// at exit, with the reboot hook set so a fuzzed "reboot" returns instead of
// ending the run. The journals under sim/ only grow, so they are emptied now
// and then.
#pragma once

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/HostControl.h"
#include "platform/Paths.h"

namespace fuzz {

inline std::string& RootPath() {
  static std::string* path = new std::string;
  return *path;
}

inline void RemoveRoot() {
  nftw(
      RootPath().c_str(), [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

inline void MakeRoot() {
  const char* tmp = getenv("TMPDIR");
  std::string folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp");
  std::string pattern = folder + "/dpfuzz.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) abort();
  RootPath() = pattern;
  atexit(RemoveRoot);
  setenv("DOORPANEL_ROOT", pattern.c_str(), 1);
  Plat_SetRoot(pattern);
  for (const char* dir : {"/DeviceInfo", "/tmp", "/tmp/Process", "/customer", "/dev", "/sim"}) {
    mkdir((pattern + dir).c_str(), 0755);
  }
  Plat_SetRebootHook([] {});
}

// Called after each input: every 4096th call empties the journals.
inline void TrimJournals() {
  static unsigned calls = 0;
  if (++calls % 4096 != 0) return;
  for (const char* name : {"shell.log", "gpio.log", "i2c.log", "ao.log", "ai.log", "isp.log", "camera.log", "mi.log"}) {
    std::string path = Plat_Root() + "/sim/" + name;
    if (access(path.c_str(), F_OK) == 0) truncate(path.c_str(), 0);
  }
}

}  // namespace fuzz
