// A simulated device root for the fuzz targets that reach device code: made
// once per process under the temporary folder, with the reboot hook set so a
// fuzzed "reboot" returns instead of ending the run. The journals under sim/
// only grow, so they are emptied now and then.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/HostControl.h"
#include "platform/Paths.h"

namespace fuzz {

inline void MakeRoot() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/dpfuzz.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) abort();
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
