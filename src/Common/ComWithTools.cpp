// Tools mailbox: reload of the customer configuration on the tool's request.
#include "ComWithTools.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include "CustomerConfig.h"
#include "DebugLog.h"
#include "Media/Video.h"
#include "RTSPServer/RTSPServerInterface.h"
#include "Startup.h"
#include "ThreadUtil.h"
#include "WebProc.h"
#include "orvi/OrviCloud.h"
#include "platform/Paths.h"

namespace {
constexpr long kPollMs = 500;
constexpr int kRebootByTools = 21;
std::atomic<bool> started{false};

void* ComWithToolsMsgThread(void*) {
  for (;;) {
    ToolsMailboxCheckOnce();
    SleepMs(kPollMs);
  }
  return nullptr;
}
}  // namespace

int ToolsMailboxCheckOnce() {
  std::string path = Plat_Path(kToolsMailbox);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  LOG_INFO("tools message: reload the customer configuration");
  LoadCustomerConfig();
  close(fd);
  if (unlink(path.c_str()) != 0) perror("rm /dev/ToolsMsg");
  ApplyCustomerConfig();
  // The web pages show what the tool wrote.
  RebuildWebConfig();
  int codec = GetCustomerConfig()->video_code_type;
  if (codec != GetVideoEncodeType()) {
    if (Orvi_CheckDeviceBin()) {
      LOG_ERROR("-R-E-B-O-O-T-%d", kRebootByTools);
      RebootSystem();
      return 1;
    }
    SetVideoEncodeType(codec);
    ResetVideoEncoder();
    RTSPReloadStreams();
  }
  return 1;
}

int StartToolsMailbox() {
  if (started.exchange(true)) return 0;
  return CreateDetachedThread(ComWithToolsMsgThread, nullptr, "ComWithToolsMsgThread");
}
