// Web/maintenance command queue: start-up, ProgressComThread, the ONVIF keeper
// thread and the table of command codes.
#include "DebugLog.h"
#include "Floor/FloorConfig.h"
#include "Global.h"
#include "NetWork.h"
#include "Peripheral/Peripheral.h"
#include "ProgressCom.h"
#include "ThreadUtil.h"
#include "WebCom.h"
#include "WebProc.h"
#include "wdt.h"

namespace {
// ProgressComThread sleeps 60 ms only after an empty or failed poll; after a message it polls
// again at once, so a burst of messages is taken back to back.
constexpr long kIdleSleepMs = 60;
// The keeper waits a full period before its first check, which gives a freshly started ONVIF
// process 30 s to report through command 9 or 11, since an unreported one is restarted.
constexpr long kKeeperPeriodMs = 30000;

void* ProgressComThread(void*) {
  SetThreadName("ProgressComThread");
  SendToolRtspInfo();
  SendToolAccountInfo();
  for (;;) {
    if (ProgressComPollOnce() <= 0) SleepMs(kIdleSleepMs);
  }
  return nullptr;
}

void* OnvifKeeperThread(void*) {
  SleepMs(kKeeperPeriodMs);
  for (;;) {
    OnvifKeeperCheckOnce();
    SleepMs(kKeeperPeriodMs);
  }
  return nullptr;
}

// The commands whose work is not a web handler of its own.
int ReconfigureWiredNetwork(const ProgressCommand*) {
  // Progress message code 7 is sent whatever LanNetworkCfg returned.
  LanNetworkCfg();
  return ProgressSendMsg(7, nullptr);
}

int OnvifSendsRtsp(const ProgressCommand*) {
  // Commands 9 and 11 come from the ONVIF process, so each one marks it alive for the keeper and
  // for ProgressSendOnvif.
  SetOnvifAlive(1);
  SendToolRtspInfo();
  return 0;
}

int OnvifSendsAccount(const ProgressCommand*) {
  SetOnvifAlive(1);
  SendToolAccountInfo();
  return 0;
}

int RebuildDocument(const ProgressCommand* command) {
  RebuildWebConfig();
  // The empty reply goes to the web socket as one zero byte once the rebuild has returned.
  return SendProgressFeedback(command->reply_socket, "", 0);
}

int RestoreFactory(const ProgressCommand* command) {
  Per_LoadBoardFlags();
  WebRestoreFactory(command);
  return 0;
}

int FloorRooms(const ProgressCommand* command) { return SetFloorRoomNo(command->data); }

int RegisterAccessCard(const ProgressCommand* command) { return WebRegisterCard(command, 0); }

int RegisterWiegandUserCard(const ProgressCommand* command) { return WebRegisterCard(command, 1); }

int DisableWatchdog(const ProgressCommand*) {
  WdtDisable();
  return ProgressSendMsg(47, "Success");
}

// The tools hook is empty in this build.
int ToolsHook(const ProgressCommand*) { return 0; }

struct WebCommandEntry {
  int code;
  int (*handler)(const ProgressCommand* command);
};

// Each code appears once, and the table is searched in order; a code in range with no entry is
// only logged.
const WebCommandEntry kCommands[] = {
    {6, ReconfigureWiredNetwork},
    {9, OnvifSendsRtsp},
    {11, OnvifSendsAccount},
    {14, RebuildDocument},
    {15, WebSnapshot},
    {16, WebSetImageSetting},
    {17, WebSetConfig},
    {18, WebSetRtspPassword},
    {19, WebSetNetwork},
    {20, WebRestart},
    {21, WebRestore},
    {22, RestoreFactory},
    {23, FloorRooms},
    {28, RegisterAccessCard},
    {30, WebDeleteCard},
    {32, WebDeleteAllCard},
    {34, WebRegisterPassword},
    {36, RegisterWiegandUserCard},
    {38, WebDeleteUser},
    {40, WebExportCfg},
    {41, WebImportCfg},
    {42, WebExportLog},
    {43, WebExportUser},
    {44, WebGetCardNo},
    {45, WebRegisterMasterCard},
    {46, DisableWatchdog},
    {48, WebDeleteUnlockPassword},
    {49, ToolsHook},
};
}  // namespace

// A command outside kFirstWebCommand..kLastWebCommand is ignored before the table is searched, and
// a handler's return value is not used.
void ProgressComHandleCommand(const ProgressCommand* command) {
  if (command == nullptr) return;
  if (command->code < kFirstWebCommand || command->code > kLastWebCommand) {
    LOG_DEBUG("ignored queue command %d", command->code);
    return;
  }
  for (const WebCommandEntry& entry : kCommands) {
    if (entry.code != command->code) continue;
    LOG_DEBUG("queue command %d", command->code);
    // The handler runs under the web handlers mutex, so commands from this queue never overlap
    // with any other code that holds WebHandlersLock.
    WebHandlersLock();
    entry.handler(command);
    WebHandlersUnlock();
    return;
  }
  LOG_DEBUG("no handler for queue command %d", command->code);
}

int ProgressComInit() {
  // The queue is opened before the threads start, so the first poll finds it; if opening fails, no
  // thread is started.
  if (ProgressComOpenQueue() != 0) return -1;
  CreateDetachedThread(ProgressComThread, nullptr, "ProgressComThread");
  CreateDetachedThread(OnvifKeeperThread, nullptr, "OnvifKeeper");
  StartWebComThread();
  return 0;
}
