// Board reset of the simulated board: journalled, then the process ends.
#include "platform/Reboot.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "Journal.h"
#include "platform/HostControl.h"

namespace {
std::mutex hook_lock;
std::function<void()> reboot_hook;
}  // namespace

void Plat_SetRebootHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> guard(hook_lock);
  reboot_hook = std::move(hook);
}

// The hook is copied under the lock and called outside it, so the hook itself may set a new hook.
// When a hook is set, nothing is journalled and this function returns.
void Plat_Reboot() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> guard(hook_lock);
    hook = reboot_hook;
  }
  if (hook) {
    hook();
    return;
  }
  HostJournal("shell.log", "reboot");
  // _exit skips stdio flushing, so buffered output is flushed here first.
  fflush(nullptr);
  _exit(kPlatRebootExitStatus);
}
