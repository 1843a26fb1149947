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
#include "orvi/cloud/OrviPlayback.h"
#include "orvi_ipc_sdk/playback/p2p_playback.h"
#include "orvi_ipc_sdk/stream_storage/stream_playback.h"
#include "orvi_ipc_sdk/transfer/transfer.h"
#include "orvi_ipc_sdk/transfer/webrtc.h"

namespace {

// Mu-law talk codec: announced to the transfer module in Orvi_FillTransferInitInfo and required of
// every talk frame in __ORVI_APP_rev_audio_cb, which drops frames of any other codec.
constexpr int kTalkCodec = ORVI_IPC_CODEC_AUDIO_G711U;
// Bytes of 16-bit PCM per output piece: one mu-law byte decodes to one two-byte sample, so each
// piece takes at most 1024 input bytes and exactly fills the 1024-sample buffer.
constexpr uint32_t kAoPieceMax = 2048;  // SendFrameToAo drops longer frames whole

// One lock over the viewer count and every media-control call.
std::recursive_mutex media_lock;
// App viewers counted by video start and stop events; Orvi_VideoStop never lets it go below 0.
int viewers = 0;
// Live clarity, only ever 0 or 1: set by event 4 and answered by event 5.
uint32_t clarity = 0;
// Set by the first Orvi_P2pInit and cleared only by Orvi_P2pResetForTest.
bool inited = false;

// Word n of the event's argument array, read as unsigned and cast to int; 0 when there are no
// arguments, so such events act on index 0.
int ArgWord(void* args, int n) { return args != nullptr ? static_cast<int>(static_cast<uint32_t*>(args)[n]) : 0; }

// Statuses in which the talk icon is shown to a new viewer.
bool TalkingOrLvMsg(int status) { return status == TALKING_MONITOR || status == TALKING_CLOUD || status == LvMsg; }
// Statuses in which the lights are switched on for viewers.
bool LitStatus(int status) { return status == TALKING_CLOUD || status == TALKING_MONITOR || status == RING; }

void ShowTalkIcon() { OSD_ShowImage(2, 50, 65535); }

// Days of a month with recordings: bit d of the fourth word for day d.
void MonthDays(void* args) {
  // words[3] both seeds the bitmap and receives it, since SeekFileByMonth only sets bits; with no
  // args nothing is queried.
  if (args == nullptr) return;
  auto* words = static_cast<uint32_t*>(args);
  printf("pb query by month: %d-%d\r\n", static_cast<int>(words[1]), static_cast<int>(words[2]));
  MonthQuery query{static_cast<int>(words[0]), static_cast<int>(words[1]), static_cast<int>(words[2]), words[3]};
  SeekFileByMonth(&query);
  words[3] = query.day_bitmap;
}

// Recordings of a day: the index's answer in the transfer module's words
// (count, then index, start, end per recording), which it frees.
void DayRecordings(void* args) {
  if (args == nullptr) return;
  auto* query = static_cast<TransferDayQuery*>(args);
  printf("pb_ts query by day: idx[%d]%d-%d-%d\r\n", static_cast<int>(query->words[0]),
         static_cast<int>(query->words[1]), static_cast<int>(query->words[2]), static_cast<int>(query->words[3]));
  DayQuery day{static_cast<int>(query->words[0]), static_cast<int>(query->words[1]),
               static_cast<int>(query->words[2]), static_cast<int>(query->words[3]), nullptr, 0};
  SeekFileInfoByDate(&day);
  // No answer, or fewer than four bytes (not even the count): the caller's answer is left
  // untouched.
  if (day.answer == nullptr || day.answer_len < 4) {
    free(day.answer);
    return;
  }
  // Whole words only: a 16-byte answer for one recording gives 4 words (count 1, then its three
  // words); trailing bytes past a multiple of four are dropped.
  uint32_t n = day.answer_len / 4;
  auto* words = static_cast<uint32_t*>(malloc(n * sizeof(uint32_t)));
  if (words != nullptr) {
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* p = day.answer + 4 * i;
      // Little-endian, as SeekFileInfoByDate writes it; the top byte is widened before its shift
      // so it cannot overflow int.
      words[i] = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
    }
  }
  free(day.answer);
  // The words pass to the transfer module; null when the allocation failed.
  query->answer = words;
}

}  // namespace

void __ORVI_APP_p2p_noop_cb(int session, const uint8_t* data, uint32_t size) {
  (void)session;
  (void)data;
  (void)size;
}

