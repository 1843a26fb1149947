// The talk: the accept thread that switches the device into a SIP talk, the
// call-time limit, and the timer that rebuilds an unregistered account agent.
#include "Common/ComTask.h"
#include "Common/DeviceEvent.h"
#include "Common/Global.h"
#include "Common/NetWork.h"
#include "Common/SystemInit.h"
#include "Common/ThreadUtil.h"
#include "Common/TimeTask.h"
#include "Media/Audio.h"
#include "Peripheral/LedControl.h"
#include "Peripheral/Peripheral.h"
#include "SIPCall.h"
#include "SIPCallPrivate.h"
#include "sipua/sipua.h"

namespace {
constexpr uint64_t kFirstMaintenanceMs = 1000;
constexpr uint64_t kMaintenanceMs = 60000;
constexpr uint32_t kBaseLimitMs = 60000;
constexpr uint32_t kMinuteMs = 60000;
constexpr long kAecDelayMs = 100;

struct tmr maintenance_timer;
struct tmr call_limit_timer;

void MaintenanceTimer(void* arg) {
  (void)arg;
  if (IsNetworkReady() && !SipIsRegistered()) SIP_CreateUA();
  tmr_start(&maintenance_timer, kMaintenanceMs, MaintenanceTimer, nullptr);
}

void CallLimitExpired(void* arg) {
  (void)arg;
  SIP_HangupAll();
}

void* SIP_AcceptCallAsyncThread(void* arg) {
  (void)arg;
  SetThreadName("SIP_AcceptCallAsyncThread");
  sipua_thread_enter();
  // A call that ended before this thread ran leaves nothing to talk to.
  if (uag_call_count() == 0) {
    sipua_thread_leave();
    return nullptr;
  }
  SetRingVolumeMark(0xFF);
  SetSIPCallState(2);
  StopTimeTask(TIMER_AUTO_CLOSE_VIDEO);
  SetMediaStatus(TALKING_SIP);
  StopToneReset(0);
  int ring = GetCallRing();
  SendCallAnsweredToMonitor(ring);
  AudioReapplyMediaConfig();
  Per_CtrAudioIOMode(1);
  SleepMs(kAecDelayMs);
  Per_CtrAECMode(1);
  LED_SetLight(ring, 1);
  SIP_StartCallLimit();
  sipua_thread_leave();
  return nullptr;
}
}  // namespace

void SipStartTimers() {
  tmr_init(&maintenance_timer);
  tmr_init(&call_limit_timer);
  tmr_start(&maintenance_timer, kFirstMaintenanceMs, MaintenanceTimer, nullptr);
}

void SIP_StartAcceptThread() { CreateDetachedThread(SIP_AcceptCallAsyncThread, nullptr, "SIP_AcceptCallAsyncThread"); }

uint32_t SIP_CallLimitMs(uint8_t extra_minutes) { return kBaseLimitMs + extra_minutes * kMinuteMs; }

void SIP_StartCallLimit() {
  if (!SIP_IsRunning()) return;
  sipua_thread_enter();
  tmr_start(&call_limit_timer, SIP_CallLimitMs(GetUserSetting()->SIPIntercomDuration), CallLimitExpired, nullptr);
  sipua_thread_leave();
}

void SIP_StopCallLimit() {
  if (!SIP_IsRunning()) return;
  sipua_thread_enter();
  tmr_cancel(&call_limit_timer);
  sipua_thread_leave();
}
