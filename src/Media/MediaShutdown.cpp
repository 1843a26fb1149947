// Orderly end of the program on a termination signal. The handler only writes
// the signal number into a pipe; MediaSignalThread reads it and runs the
// shutdown on a normal thread, where locks and stdio are safe to use.
#include "MediaShutdown.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "AlarmProc.h"
#include "Audio.h"
#include "Common/DebugLog.h"
#include "Common/ThreadUtil.h"
#include "Common/wdt.h"
#include "Osd.h"
#include "Video.h"
#include "mp4Encode.h"
#include "platform/Shell.h"

namespace {
constexpr int kSignalRealtime36 = 36;
int signal_pipe[2] = {-1, -1};
std::atomic<int> shutdown_started{0};

void* MediaSignalThread(void*) {
  SetThreadName("MediaSignalThread");
  for (;;) {
    int signal_number = 0;
    ssize_t got = read(signal_pipe[0], &signal_number, sizeof(signal_number));
    if (got == static_cast<ssize_t>(sizeof(signal_number))) {
      LOG_INFO("signal %d: shutting down", signal_number);
      MediaShutdown();
    } else if (got < 0 && errno != EINTR) {
      return nullptr;
    }
  }
  return nullptr;
}
}  // namespace

void MediaSignalHandler(int signal_number) {
  int saved_errno = errno;
  ssize_t written = write(signal_pipe[1], &signal_number, sizeof(signal_number));
  (void)written;
  errno = saved_errno;
}

int InstallMediaSignalHandler() {
  if (signal_pipe[0] < 0 && pipe2(signal_pipe, O_CLOEXEC) != 0) {
    perror("pipe");
    return -1;
  }
  if (CreateDetachedThread(MediaSignalThread, nullptr, "MediaSignalThread") != 0) return -1;
  signal(kSignalRealtime36, MediaSignalHandler);
  signal(SIGINT, MediaSignalHandler);
  signal(SIGTERM, MediaSignalHandler);
  return 0;
}

void MediaShutdown() {
  if (shutdown_started.exchange(1)) return;
  Plat_Exec({"killall", "-9", "onvif"}, nullptr);
  OSDDeInit();
  AlarmThreadStop();
  WdtDisable();
  if (IsMP4Recording()) MP4RecordStop();
  VideoUnInit();
  AudioUnInit();
  // Other threads keep running: end the process without running static
  // destructors under them.
  fflush(nullptr);
  _exit(0);
}
