// Audio types of the SoC media interface shared by the audio input (mi_ai.h)
// and output (mi_ao.h) calls: device attributes and one PCM frame.
#pragma once

#include "mi_common.h"

typedef MI_S32 MI_AUDIO_DEV;
typedef MI_S32 MI_AO_CHN;
typedef MI_S32 MI_AI_CHN;

#define MI_AUDIO_MAX_CHN_NUM 16

typedef enum {
  E_MI_AUDIO_SAMPLE_RATE_8000 = 8000,
  E_MI_AUDIO_SAMPLE_RATE_11025 = 11025,
  E_MI_AUDIO_SAMPLE_RATE_12000 = 12000,
  E_MI_AUDIO_SAMPLE_RATE_16000 = 16000,
  E_MI_AUDIO_SAMPLE_RATE_22050 = 22050,
  E_MI_AUDIO_SAMPLE_RATE_24000 = 24000,
  E_MI_AUDIO_SAMPLE_RATE_32000 = 32000,
  E_MI_AUDIO_SAMPLE_RATE_44100 = 44100,
  E_MI_AUDIO_SAMPLE_RATE_48000 = 48000,
  E_MI_AUDIO_SAMPLE_RATE_96000 = 96000,
  E_MI_AUDIO_SAMPLE_RATE_INVALID,
} MI_AUDIO_SampleRate_e;

typedef enum {
  E_MI_AUDIO_BIT_WIDTH_16 = 0,
  E_MI_AUDIO_BIT_WIDTH_24 = 1,
  E_MI_AUDIO_BIT_WIDTH_INVALID,
} MI_AUDIO_BitWidth_e;

typedef enum {
  E_MI_AUDIO_MODE_I2S_MASTER = 0,
  E_MI_AUDIO_MODE_I2S_SLAVE,
  E_MI_AUDIO_MODE_TDM_MASTER,
  E_MI_AUDIO_MODE_TDM_SLAVE,
  E_MI_AUDIO_MODE_INVALID,
} MI_AUDIO_Mode_e;

typedef enum {
  E_MI_AUDIO_SOUND_MODE_MONO = 0,
  E_MI_AUDIO_SOUND_MODE_STEREO = 1,
  E_MI_AUDIO_SOUND_MODE_QUEUE = 2,
  E_MI_AUDIO_SOUND_MODE_INVALID,
} MI_AUDIO_SoundMode_e;

// Attributes of an audio device: rate, sample width, frames of buffering and
// samples per frame (a "period").
typedef struct {
  MI_AUDIO_SampleRate_e eSamplerate;
  MI_AUDIO_BitWidth_e eBitwidth;
  MI_AUDIO_Mode_e eWorkmode;
  MI_AUDIO_SoundMode_e eSoundmode;
  MI_U32 u32FrmNum;
  MI_U32 u32PtNumPerFrm;
  MI_U32 u32CodecChnCnt;
  MI_U32 u32ChnCnt;
} MI_AUDIO_Attr_t;

// One frame of interleaved 16-bit PCM: apVirAddr[0] holds u32Len[0] bytes.
typedef struct {
  MI_AUDIO_BitWidth_e eBitwidth;
  MI_AUDIO_SoundMode_e eSoundmode;
  void* apVirAddr[MI_AUDIO_MAX_CHN_NUM];
  MI_U64 u64TimeStamp;
  MI_U32 u32Seq;
  MI_U32 u32Len[MI_AUDIO_MAX_CHN_NUM];
} MI_AUDIO_Frame_t;
