// Monitor commands that switch the door station's audio path and echo
// canceller for a talk.
#include "ComCommandHandlers.h"
#include "DebugLog.h"
#include "DeviceBind.h"
#include "DeviceEvent.h"
#include "Global.h"
#include "Peripheral/Peripheral.h"
#include "Peripheral/SerialKeyboard.h"
#include "RTSPServer/RTSPServerInterface.h"
#include "orvi/OrviCloud.h"

namespace {
constexpr int kAudioIdleMode = 5;
constexpr int kEvidenceAccepted = 2;

// The alarm never holds the audio path in this build.
bool IsAlarmBusy() { return false; }

// Steps 1 to 4 of an accepted request: the modes are set only while somebody
// watches, and only by the talking monitor while a call or talk is on.
void ApplyAudioModes(const ComRequest& request, int audio_mode, int aec_mode) {
  if (Orvi_GetOnlineUserNum() < 1 && RTSPGetBindClientCount() == 0) return;
  if (request.from.sin_addr.s_addr != GetTalkingMonitor()) {
    int status = GetMediaStatus();
    if (status == LvMsg || status == RING || status == TALKING_MONITOR || status == TALKING_CLOUD) return;
  }
  if (IsAlarmBusy()) return;
  Per_CtrAudioIOMode(audio_mode);
  Per_CtrAECMode(aec_mode);
}
}  // namespace

// 41: b0 audio path mode, b1 echo-canceller mode, evidence from b2.
void ComCmdAudioOn(const ComRequest& request) {
  if (!ComBodyHas(request, 2)) return;
  const char* evidence = ComBodyText(request, 2);
  if (CheckEvidenceUnderTalking(evidence) != kEvidenceAccepted) {
    LOG_WARN_THROTTLED("[COM_ORDER_DOORSTATION_AUDIO_ON] %s", LogMask(evidence));
    return;
  }
  ApplyAudioModes(request, request.body[0], request.body[1]);
}

// 42
void ComCmdAudioOff(const ComRequest& request) {
  (void)request;
  if (IsAlarmBusy()) return;
  Per_CtrAudioIOMode(kAudioIdleMode);
  Per_CtrAECMode(kAudioIdleMode);
}

// 43: b1 audio path mode, b2 echo-canceller mode, evidence from b3; not while a beep plays.
void ComCmdTalkAudioMode(const ComRequest& request) {
  if (!ComBodyHas(request, 3)) return;
  const char* evidence = ComBodyText(request, 3);
  uint8_t beeping = IsBeeping();
  if (beeping || CheckEvidenceUnderTalking(evidence) != kEvidenceAccepted) {
    LOG_WARN_THROTTLED("[CONFIG_AEC %d]error %s %d", request.body[1], LogMask(evidence), beeping);
    return;
  }
  LOG_INFO("talking:%#x %#x status:%d", request.body[1], request.body[2], GetMediaStatus());
  ApplyAudioModes(request, request.body[1], request.body[2]);
}
