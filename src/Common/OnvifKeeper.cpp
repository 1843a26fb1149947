// ONVIF process keeper: the ONVIF server "/customer/onvif" proves that it runs
// by its commands 9 and 11; one that is gone or silent is started again.
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "DebugLog.h"
#include "Peripheral/AEC/AEC.h"
#include "ProgressCom.h"
#include "ThreadUtil.h"
#include "platform/Shell.h"

namespace {
std::atomic<int> onvif_alive{0};
std::atomic<int> keeper_pause{0};

// Only a plain program name reaches the shell line.
bool IsPlainProgramName(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  for (const char* p = name; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (!isalnum(c) && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}
}  // namespace

int IsOnvifAlive() { return onvif_alive.load(); }

void SetOnvifAlive(int alive) { onvif_alive = alive ? 1 : 0; }

void SetOnvifKeeperPause(int pause) { keeper_pause = pause ? 1 : 0; }

int CountProcess(const char* name) {
  if (!IsPlainProgramName(name)) {
    LOG_ERROR("not a program name, not counted");
    return -1;
  }
  char command[128];
  snprintf(command, sizeof(command), "ps -ef|grep -w %s|grep -v grep|wc -l", name);
  std::string output;
  if (Plat_Popen(command, &output) < 0) return -1;
  int count = atoi(output.c_str());
  printf("\r\n%s %d", name, count);
  return count;
}

void OnvifKeeperCheckOnce() {
  while (keeper_pause.load() == 1) SleepMs(1000);
  if (CountProcess("onvif") == 0 || !IsOnvifAlive()) {
    // A fresh process counts as alive only once it has reported itself.
    SetOnvifAlive(0);
    Plat_Exec({"killall", "onvif"}, nullptr);
    Plat_System("/customer/onvif &");
  }
  // The board's periodic hook: the echo canceller's health check.
  AEC_Monitor();
}