void Orvi_FillTransferInitInfo(TransferInitInfo* info, uint32_t max_users) {
  // Zeroed first so every field not set below is 0.
  memset(info, 0, sizeof(*info));
  info->recv_video_cb = __ORVI_APP_p2p_noop_cb;
  info->recv_audio_cb = __ORVI_APP_rev_audio_cb;
  info->talk_codec = kTalkCodec;
  info->talk_sample = 8000;
  info->talk_databits = 16;
  info->talk_channel = 0;
  info->event_cb = __ORVI_APP_p2p_event_cb;
  info->live_mode = 0;
  info->max_clients = max_users;
  // A copy of the door's media description as it stands at this call.
  info->media = *Orvi_GetMediaInfo();
}

int Orvi_P2pInit(uint32_t max_users) {
  if (inited) {
    printf("Dbg:P2P Is Already Inited\r\n");
    return 0;
  }
  printf("Dbg:Init P2P With Max Users:%u\r\n", max_users);
  // Set before the init call, so a failing init is never retried; its result is only printed and 0
  // is returned.
  inited = true;
  TransferInitInfo info;
  Orvi_FillTransferInitInfo(&info, max_users);
  // Both link tables are installed before the transfer init.
  transfer_set_link_ops(transfer_library_link_ops());
  orvi_ipc_webrtc_set_link_ops(webrtc_library_link_ops());
  int ret = orvi_ipc_tranfser_init(&info);
  if (ret != 0) printf("Err:orvi_ipc_tranfser_init fails. %d\r\n", ret);
  return 0;
}

void Orvi_VideoStart() {
  std::lock_guard<std::recursive_mutex> guard(media_lock);
  // The count rises under the media lock, so the status checks below already see the new viewer.
  ++viewers;
  printf("Onlinue Num(%d)\r\n", viewers);
  int status = GetMediaStatus();
  if (TalkingOrLvMsg(status)) ShowTalkIcon();
  if (viewers >= 1 && LitStatus(status)) LED_SetAllLights(1);
}

void Orvi_VideoStop() {
  std::lock_guard<std::recursive_mutex> guard(media_lock);
  // A stop without a start leaves the count at 0.
  if (viewers > 0) --viewers;
  printf("Onlinue Num(%d)\r\n", viewers);
  // Only the last viewer leaving turns the lights off and sets both audio modes to 5; the status
  // goes back to NORMAL only if no RTSP client is bound either.
  if (viewers != 0) return;
  LED_SetAllLights(0);
  Per_CtrAudioIOMode(5);
  Per_CtrAECMode(5);
  if (RTSPGetBindClientCount() == 0) SetMediaStatus(NORMAL);
}

void Orvi_SpeakerEnable() {
  std::lock_guard<std::recursive_mutex> guard(media_lock);
  printf("Onlinue Num(%d)\r\n", viewers);
  // The app's talk starts wholly before or after the view's auto-close and
  // the ring's timeout, whose ends would set the door idle under it.
  {
    TimeTaskStep step(TIMER_AUTO_CLOSE_VIDEO, TIMER_TAKEOFF);
    int status = GetMediaStatus();
    // Only the first enable while not already talking hands the call to the app; later enables
    // just reapply the volume and the icon.
    if (status != TALKING_MONITOR && status != TALKING_CLOUD) {
      SetRingVolumeMark(0xFF);
      StopTimeTask(TIMER_TAKEOFF);
      StopTimeTask(TIMER_AUTO_CLOSE_VIDEO);
      SetMediaStatus(TALKING_CLOUD);
      StopToneReset(0);
      int ring = GetCallRing();
      // The monitor is told the call on this ring was answered, and the same ring's light is lit
      // below.
      SendCallAnsweredToMonitor(ring);
      AudioReapplyMediaConfig();
      Per_CtrAudioIOMode(1);
      SleepMs(100);
      Per_CtrAECMode(1);
      LED_SetLight(ring, 1);
      // Any SIP calls are hung up, since the app now holds the talk.
      SIP_HangupAll();
    }
  }
  // Reapplied on every enable, talking or not.
  Orvi_SetSpeakerVolume(IPC_APP_get_Device_Volume());
  // Icon only when more than one viewer is watching.
  if (viewers > 1) ShowTalkIcon();
}

void Orvi_SpeakerDisable() {
  std::lock_guard<std::recursive_mutex> guard(media_lock);
  printf("Onlinue Num(%d)\r\n", viewers);
  // Never back to viewing over the idle state the view's end just set.
  TimeTaskStep step(TIMER_AUTO_CLOSE_VIDEO);
  // Only the app's talk falls back to viewing; a monitor's talk or any other status stays as it
  // is.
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
  // Only with exactly one viewer left; the count itself is not changed here.
  if (viewers == 1) LED_SetAllLights(0);
}

