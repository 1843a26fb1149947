// Monitor commands of the call and view state: take up, put down, the
// monitor's ring tone, live video, the leave-message state and keep-alives.
#include "ComCommandHandlers.h"
#include "ComTask.h"
#include "CustomerConfig.h"
#include "DebugLog.h"
#include "DeviceBind.h"
#include "DeviceEvent.h"
#include "Global.h"
#include "Media/AACDecode.h"
#include "Media/Audio.h"
#include "Media/OsdImage.h"
#include "Media/Video.h"
#include "Media/sip/SIPCall.h"
#include "MonitorList.h"
#include "Peripheral/LedControl.h"
#include "Peripheral/Peripheral.h"
#include "RTSPServer/RTSPServerInterface.h"
#include "TimeTask.h"
#include "orvi/OrviCloud.h"

namespace {
constexpr int kCommandTakeUp = 2;
constexpr int kCommandTakenByOther = 87;
constexpr uint8_t kTakeUpAnswer[2] = {0x38, 0xE2};
constexpr uint8_t kTalkKindCloud = 1;
constexpr uint32_t kViewTicks = 12000;     // 120 s
constexpr uint32_t kRingViewTicks = 6000;  // 60 s
constexpr int kPayloadAac = 97;
constexpr int kPayloadPcm = 0;
constexpr uint8_t kPcmRateIndex = 11;  // 8000 Hz
constexpr uint8_t kOtherVolumeFlag = 0x80;
constexpr int kSpeakerChannel = 1;

uint32_t Sender(const ComRequest& request) { return request.from.sin_addr.s_addr; }

bool IsTalkStatus(int status) { return status == TALKING_MONITOR || status == TALKING_CLOUD || status == TALKING_SIP; }

void HideTalkIcon() { OSD_StopImage(kOsdImageTalk); }
}  // namespace

// 2: b0 talk kind (1 cloud), evidence from b1.
void ComCmdTakeUp(const ComRequest& request) {
  if (!ComBodyHas(request, 1)) return;
  const char* evidence = ComBodyText(request, 1);
  int ring = -1;
  {
    // The talk starts wholly before or after a view's auto-close and the
    // ring's timeout, which would otherwise set the door idle under it.
    TimeTaskStep step(TIMER_AUTO_CLOSE_VIDEO, TIMER_TAKEOFF);
    int status = GetMediaStatus();
    if (status == TALKING_MONITOR) {
      // A second monitor of the talking ring hears that the call is taken.
      ring = VerifyBindEvidence(evidence);
      if (ring >= 0 && ring == GetCurrentRing()) SendBindMonitorMsgTo(&request.from, ring, kCommandTakenByOther);
      return;
    }
    if (status == TALKING_CLOUD || status == LvMsg || status == TALKING_SIP) return;
    ring = VerifyBindEvidence(evidence);
    if (ring < 0) return;
    SetCurrentRing(ring);
    if (status != RING) SetCallRing(ring);
    LOG_INFO("button %d takeup:%#x", GetCallRing(), GetTalkingMonitor());
    SetMediaStatus(request.body[0] == kTalkKindCloud ? TALKING_CLOUD : TALKING_MONITOR);
    SetTalkingMonitor(Sender(request));
    SetVolume(GetCustomerConfig()->volume);
    ComReply(request, kCommandTakeUp, kTakeUpAnswer, sizeof(kTakeUpAnswer));
    StartTimeTask(TIMER_AUTO_CLOSE_VIDEO, kViewTicks);
    StopTimeTask(TIMER_TAKEOFF);
  }
  LED_SetLight(ring, 1);
  SIP_HangupAll();
}

// 3: only the talking monitor puts its own talk down.
void ComCmdPutDown(const ComRequest& request) {
  if (Sender(request) != GetTalkingMonitor()) return;
  // Back to viewing only from the talk still going on: never over the idle
  // state that the view's auto-close sets as it ends.
  TimeTaskStep step(TIMER_AUTO_CLOSE_VIDEO);
  int status = GetMediaStatus();
  if (status == TALKING_MONITOR || status == LvMsg) {
    SetMediaStatus(MONITOR);
    HideTalkIcon();
  } else if (status == TALKING_CLOUD) {
    int app_viewers = Orvi_GetOnlineUserNum();
    int monitors = GetOnlineMonitorCount();
    if ((app_viewers < 1 && monitors == 1) || (app_viewers == 1 && monitors == 0)) HideTalkIcon();
  }
}

