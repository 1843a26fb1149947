// Audio output ("AO") calls of the SoC media interface: the loudspeaker path
// of the beeps, tones and talk audio. Device 0, channel 0 is the speaker.
#pragma once

#include "mi_audio.h"

#define MI_AO_ERR_INVALID_DEVID ((MI_S32)0xA0052001)
#define MI_AO_ERR_INVALID_CHNID ((MI_S32)0xA0052002)
#define MI_AO_ERR_ILLEGAL_PARAM ((MI_S32)0xA0052003)
#define MI_AO_ERR_NULL_PTR ((MI_S32)0xA0052006)
#define MI_AO_ERR_NOT_CONFIG ((MI_S32)0xA0052007)
#define MI_AO_ERR_NOT_PERM ((MI_S32)0xA0052009)
#define MI_AO_ERR_BUF_FULL ((MI_S32)0xA0052010)
#define MI_AO_ERR_NOT_ENABLED ((MI_S32)0xA0052011)

// Channel buffer occupancy in frames of the configured size: a frame is busy
// from the moment it is queued until it has been played out.
typedef struct {
  MI_U32 u32ChnTotalNum;
  MI_U32 u32ChnFreeNum;
  MI_U32 u32ChnBusyNum;
} MI_AO_ChnState_t;

// Decoder attribute of the output device (type 0 G.711 A-law, 1 G.711 u-law).
typedef enum {
  E_MI_AUDIO_ADEC_TYPE_G711A = 0,
  E_MI_AUDIO_ADEC_TYPE_G711U = 1,
  E_MI_AUDIO_ADEC_TYPE_INVALID,
} MI_AUDIO_AdecType_e;

typedef struct {
  MI_AUDIO_AdecType_e eAdecType;
  MI_AUDIO_SampleRate_e eSamplerate;
  MI_AUDIO_SoundMode_e eSoundmode;
} MI_AO_AdecConfig_t;

// Device attributes may be changed only while the device is disabled.
MI_S32 MI_AO_SetPubAttr(MI_AUDIO_DEV AoDevId, const MI_AUDIO_Attr_t* pstAttr);
MI_S32 MI_AO_GetPubAttr(MI_AUDIO_DEV AoDevId, MI_AUDIO_Attr_t* pstAttr);
MI_S32 MI_AO_Enable(MI_AUDIO_DEV AoDevId);
MI_S32 MI_AO_Disable(MI_AUDIO_DEV AoDevId);
MI_S32 MI_AO_EnableChn(MI_AUDIO_DEV AoDevId, MI_AO_CHN AoChn);
MI_S32 MI_AO_DisableChn(MI_AUDIO_DEV AoDevId, MI_AO_CHN AoChn);

// Queues one frame. s32MilliSec: -1 waits for room without limit, 0 fails at
// once when the buffer is full, otherwise waits up to that many milliseconds.
MI_S32 MI_AO_SendFrame(MI_AUDIO_DEV AoDevId, MI_AO_CHN AoChn, const MI_AUDIO_Frame_t* pstData, MI_S32 s32MilliSec);
MI_S32 MI_AO_QueryChnStat(MI_AUDIO_DEV AoDevId, MI_AO_CHN AoChn, MI_AO_ChnState_t* pstStatus);
// Drops every frame not yet played.
MI_S32 MI_AO_ClearChnBuf(MI_AUDIO_DEV AoDevId, MI_AO_CHN AoChn);

// Output gain in dB (-60 to 30) and mute of the whole device.
MI_S32 MI_AO_SetVolume(MI_AUDIO_DEV AoDevId, MI_S32 s32VolumeDb);
MI_S32 MI_AO_GetVolume(MI_AUDIO_DEV AoDevId, MI_S32* ps32VolumeDb);
MI_S32 MI_AO_SetMute(MI_AUDIO_DEV AoDevId, MI_BOOL bEnable);
MI_S32 MI_AO_GetMute(MI_AUDIO_DEV AoDevId, MI_BOOL* pbEnable);

MI_S32 MI_AO_SetAdecAttr(MI_AUDIO_DEV AoDevId, MI_AO_CHN AoChn, const MI_AO_AdecConfig_t* pstAdecConfig);
MI_S32 MI_AO_GetAdecAttr(MI_AUDIO_DEV AoDevId, MI_AO_CHN AoChn, MI_AO_AdecConfig_t* pstAdecConfig);
MI_S32 MI_AO_EnableAdec(MI_AUDIO_DEV AoDevId, MI_AO_CHN AoChn);
MI_S32 MI_AO_DisableAdec(MI_AUDIO_DEV AoDevId, MI_AO_CHN AoChn);
