// AAC decoders and the PCM playout buffer: talk-back AAC from an indoor
// monitor is decoded on a worker thread and played on the loudspeaker.
#pragma once

#include <stdint.h>

// Opens the asynchronous decoder from the first bytes of the stream (the
// 7-byte ADTS header of the first talk-back frame); 0 on success.
int AACAsyncDecoderDeInit(const uint8_t* data, uint32_t length);
// Queues one AAC frame (a copy) for the decoder's worker.
void AACAsyncDecoderPushData(const uint8_t* data, uint32_t length);
// Closes the asynchronous decoder.
void AACAsyncDecoderRelease();
// 1 while the asynchronous decoder is open.
uint8_t AACAsyncDecoderIsOpen();
