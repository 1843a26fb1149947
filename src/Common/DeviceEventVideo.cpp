// Live video opened and closed by monitors: the first viewer from NORMAL sets
// MONITOR with a 120 s auto-close, the last one with no other viewer left
// returns to NORMAL and switches audio and LEDs off. Cloud and SIP talks are
// never ended here.
#include "DebugLog.h"
#include "DeviceEvent.h"
#include "Global.h"
#include "Media/OsdImage.h"
#include "Media/sip/SIPCall.h"
#include "MonitorList.h"
#include "Peripheral/LedControl.h"
#include "Peripheral/Peripheral.h"
#include "RTSPServer/RTSPServerInterface.h"
#include "TimeTask.h"
#include "orvi/OrviCloud.h"

namespace {
constexpr uint32_t kViewTicks = 12000;     // 120 s
constexpr uint32_t kRingViewTicks = 6000;  // 60 s while ringing
constexpr uint16_t kTalkIconBlink = 50;
constexpr int kAudioIdleMode = 5;

// The board's open-video indication (nothing on this board).
void OpenVideoIndication(int ring, int on) {
  (void)ring;
  (void)on;
}

bool IsTalkOrRing(int status) {
  return status == RING || status == TALKING_MONITOR || status == TALKING_CLOUD || status == TALKING_SIP;
}

bool IsTalkState(int status) {
  return status == TALKING_CLOUD || status == TALKING_MONITOR || status == LvMsg || status == TALKING_SIP;
}
}  // namespace

void HandleOpenVideoEvent(int ring, uint32_t address) {
  OpenVideoIndication(ring, 1);
  SetOnlineDevice(ring, address);
  // The view opens wholly before or after the auto-close of the last one.
  TimeTaskStep step(TIMER_AUTO_CLOSE_VIDEO);
  int status = GetMediaStatus();
  LOG_INFO("COM_ORDER_OPENVIDEO %d status:%d Online:%d\n", ring, status, GetOnlineMonitorCount());
  if (status == NORMAL) {
    SetMediaStatus(MONITOR);
    if (!IsTimeTaskRunning(TIMER_AUTO_CLOSE_VIDEO)) StartTimeTask(TIMER_AUTO_CLOSE_VIDEO, kViewTicks);
  } else if (IsTalkOrRing(status)) {
    LOG_INFO("status:%#x %d %d", status, GetCallRing(), ring);
    if (status == RING) StartTimeTask(TIMER_AUTO_CLOSE_VIDEO, kRingViewTicks);
  }
  if (IsTalkState(GetMediaStatus())) OSD_ShowImage(kOsdImageTalk, kTalkIconBlink, kOsdCountdownStopped);
}

void HandleCloseVideoEvent(int ring, uint32_t address) {
  StopTimeTask(TIMER_TAKEOFF_DB_CHK);
  ClearOnlineDevice(ring, address);
  int rtsp_clients = RTSPGetBindClientCount();
  int monitors = GetOnlineMonitorCount();
  int app_viewers = Orvi_GetOnlineUserNum();
  int sip_calls = SIP_GetCallCount();
  // What the close decides from the state is one step with the view's
  // auto-close and the ring's timeout, and with a talk that starts (a SIP
  // callee's or the app's): never back to viewing over the idle state an
  // end just set, nor idle over a talk that just began.
  TimeTaskStep step(TIMER_AUTO_CLOSE_VIDEO, TIMER_TAKEOFF);
  int status = GetMediaStatus();
  LOG_INFO("COM_ORDER_CLOSEVIDEO %d rtspcnt:%d mCnt:%d p2pCnt:%d sipCnt:%d status:%d\n", ring, rtsp_clients,
           monitors, app_viewers, sip_calls, status);
  if (IsTalkState(status)) {
    if (address == GetTalkingMonitor()) {
      if (status != TALKING_CLOUD && status != TALKING_SIP) SetMediaStatus(monitors > 0 ? MONITOR : NORMAL);
      ClearTalkingMonitor();
    } else if (monitors == 1) {
      OSD_StopImage(kOsdImageTalk);
    } else if (monitors == 0) {
      LOG_WARN("-------------illegal monitor count %d RTSP:%d", monitors, rtsp_clients);
      // A viewer that the list lost still holds its RTSP connection.
      monitors = rtsp_clients;
    }
  }
  if (app_viewers >= 1 || (rtsp_clients != 0 && monitors != 0) || sip_calls > 0) return;
  LOG_INFO("totally closed");
  LED_SetAllLights(0);
  Per_CtrAudioIOMode(kAudioIdleMode);
  Per_CtrAECMode(kAudioIdleMode);
  status = GetMediaStatus();
  if (status != TALKING_CLOUD && status != TALKING_SIP) SetMediaStatus(NORMAL);
}
