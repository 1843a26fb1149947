// The door station's P2P events and media control (see OrviP2p.h).
#include "orvi/cloud/OrviP2p.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Common/ComTask.h"
#include "Common/DeviceEvent.h"
#include "Common/Global.h"
#include "Common/ThreadUtil.h"
#include "Common/TimeTask.h"
#include "Media/Audio.h"
#include "Media/OsdImage.h"
#include "Media/sip/SIPCall.h"
#include "Peripheral/LedControl.h"
#include "Peripheral/Peripheral.h"
#include "RTSPServer/RTSPServerInterface.h"
#include "orvi/OrviCloud.h"
#include "orvi/OrviG711.h"
#include "orvi/cloud/OrviCloudHooks.h"
#include "orvi_ipc_sdk/transfer/transfer.h"

namespace {

constexpr int kTalkCodec = ORVI_IPC_CODEC_AUDIO_G711U;
constexpr uint32_t kAoPieceMax = 2048;  // SendFrameToAo drops longer frames whole

// One lock over the viewer count and every media-control call (decision 58).
std::recursive_mutex media_lock;
int viewers = 0;
uint32_t clarity = 0;
bool inited = false;

int ArgWord(void* args, int n) { return args != nullptr ? static_cast<int>(static_cast<uint32_t*>(args)[n]) : 0; }

bool TalkingOrLvMsg(int status) { return status == TALKING_MONITOR || status == TALKING_CLOUD || status == LvMsg; }
bool LitStatus(int status) { return status == TALKING_CLOUD || status == TALKING_MONITOR || status == RING; }

void ShowTalkIcon() { OSD_ShowImage(2, 50, 65535); }

}  // namespace

int Orvi_P2pInit(uint32_t max_users) {
  if (inited) {
    printf("Dbg:P2P Is Already Inited\r\n");
    return 0;
  }
  printf("Dbg:Init P2P With Max Users:%u\r\n", max_users);
  inited = true;
  TransferInitInfo info;
  memset(&info, 0, sizeof(info));
  info.recv_audio_cb = __ORVI_APP_rev_audio_cb;
  info.talk_codec = kTalkCodec;
  info.talk_sample = 8000;
  info.talk_databits = 16;
  info.talk_channel = 0;
  info.event_cb = __ORVI_APP_p2p_event_cb;
  info.live_mode = 0;
  info.max_clients = max_users;
  info.media = *Orvi_GetMediaInfo();
  transfer_set_link_ops(transfer_library_link_ops());
  int ret = orvi_ipc_tranfser_init(&info);
  if (ret != 0) printf("Err:orvi_ipc_tranfser_init fails. %d\r\n", ret);
  return 0;
}

void Orvi_VideoStart() {
  std::lock_guard<std::recursive_mutex> guard(media_lock);
  ++viewers;
  printf("Onlinue Num(%d)\r\n", viewers);
  int status = GetMediaStatus();
  if (TalkingOrLvMsg(status)) ShowTalkIcon();
  if (viewers >= 1 && LitStatus(status)) LED_SetAllLights(1);
}

void Orvi_VideoStop() {
  std::lock_guard<std::recursive_mutex> guard(media_lock);
  if (viewers > 0) --viewers;
  printf("Onlinue Num(%d)\r\n", viewers);
  if (viewers != 0) return;
  LED_SetAllLights(0);
  Per_CtrAudioIOMode(5);
  Per_CtrAECMode(5);
  if (RTSPGetBindClientCount() == 0) SetMediaStatus(NORMAL);
}

void Orvi_SpeakerEnable() {
  std::lock_guard<std::recursive_mutex> guard(media_lock);
  printf("Onlinue Num(%d)\r\n", viewers);
  int status = GetMediaStatus();
  if (status != TALKING_MONITOR && status != TALKING_CLOUD) {
    SetRingVolumeMark(0xFF);
    StopTimeTask(TIMER_TAKEOFF);
    StopTimeTask(TIMER_AUTO_CLOSE_VIDEO);
    SetMediaStatus(TALKING_CLOUD);
    StopToneReset(0);
    int ring = GetCallRing();
    SendCallAnsweredToMonitor(ring);
    AudioReapplyMediaConfig();
    Per_CtrAudioIOMode(1);
    SleepMs(100);
    Per_CtrAECMode(1);
    LED_SetLight(ring, 1);
    SIP_HangupAll();
  }
  Orvi_SetSpeakerVolume(IPC_APP_get_Device_Volume());
  if (viewers > 1) ShowTalkIcon();
}

