// Audio input ("AI") calls of the SoC media interface: the microphone.
// Device 0, channel 0 is the board's one microphone; a frame is the number of
// samples per frame of the device attributes.
#pragma once

#include "mi_audio.h"

#define MI_AI_ERR_INVALID_DEVID ((MI_S32)0xA0062001)
#define MI_AI_ERR_INVALID_CHNID ((MI_S32)0xA0062002)
#define MI_AI_ERR_ILLEGAL_PARAM ((MI_S32)0xA0062003)
#define MI_AI_ERR_NULL_PTR ((MI_S32)0xA0062006)
#define MI_AI_ERR_NOT_PERM ((MI_S32)0xA0062009)
#define MI_AI_ERR_BUF_EMPTY ((MI_S32)0xA006200F)
#define MI_AI_ERR_NOT_ENABLED ((MI_S32)0xA0062011)

// The echo canceller's reference frame that may come with a capture frame
// (the board's echo canceller is an external chip: never valid here).
typedef struct {
  MI_AUDIO_Frame_t stRefFrame;
  MI_BOOL bValid;
} MI_AUDIO_AecFrame_t;

// Device attributes may be changed only while the device is disabled.
MI_S32 MI_AI_SetPubAttr(MI_AUDIO_DEV AiDevId, const MI_AUDIO_Attr_t* pstAttr);
MI_S32 MI_AI_GetPubAttr(MI_AUDIO_DEV AiDevId, MI_AUDIO_Attr_t* pstAttr);
MI_S32 MI_AI_Enable(MI_AUDIO_DEV AiDevId);
MI_S32 MI_AI_Disable(MI_AUDIO_DEV AiDevId);
MI_S32 MI_AI_EnableChn(MI_AUDIO_DEV AiDevId, MI_AI_CHN AiChn);
MI_S32 MI_AI_DisableChn(MI_AUDIO_DEV AiDevId, MI_AI_CHN AiChn);

// Takes the next captured frame. s32MilliSec: -1 waits without limit, 0 fails
// at once (MI_AI_ERR_BUF_EMPTY) when no frame is ready, otherwise waits up to
// that many milliseconds. apVirAddr[0] holds u32Len[0] bytes of 16-bit PCM and
// u64TimeStamp the capture time in microseconds, until the frame is released.
// pstAecFrm may be null.
MI_S32 MI_AI_GetFrame(MI_AUDIO_DEV AiDevId, MI_AI_CHN AiChn, MI_AUDIO_Frame_t* pstFrm, MI_AUDIO_AecFrame_t* pstAecFrm,
                      MI_S32 s32MilliSec);
MI_S32 MI_AI_ReleaseFrame(MI_AUDIO_DEV AiDevId, MI_AI_CHN AiChn, MI_AUDIO_Frame_t* pstFrm,
                          MI_AUDIO_AecFrame_t* pstAecFrm);

// Gain of the input's sound processing, in steps (0 to 21), and its shutdown.
MI_S32 MI_AI_SetVqeVolume(MI_AUDIO_DEV AiDevId, MI_AI_CHN AiChn, MI_S32 s32VolumeDb);
MI_S32 MI_AI_DisableVqe(MI_AUDIO_DEV AiDevId, MI_AI_CHN AiChn);
