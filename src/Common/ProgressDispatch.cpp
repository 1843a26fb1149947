// Web/maintenance command queue: start-up, ProgressComThread and the table of
// command codes.
#include <cstdio>

#include "DebugLog.h"
#include "Global.h"
#include "NetWork.h"
#include "ProgressCom.h"
#include "ThreadUtil.h"
#include "WebCom.h"
#include "WebProc.h"
#include "wdt.h"
#include "Floor/FloorConfig.h"
#include "Peripheral/Peripheral.h"

namespace {
constexpr long kIdleSleepMs = 60;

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
  SleepMs(30000);
  for (;;) {
    OnvifKeeperCheckOnce();
    SleepMs(30000);
  }
  return nullptr;
}

void ReplyEmpty(const ProgressCommand* command) { SendProgressFeedback(command->reply_socket, "", 0); }

void Dispatch(const ProgressCommand* command) {
  switch (command->code) {
    case 6:
      LanNetworkCfg();
      ProgressSendMsg(7, nullptr);
      break;
    case 9:
      SetOnvifAlive(1);
      SendToolRtspInfo();
      break;
    case 11:
      SetOnvifAlive(1);
      SendToolAccountInfo();
      break;
    case 14:
      RebuildWebConfig();
      ReplyEmpty(command);
      break;
    case 15: WebSnapshot(command); break;
    case 16: WebSetImageSetting(command); break;
    case 17: WebSetConfig(command); break;
    case 18: WebSetRtspPassword(command); break;
    case 19: WebSetNetwork(command); break;
    case 20: WebRestart(command); break;
    case 21: WebRestore(command); break;
    case 22:
      Per_LoadBoardFlags();
      WebRestoreFactory(command);
      break;
    case 23: SetFloorRoomNo(command->data); break;
    case 28: WebRegisterCard(command, 0); break;
    case 30: WebDeleteCard(command); break;
    case 32: WebDeleteAllCard(command); break;
    case 34: WebRegisterPassword(command); break;
    case 36: WebRegisterCard(command, 1); break;
    case 38: WebDeleteUser(command); break;
    case 40: WebExportCfg(command); break;
    case 41: WebImportCfg(command); break;
    case 42: WebExportLog(command); break;
    case 43: WebExportUser(command); break;
    case 44: WebGetCardNo(command); break;
    case 45: WebRegisterMasterCard(command); break;
    case 46:
      WdtDisable();
      ProgressSendMsg(47, "Success");
      break;
    case 48: WebDeleteUnlockPassword(command); break;
    case 49: break;  // the tools hook is empty in this build
    default: break;
  }
}
}  // namespace

void ProgressComHandleCommand(const ProgressCommand* command) {
  if (command == nullptr) return;
  if (command->code < kFirstWebCommand || command->code > kLastWebCommand) {
    LOG_DEBUG("ignored queue command %d", command->code);
    return;
  }
  LOG_DEBUG("queue command %d", command->code);
  WebHandlersLock();
  Dispatch(command);
  WebHandlersUnlock();
}

int ProgressComInit() {
  if (ProgressComOpenQueue() != 0) return -1;
  CreateDetachedThread(ProgressComThread, nullptr, "ProgressComThread");
  CreateDetachedThread(OnvifKeeperThread, nullptr, "OnvifKeeper");
  StartWebComThread();
  return 0;
}