int Orvi_P2pViewerCount() {
  std::lock_guard<std::recursive_mutex> guard(media_lock);
  return viewers;
}

// Read without the media lock.
uint32_t Orvi_P2pClarity() { return clarity; }

// Events are numbered as the printed texts name them; unknown events do nothing. Always returns 0,
// and stdout is flushed so each event's log appears at once.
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
      // Any other clarity is ignored and the old one kept.
      if (index == 0 || index == 1) {
        clarity = static_cast<uint32_t>(index);
        printf("set clarity:%d OK\r\n", index);
      }
      break;
    case 5:
      // The answer goes back through the first argument word.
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
    case 7:
      printf("pb idx:%d quality %d -> %d\r\n", index, ArgWord(args, 1), ArgWord(args, 2));
      break;
    case 8:
      MonthDays(args);
      break;
    case 9:
      DayRecordings(args);
      break;
    case 10: {
      // Words 1 to 3: the time to play from, and the recording's start and end as listed in the
      // day table.
      uint32_t play = static_cast<uint32_t>(ArgWord(args, 1)), start = static_cast<uint32_t>(ArgWord(args, 2)),
               end = static_cast<uint32_t>(ArgWord(args, 3));
      printf("PB StartTS idx:%d %u [%u %u]\r\n", index, play, start, end);
      // The app would wait for ever for a playback that cannot start.
      if (StartPlayback(play, start, end, index) != 0) orvi_ipc_playback_send_finish(index);
      break;
    }
    case 11:
      printf("PB Pause idx:%d\r\n", index);
      Orvi_PausePlaybackOf(index, 1);
      break;
    case 12:
      printf("PB Resume idx:%d\r\n", index);
      Orvi_PausePlaybackOf(index, 0);
      break;
    case 13:
    case 14:
      // The door's own playback follows the session's audio bit; the SDK's
      // card playback of that index mutes (0) or unmutes (1).
      printf("PB idx:%d %s\r\n", index, event == 13 ? "mute" : "unmute");
      orvi_ipc_ss_pb_set_status(index, event == 13 ? 0 : 1);
      break;
    case 15:
      printf("PB Stop idx:%d\r\n", index);
      // The door's playback stops only if this index owns it; the SDK's card playback of the index
      // is stopped in any case.
      Orvi_StopPlaybackOf(index);
      orvi_ipc_ss_pb_stop(index);
      break;
    case 19: {
      uint32_t start = static_cast<uint32_t>(ArgWord(args, 1)), end = static_cast<uint32_t>(ArgWord(args, 2));
      printf("download start idx:%d [%u %u]\r\n", index, start, end);
      StartDownload(start, end, index);
      break;
    }
    case 20:
    case 21:
    case 22:
    case 23:
      // Events 20 to 23 become states 2 to 5 for Orvi_DownloadControl, where any state other than
      // pause or resume stops the download.
      printf("download idx:%d status %d\r\n", index, event - 18);
      Orvi_DownloadControl(index, event - 18);
      break;
    default:
      break;
  }
  fflush(stdout);
  return 0;
}

// Talk-back: mu-law only (the announced format), decoded to
// 16-bit PCM and played in pieces SendFrameToAo accepts.
void __ORVI_APP_rev_audio_cb(int session, const TransferAudioFrame* frame) {
  (void)session;
  // Missing or empty frames are dropped.
  if (frame == nullptr || frame->data == nullptr || frame->size == 0) return;
  // Talk is played only while the app holds the talk and no tone is sounding.
  if (GetMediaStatus() != TALKING_CLOUD || IsTonePlaying()) return;
  if (frame->codec != kTalkCodec) {
    printf("Err:talk codec %u dropped\r\n", frame->codec);
    return;
  }
  int16_t pcm[kAoPieceMax / 2];
  const uint32_t step = kAoPieceMax / 2;
  // A 1600-byte frame is decoded in two pieces, 1024 and 576 bytes; a piece that fails to decode
  // or yields nothing is skipped and the rest still play.
  for (uint32_t at = 0; at < frame->size; at += step) {
    uint32_t n = frame->size - at < step ? frame->size - at : step;
    uint32_t out = 0;
    if (orvi_g711_decode(1, frame->data + at, n, pcm, &out) == 0 && out > 0) SendFrameToAo(pcm, static_cast<int>(out));
  }
}

void Orvi_P2pResetForTest() {
  // Puts back the state of a fresh process; the transfer module itself is not touched.
  std::lock_guard<std::recursive_mutex> guard(media_lock);
  viewers = 0;
  clarity = 0;
  inited = false;
}
