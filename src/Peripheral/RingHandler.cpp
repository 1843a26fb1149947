// The call path of a call-button press: ring the bound monitors, pulse the
// ring bell, dial the SIP talk slot, cancel a ring or call, or refuse.
#include "Common/ComTask.h"
#include "Common/CustomerConfig.h"
#include "Common/DebugLog.h"
#include "Common/DeviceBind.h"
#include "Common/DeviceEvent.h"
#include "Common/Global.h"
#include "Common/NetWork.h"
#include "Common/SystemInit.h"
#include "Common/TimeTask.h"
#include "InputControl.h"
#include "LedControl.h"
#include "Media/Audio.h"
#include "Media/sip/SIPCall.h"
#include "OutputControl.h"
#include "RF433.h"
#include "orvi/OrviCloud.h"

namespace {
constexpr int kRingNotice = 110;
constexpr uint32_t kRingTicks = 12000;      // 120 s
constexpr uint32_t kShortRingTicks = 3000;  // 30 s with the cloud or SIP
constexpr uint32_t kDoorBellPushTicks = 1000;

bool IsTalking(int status) { return status == TALKING_MONITOR || status == TALKING_CLOUD || status == TALKING_SIP; }
bool IsIdleOrRinging(int status) { return status == NORMAL || status == MONITOR || status == RING; }

// A second press of the ringing button ends the ring or call; 1 when it did.
bool PushToHangup(int button) {
  switch (GetMediaStatus()) {
    case TALKING_MONITOR:
      SendTakeoffToMonitor(button);
      SetMediaStatus(NORMAL);
      return true;
    case TALKING_SIP:
      SIP_HangupAll();
      SetMediaStatus(NORMAL);
      return true;
    case RING:
      SendTakeoffToMonitor(button);
      SIP_HangupAll();
      StopTimeTask(TIMER_TAKEOFF);
      SetMediaStatus(NORMAL);
      return true;
    default:
      return false;
  }
}

// With the cloud on, an unbound button plays its own ring or the offline tone,
// and the app gets at most one doorbell notice per 10 s.
void CloudRing(int button, int has_sip) {
  if (!IsIdleOrRinging(GetMediaStatus())) return;
  LOG_INFO("orvi press %d", button);
  Orvi_SetRingStatus(0);
  StartTimeTask(TIMER_TAKEOFF, kShortRingTicks);
  if (!IsRingBound(GetCallRing())) {
    if (Orvi_GetMqttStatus()) {
      PlayTone(TONE_DINGDONG);
    } else if (!CheckToneFile(TONE_OFFLINE)) {
      PlayTone(TONE_DINGDONG);
    } else if (!has_sip) {
      PlayTone(TONE_OFFLINE);
    }
  }
  if (IsTimeTaskStopped(TIMER_PUSH_WAIT)) {
    Orvi_NotifyDoorBell();
    StartTimeTask(TIMER_PUSH_WAIT, kDoorBellPushTicks);
  }
}

void DialTalkSlot(int button, int slot) {
  LOG_INFO("KeyIndex:%d", button);
  if (!IsRingBound(GetCallRing()) && !IsTonePlaying()) PlayTone(TONE_DINGDONG);
  // Wholly before or after the timeout of a ring that ends now, and never
  // over a talk that a monitor took up since the press was looked at.
  {
    TimeTaskStep step(TIMER_TAKEOFF);
    if (!IsIdleOrRinging(GetMediaStatus())) return;
    SetMediaStatus(RING);
    StartTimeTask(TIMER_TAKEOFF, kShortRingTicks);
  }
  if (slot < 0) slot = button;
  if (slot < 0 || slot > 3) return;
  const SipIntercomEntry& accounts = GetUserSetting()->SIPAccount[slot];
  for (const auto& uri : accounts.Account) {
    if (uri[0] != '\0') SIP_Call(uri);
  }
}
}  // namespace

int RingByButton(int button) { return CommonRingHandler(button, -1, SIP_HasIntercomAccount(button)); }

int RingByRoomNo(unsigned room) {
  int ring = FindBindIndexByRoomNo(room);
  int slot = SIP_FindRingByRoomNo(room);
  return CommonRingHandler(ring, slot, slot >= 0 ? 1 : 0);
}

int CommonRingHandler(int button, int slot, int has_sip) {
  RF433_RingNotify(kRingNotice);
  // A press acknowledges the network warning.
  if (IsTimeTaskRunning(TIMER_NET_WARNING)) NetWarningAcknowledge();
  if (button >= 0 && button <= 3) {
    if (!Orvi_CheckDeviceBin() && !IsRingBound(button) && !has_sip) {
      PlayTone(TONE_OFFLINE);
      return -1;
    }
    if (GetUserSetting()->SIPPushToHangup && button == GetCallRing() && PushToHangup(button)) return -1;
    Per_RingBellHandle(GetCustomerConfig()->ding_dong_time);
    // The ring starts wholly before or after the timeout of the last one,
    // which would otherwise end it as it begins.
    TimeTaskStep step(TIMER_TAKEOFF);
    int status = GetMediaStatus();
    if (IsTalking(status)) return -1;
    if (!(status == RING && GetCallRing() != button)) {
      LED_SetLight(button, 1);
      SendRingToMonitors(button);
    }
    if (status == NORMAL || status == MONITOR) {
      SetCallRing(button);
      SetMediaStatus(RING);
    }
    if (!Orvi_IsCloudSupported()) {
      StartTimeTask(TIMER_TAKEOFF, kRingTicks);
    } else {
      CloudRing(button, has_sip);
    }
  }
  if (!IsIdleOrRinging(GetMediaStatus())) return IsTimeTaskRunning(TIMER_TAKEOFF);
  if (GetSIPCallState() == 0 && has_sip == 1) DialTalkSlot(button, slot);
  return IsTimeTaskRunning(TIMER_TAKEOFF);
}