// 15: b0 sample-rate index, b1 on/off, b2 volume, b3 "other" flag.
void ComCmdRingTone(const ComRequest& request) {
  if (!ComBodyHas(request, 4)) return;
  uint8_t rate_index = request.body[0];
  bool on = request.body[1] != 0;
  uint8_t volume = request.body[2];
  uint8_t other = request.body[3];
  LOG_INFO("ring %s vol:%d sample:%d other:%d", on ? "on" : "off", volume, rate_index, other);
  if (on) {
    // A ring tone begins wholly before or after a view's auto-close.
    TimeTaskStep step(TIMER_AUTO_CLOSE_VIDEO);
    int status = GetMediaStatus();
    if (Sender(request) == GetTalkingMonitor() && status == RING) return;
    uint8_t mark = other != 0 ? static_cast<uint8_t>(volume | kOtherVolumeFlag) : volume;
    SetToneMarker(mark);
    SetTalkingMonitor(Sender(request));
    if (status != LvMsg) SetMediaStatus(RING);
    if (!IsTonePlaying()) AudioDecodeInit(kPayloadAac, rate_index);
    SaveAoConfig(kPayloadAac, rate_index, mark);
    StartTimeTask(TIMER_AUTO_CLOSE_VIDEO, kRingViewTicks);
    return;
  }
  if (!IsTonePlaying()) AudioDecodeInit(kPayloadPcm, kPcmRateIndex);
  SaveAoConfig(kPayloadPcm, kPcmRateIndex, kToneMarkerNone);
  if (!IsTalkStatus(GetMediaStatus())) ClearTalkingMonitor();
  SetToneMarker(kToneMarkerNone);
  AACAsyncDecoderRelease();
  Per_CtrAudioChannel(kSpeakerChannel);
}

// 19: evidence from b0.
void ComCmdOpenVideo(const ComRequest& request) {
  int ring = VerifyBindEvidence(ComBodyText(request, 0));
  if (ring >= 0) HandleOpenVideoEvent(ring, Sender(request));
}

// 20: evidence from b0.
void ComCmdCloseVideo(const ComRequest& request) {
  int ring = VerifyBindEvidence(ComBodyText(request, 0));
  if (ring >= 0) HandleCloseVideoEvent(ring, Sender(request));
}

// 24: back to viewing while RTSP clients remain, else idle.
void ComCmdResetView(const ComRequest& request) {
  (void)request;
  SetMediaStatus(RTSPGetBindClientCount() > 0 ? MONITOR : NORMAL);
}

// 25: the monitor records a message for the ringing call.
void ComCmdEnterMessage(const ComRequest& request) {
  SetMediaStatus(LvMsg);
  SetTalkingMonitor(Sender(request));
  SetCurrentRing(GetCallRing());
  SetOnlineDevice(GetCallRing(), Sender(request));
}

// 26
void ComCmdLeaveMessage(const ComRequest& request) {
  int status = GetMediaStatus();
  if (status == TALKING_CLOUD || status == TALKING_SIP) return;
  SetMediaStatus(NORMAL);
  ClearOnlineDevice(GetCallRing(), Sender(request));
}

// 37: keeps the view open while the video pipeline is up.
void ComCmdVideoKeepAlive(const ComRequest& request) {
  (void)request;
  if (!IsVideoPipelineReady()) return;
  TimeTaskStep step(TIMER_AUTO_CLOSE_VIDEO);
  if (GetMediaStatus() != RING) {
    StartTimeTask(TIMER_AUTO_CLOSE_VIDEO, kViewTicks);
  } else if (!IsTimeTaskRunning(TIMER_AUTO_CLOSE_VIDEO)) {
    StartTimeTask(TIMER_AUTO_CLOSE_VIDEO, kRingViewTicks);
  }
}

// 45
void ComCmdLeaveCloudTalk(const ComRequest& request) {
  (void)request;
  TimeTaskStep step(TIMER_AUTO_CLOSE_VIDEO);
  if (GetMediaStatus() == TALKING_CLOUD) SetMediaStatus(MONITOR);
}
