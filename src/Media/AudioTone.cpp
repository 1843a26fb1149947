// Tones: the tone table, and RingDecodeThread, which decodes a tone's AAC
// file frame by frame through the playout buffer, repeats it as asked, and
// gives the output back as the current call or view needs it.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "AACDecode.h"
#include "Audio.h"
#include "AudioState.h"
#include "Common/CustomerConfig.h"
#include "Common/DebugLog.h"
#include "Common/Global.h"
#include "Common/SystemInit.h"
#include "Common/ThreadUtil.h"
#include "Peripheral/AEC/AEC.h"
#include "Peripheral/Peripheral.h"
#include "Peripheral/SerialKeyboard.h"
#include "mi/mi_ao.h"
#include "platform/Paths.h"

namespace {
constexpr MI_AUDIO_DEV kAoDevice = 0;
constexpr MI_AO_CHN kAoChannel = 0;
constexpr uint8_t kToneRingMark = 6;
constexpr size_t kAdtsHeader = 7;
constexpr size_t kMaxFrame = 8192;  // the 13-bit frame length field
constexpr uint32_t kRepeatBusyFrames = 10;

struct ToneEntry {
  const char* file;
  int offset_db;
  uint8_t repeat;
};
const ToneEntry kTones[8] = {
    {"/customer/res/Dingdong.aac", -16, 1}, {"/customer/res/alarm.aac", 0, 0},    {"/customer/res/beep.aac", 0, 0},
    {"/customer/res/GateBeep.aac", 0, 0},   {"/customer/res/beep.aac", 0, 0},     {"/customer/res/busy.aac", 0, 0},
    {"/customer/res/offline.aac", 0, 0},    {"/customer/res/WGBeep.aac", -16, 1},
};

struct ToneRequest {
  char path[64];
  int32_t volume_db;
  pthread_t thread;
  std::atomic<uint8_t> run{0};
  uint8_t repeat;
  uint8_t count;
};
ToneRequest request;
// Orders starting and stopping tones among the threads that ask; the tone
// thread itself never takes it.
std::mutex control_lock;
// Wakes the tone thread's waits when a tone is stopped.
std::mutex wait_lock;
std::condition_variable wait_changed;
thread_local bool on_tone_thread = false;

// Waits up to ms while the tone runs; false once it has been stopped.
bool ToneWait(long ms) {
  std::unique_lock<std::mutex> guard(wait_lock);
  return !wait_changed.wait_for(guard, std::chrono::milliseconds(ms), [] { return request.run == 0; });
}

uint32_t BusyFrames() {
  MI_AO_ChnState_t state;
  memset(&state, 0, sizeof(state));
  // An output that cannot be asked holds nothing to wait for.
  if (MI_AO_QueryChnStat(kAoDevice, kAoChannel, &state) != MI_SUCCESS) return 0;
  return state.u32ChnBusyNum;
}

// Waits in 100 ms steps until the output holds at most `most` busy frames or the tone is stopped.
void WaitForOutput(uint32_t most) {
  while (BusyFrames() > most) {
    if (!ToneWait(100)) return;
  }
}

// The length of the ADTS frame whose header is at hand; 0 when it is no
// header or the frame could not be held.
size_t AdtsFrameLength(const uint8_t* header, size_t got) {
  if (got < kAdtsHeader || header[0] != 0xFF || (header[1] & 0xF0) != 0xF0) return 0;
  size_t length = static_cast<size_t>(header[3] & 0x03) << 11 | static_cast<size_t>(header[4]) << 3 | header[5] >> 5;
  return length >= kAdtsHeader && length <= kMaxFrame ? length : 0;
}

// The next frame of the file: its length, 0 at the end (or at a damaged frame).
size_t ReadFrame(FILE* file, uint8_t* frame) {
  uint8_t header[kAdtsHeader];
  size_t got = fread(header, 1, sizeof(header), file);
  size_t length = AdtsFrameLength(header, got);
  if (got > 0) fseek(file, -static_cast<long>(got), SEEK_CUR);
  if (length == 0) return 0;
  return fread(frame, 1, length, file) == length ? length : 0;
}

// Opens the synchronous decoder and the output for the tone; false when the
// file has no first frame.
bool PrepareOutput(FILE* file, uint8_t* frame, int volume_db) {
  uint8_t header[kAdtsHeader];
  size_t got = fread(header, 1, sizeof(header), file);
  size_t length = AdtsFrameLength(header, got);
  rewind(file);
  if (length == 0 || fread(frame, 1, length, file) != length) return false;
  AACSyncDecoderDeInit(frame, static_cast<uint32_t>(length));
  // The first frame only set the decoder up: it is played like the others.
  rewind(file);
  AudioDecodeInit(kAoPayloadAac, (header[2] >> 2) & 0x0F);
  SetAoVolume(volume_db, 0);
  Per_CtrAudioIOMode(2);
  ToneWait(300);
  PcmPlayoutAlloc();
  return true;
}

void PlayFile(FILE* file, uint8_t* frame, uint8_t* pcm) {
  const uint8_t repeat = request.repeat;
  const uint8_t count = request.count;
  unsigned remaining = count > 0 ? count - 1u : 0u;
  while (request.run) {
    size_t length = ReadFrame(file, frame);
    if (length > 0) {
      uint16_t out_length = 0;
      if (AACSyncDecode(frame, static_cast<uint32_t>(length), pcm, &out_length) == 0 && out_length > 0) {
        PcmPlayoutAppend(pcm, out_length);
      }
      SleepMs(2);
      continue;
    }
    if (PcmPlayoutFill() > 0) PcmPlayoutFlush();
    if (!repeat) {
      WaitForOutput(0);
      return;
    }
    WaitForOutput(kRepeatBusyFrames);
    if (count != 0 && remaining == 0) {
      WaitForOutput(0);
      return;
    }
    rewind(file);
    ToneWait(1000);
    if (count != 0) --remaining;
    PcmPlayoutFree();
    PcmPlayoutAlloc();
  }
}

// The output as the call or view now going on needs it.
void RestoreAudioPath(int amplifier) {
  switch (GetMediaStatus()) {
    case NORMAL:
    case RING:
    case LvMsg:
      Per_CtrAudioIOMode(4);
      Per_CtrSpeakerAmp(amplifier);
      break;
    case MONITOR:
    case TALKING_MONITOR:
      AudioReapplyMediaConfig();
      Per_CtrAudioIOMode(0);
      break;
    case TALKING_CLOUD:
      Orvi_SetSpeakerVolume(IPC_APP_get_Device_Volume());
      Per_CtrAudioIOMode(1);
      break;
    case TALKING_SIP:
      Per_CtrAudioIOMode(1);
      break;
    default:
      break;
  }
}

// What the tone gives back when it ends is taken before the tone counts as
// playing: a call or a volume change that sees the tone saves its own values
// over these, and a tone thread that starts late can no longer overwrite them.
void SaveOutputBeforeTone() {
  MI_S32 volume_db = -25;
  MI_AO_GetVolume(kAoDevice, &volume_db);
  SaveAoVolume(volume_db);
  AudioSaveCurrentConfig();
  AudioSaveRingMark(GetRingVolumeMark());
  SetRingVolumeMark(kToneRingMark);
}

void* RingDecodeThread(void*) {
  SetThreadName("RingDecodeThread");
  on_tone_thread = true;
  int amplifier = Per_GetSpeakerAmp(0);
  MI_BOOL muted = 0;
  MI_AO_GetMute(kAoDevice, &muted);

  auto* frame = static_cast<uint8_t*>(malloc(kMaxFrame));
  auto* pcm = static_cast<uint8_t*>(malloc(kAACDecodeOutputBytes));
  FILE* file = fopen(Plat_Path(request.path).c_str(), "rb");
  if (file == nullptr) {
    perror("RingDecodeThread fopen");
  } else if (frame != nullptr && pcm != nullptr && PrepareOutput(file, frame, request.volume_db)) {
    PlayFile(file, frame, pcm);
  }
  if (file != nullptr) fclose(file);
  free(frame);
  free(pcm);
  PcmPlayoutFree();
  Per_CtrAudioChannel(1);
  AoRestoreState restore = AudioGetRestoreState();
  SetRingVolumeMark(restore.ring_mark);
  RestoreAudioPath(amplifier);
  AudioDecodeInit(restore.payload, restore.index);
  SetAoVolume(restore.volume_db, muted);
  AACSyncDecoderRelease();
  // A tone that ended by itself lets go of its thread; a stopped one is joined by StopTone.
  if (request.run.exchange(0) != 0) pthread_detach(pthread_self());
  return nullptr;
}

void StopToneLocked() {
  if (!request.run) return;
  SetRingVolumeMark(0xFF);
  uint8_t was_running;
  {
    std::lock_guard<std::mutex> guard(wait_lock);
    was_running = request.run.exchange(0);
  }
  wait_changed.notify_all();
  if (was_running) pthread_join(request.thread, nullptr);
}

// The file of a tone as it resolves now; "" when it does not.
void TonePath(int tone, char* path, size_t size) {
  path[0] = '\0';
  if (tone < 0 || tone > TONE_WG_BEEP) return;
  if (tone == TONE_BEEP_DIRECT) {
    snprintf(path, size, "%s", kTones[tone].file);
    return;
  }
  GetCustomizePath(kTones[tone].file, path, size);
  if (path[0] == '\0' && tone == TONE_GATE_BEEP) GetCustomizePath(kTones[TONE_BEEP].file, path, size);
}
}  // namespace