void Orvi_SpeakerDisable() {
  std::lock_guard<std::recursive_mutex> guard(media_lock);
  printf("Onlinue Num(%d)\r\n", viewers);
  if (GetMediaStatus() == TALKING_CLOUD) SetMediaStatus(MONITOR);
}

void Orvi_StreamStart() {
  std::lock_guard<std::recursive_mutex> guard(media_lock);
  printf("Onlinue Num(%d)\r\n", viewers);
  if (viewers >= 1 && LitStatus(GetMediaStatus())) LED_SetAllLights(1);
}

void Orvi_StreamStop() {
  std::lock_guard<std::recursive_mutex> guard(media_lock);
  printf("Onlinue Num(%d)\r\n", viewers);
  if (viewers == 1) LED_SetAllLights(0);
}

int Orvi_P2pViewerCount() {
  std::lock_guard<std::recursive_mutex> guard(media_lock);
  return viewers;
}

uint32_t Orvi_P2pClarity() { return clarity; }

int __ORVI_APP_p2p_event_cb(int event, void* args) {
  int index = ArgWord(args, 0);
  switch (event) {
    case 0:
      printf("chn[%u] video start\r\n", static_cast<unsigned>(index));
      Orvi_VideoStart();
      break;
    case 1:
      printf("chn[%u] video stop\r\n", static_cast<unsigned>(index));
      Orvi_VideoStop();
      break;
    case 2:
      printf("chn[%u] audio start\r\n", static_cast<unsigned>(index));
      break;
    case 3:
      printf("chn[%u] audio stop\r\n", static_cast<unsigned>(index));
      break;
    case 4:
      printf("set clarity:%d\r\n", index);
      if (index == 0 || index == 1) {
        clarity = static_cast<uint32_t>(index);
        printf("set clarity:%d OK\r\n", index);
      }
      break;
    case 5:
      if (args != nullptr) static_cast<uint32_t*>(args)[0] = clarity;
      printf("query larity:%d\r\n", static_cast<int>(clarity));
      break;
    case 6:
      printf("live quality %d -> %d\r\n", ArgWord(args, 1), ArgWord(args, 2));
      break;
    case 16:
      printf("enable audio speaker\r\n");
      printf("enable speaker %d\r\n", 1);
      Orvi_SpeakerEnable();
      break;
    case 17:
      printf("disable audio speaker\r\n");
      printf("enable speaker %d\r\n", 0);
      Orvi_SpeakerDisable();
      break;
    case 18:
      if (args != nullptr) static_cast<uint32_t*>(args)[1] = 7;
      break;
    case 100:
      printf("streaming start type %d\r\n", index);
      Orvi_StreamStart();
      break;
    case 101:
      printf("streaming stop type %d\r\n", index);
      Orvi_StreamStop();
      break;
    case 9:
      // Recordings of a day: until the SD recording index exists, none.
      if (args != nullptr) {
        auto* query = static_cast<TransferDayQuery*>(args);
        query->answer = static_cast<uint32_t*>(calloc(1, sizeof(uint32_t)));
      }
      printf("pb day query %d-%d-%d: 0\r\n", ArgWord(args, 1), ArgWord(args, 2), ArgWord(args, 3));
      break;
    default:
      // Other playback and download events come with the SD playback
      // service; the days-of-a-month query keeps its empty bitmap.
      if (event >= 8 && event <= 23) printf("chn[%u] pb event %d\r\n", static_cast<unsigned>(index), event);
      break;
  }
  fflush(stdout);
  return 0;
}

// Talk-back: mu-law only (the announced format, decision 59), decoded to
// 16-bit PCM and played in pieces SendFrameToAo accepts.
void __ORVI_APP_rev_audio_cb(int session, const TransferAudioFrame* frame) {
  (void)session;
  if (frame == nullptr || frame->data == nullptr || frame->size == 0) return;
  if (GetMediaStatus() != TALKING_CLOUD || IsTonePlaying()) return;
  if (frame->codec != kTalkCodec) {
    printf("Err:talk codec %u dropped\r\n", frame->codec);
    return;
  }
  int16_t pcm[kAoPieceMax / 2];
  const uint32_t step = kAoPieceMax / 2;
  for (uint32_t at = 0; at < frame->size; at += step) {
    uint32_t n = frame->size - at < step ? frame->size - at : step;
    uint32_t out = 0;
    if (orvi_g711_decode(1, frame->data + at, n, pcm, &out) == 0 && out > 0) SendFrameToAo(pcm, static_cast<int>(out));
  }
}

void Orvi_P2pResetForTest() {
  std::lock_guard<std::recursive_mutex> guard(media_lock);
  viewers = 0;
  clarity = 0;
  inited = false;
}
