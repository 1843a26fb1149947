// Messages of the web/maintenance queue (type 1024, 256 bytes: code, text,
// reply socket number): decoded and run by their handlers on a simulated
// root, as the queue reader runs them. Handlers that restart the board meet
// the reboot hook; shell commands are journalled, never run.
#include <stddef.h>
#include <stdint.h>

#include "Common/ProgressCom.h"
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
  ProgressCommand command;
  if (ProgressDecodeCommand(data, size, &command) == 0) ProgressComHandleCommand(&command);
  fuzz::TrimJournals();
  return 0;
}
