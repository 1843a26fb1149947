// Audio capture, playback and tones: the one audio device layer. Input device
// 0 channel 0 is the microphone, output device 0 channel 0 the loudspeaker.
// All audio is 16-bit mono PCM at 8000 Hz, except what an AAC decoder gives
// (tones, AAC talk-back), which plays at its stream's rate.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "orvi/OrviCloud.h"

enum ToneType {
  TONE_DINGDONG = 0,
  TONE_ALARM = 1,
  TONE_BEEP = 2,
  TONE_GATE_BEEP = 3,
  TONE_BEEP_DIRECT = 4,
  TONE_BUSY = 5,
  TONE_OFFLINE = 6,
  TONE_WG_BEEP = 7,
  TONE_NONE = 8,
};

// Output payloads of AudioDecodeInit.
constexpr int kAoPayloadPcm = 0;
constexpr int kAoPayloadAac = 97;

// Brings up input and output, the encoder and decoder locks and the decoder
// queue, and starts AiGetFrameThread. 0.
int AudioInit();
// Stops the capture thread and takes input and output down.
void AudioUnInit();
// Tests, after AudioUnInit: payload, rate index, ring mark and the state a
// tone gives back as at process start.
void AudioResetForTest();
// 1 from AudioInit until AudioUnInit.
uint8_t IsAudioInit();

// Plays one frame of 16-bit PCM (100 ms send time-out); nothing for 0 or more
// than 2048 bytes, or while a key beep plays.
void SendFrameToAo(const void* pcm, int length);
// Volume in dB (-60 to 30); mute non-zero mutes and leaves the volume. 0, or
// -1 out of range or before AudioInit.
int SetAoVolume(int volume_db, int mute);
// Re-configures the output: payload 97 AAC at the rate of an ADTS sampling
// index, 0 PCM at 8000 Hz, 320 samples a frame. An index above 12 is refused.
void AudioDecodeInit(int payload, uint32_t index);
// Current sampling index of the output (11 for 8000 Hz).
uint8_t GetAoSampleRateIndex();
// The rate of an ADTS sampling index as the output table has it (96001 where
// the output has no such rate); 0 above 12.
int AoSampleRate(uint32_t index);

// Tones: AAC files under "/customer/res/" decoded on RingDecodeThread.
int PlayTone(int tone);
// Starts the tone thread on a file; -1 ("Wait audio ready!") while audio is
// down or AAC talk-back is being decoded.
int StartDecodeAACFile(const char* path, int volume_db, uint8_t repeat, uint8_t count);
// Whether a tone's file resolves (ids 0 to 6): 1 or 0.
int CheckToneFile(int tone);
void StopTone();
void StopToneReset(int ignored);
uint8_t IsTonePlaying();
// Ring volume mark: 0xFF when no ring volume is pending (6 while a tone plays).
uint8_t GetRingVolumeMark();
// A SIP talk clears the mark (0xFF).
void SetRingVolumeMark(uint8_t mark);
// Re-applies the customer configuration's media settings (speaker volume and
// picture levels), as a SIP talk does when it starts.
void AudioReapplyMediaConfig();
// The output configuration and volume a playing tone gives back when it ends.
void SaveAoConfig(uint8_t payload, uint8_t index, uint8_t mark);
void SaveAoVolume(int volume_db);

// Timer 8 "RecordDelay": 7 s.
void StartRecordDelayTimer();

// The consumers of each microphone frame and the states the fan-out reads.
// The capture thread uses the system's own; tests put others in.
struct AudioCaptureConsumers {
  int (*mqtt_online)();
  int (*cloud_frame)(int channel, const MediaFrame* frame);
  int (*is_recording)();
  int (*mp4_frame)(int kind, const uint8_t* data, size_t length, uint64_t pts);
  void (*aac_block)(const uint8_t* data, size_t length);  // called under the encoder lock
  void (*rtsp_audio)(const void* pcm, size_t length);
  void (*sip_audio)(const uint8_t* data, size_t length, uint32_t stamp_low, uint32_t stamp_high);
  int (*media_status)();
};
// Null puts the system's own back.
void AudioCaptureSetConsumers(const AudioCaptureConsumers* consumers);
// Fans one captured frame out (the capture thread's work per frame).
void AudioCaptureHandleFrame(const uint8_t* data, uint32_t length, uint64_t timestamp);
