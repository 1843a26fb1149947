// Datagrams of the web process's socket "/tmp/Process/Web.sock": a header
// byte, a JSON "Action" command and the reply socket number, run by their
// handlers on a simulated root.
#include <stddef.h>
#include <stdint.h>

#include "Common/WebCom.h"
#include "Common/ThreadUtil.h"
#include "FuzzRoot.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::MakeRoot();
  // The handlers' pauses (before a reboot, for the NTP thread, between LED
  // blinks) wait for nothing here.
  SkipSleepsOnThisThread(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WebComHandleDatagram(reinterpret_cast<const char*>(data), size);
  fuzz::TrimJournals();
  return 0;
}
