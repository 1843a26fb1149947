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

// The talk starts wholly before or after the view's auto-close and the ring's
// timeout, whose ends would set the door idle under it; their step comes
// before the SIP stack's lock, as in the ring's timeout, which hangs calls up.
void AcceptCall() {
  sipua_thread_enter();
  // A call that ended before this thread ran leaves nothing to talk to, and
  // a monitor or the app that took the call up meanwhile keeps it (it hangs
  // the SIP calls up).
  int status = GetMediaStatus();
  if (uag_call_count() == 0 || status == TALKING_MONITOR || status == TALKING_CLOUD) {
    sipua_thread_leave();
    return;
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
}

void* SIP_AcceptCallAsyncThread(void* arg) {
  (void)arg;
  SetThreadName("SIP_AcceptCallAsyncThread");
  TimeTaskStep step(TIMER_AUTO_CLOSE_VIDEO, TIMER_TAKEOFF);
  AcceptCall();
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