int StartDecodeAACFile(const char* path, int volume_db, uint8_t repeat, uint8_t count) {
  if (path == nullptr) return -1;
  std::lock_guard<std::mutex> control(control_lock);
  StopToneLocked();
  // A tone never interrupts AAC talk-back.
  if (!IsAudioInit() || AACAsyncDecoderIsOpen()) {
    LOG_ERROR("Wait audio ready!");
    return -1;
  }
  SaveOutputBeforeTone();
  snprintf(request.path, sizeof(request.path), "%s", path);
  request.volume_db = volume_db;
  request.repeat = repeat;
  request.count = count;
  request.run = 1;
  while (IsBeeping()) SleepMs(40);
  if (pthread_create(&request.thread, nullptr, RingDecodeThread, nullptr) != 0) {
    request.run = 0;
    SetRingVolumeMark(AudioGetRestoreState().ring_mark);
    LOG_ERROR("create RingDecodeThread failed");
    return -1;
  }
  return 0;
}

int PlayTone(int tone) {
  if (tone < 0 || tone >= TONE_NONE) return -1;
  uint8_t count = 0;
  if (tone == TONE_DINGDONG) {
    if (!GetUserSetting()->DoorRingEn) return -1;
    // Plays of the ring: the ring time in seconds, halved.
    count = static_cast<uint8_t>((GetCustomerConfig()->ding_dong_time / 1000) >> 1);
  }
  char path[128];
  TonePath(tone, path, sizeof(path));
  if (path[0] == '\0') return -1;
  int volume = kTones[tone].offset_db - AEC_GetToneAttenuation();
  if (volume < -60) volume = -60;
  LOG_DEBUG("Tone:%s repeat:%d cnt:%d", path, kTones[tone].repeat, count);
  return StartDecodeAACFile(path, volume, kTones[tone].repeat, count);
}

int CheckToneFile(int tone) {
  if (tone < 0 || tone > TONE_OFFLINE) return 0;
  char path[128];
  TonePath(tone, path, sizeof(path));
  return path[0] != '\0' ? 1 : 0;
}

void StopTone() {
  if (on_tone_thread) {
    // The tone thread ends the tone it plays by itself; it cannot join itself.
    request.run = 0;
    return;
  }
  std::lock_guard<std::mutex> control(control_lock);
  StopToneLocked();
}

void StopToneReset(int ignored) {
  (void)ignored;
  StopTone();
}

uint8_t IsTonePlaying() { return request.run; }
