// AAC decoders and the PCM playout buffer. The asynchronous decoder takes
// talk-back AAC from an indoor monitor through queue 1248 and plays it on its
// worker thread; the synchronous one decodes tone files frame by frame for
// the tone thread. Both send their PCM through the one playout buffer, which
// gathers decoded audio and hands it to the loudspeaker in bursts.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The most one decode writes to its output buffer (which must hold this many bytes).
constexpr size_t kAACDecodeOutputBytes = 16384;

// AudioInit: the decoder lock and the queue (stale messages are dropped unfreed).
void AACAsyncDecoderQueueInit();
// Opens the asynchronous decoder from the first bytes of the stream (the
// 7-byte ADTS header of the first talk-back frame): stops a tone, starts
// AACDecodeThread. 0, or -1 when it is open already or cannot be opened.
int AACAsyncDecoderDeInit(const uint8_t* data, uint32_t length);
// Queues a copy of one AAC frame for the worker; dropped when the queue is
// missing, full or there is no memory.
void AACAsyncDecoderPushData(const uint8_t* data, uint32_t length);
// Stops the worker, frees and removes what is queued, closes the decoder.
void AACAsyncDecoderRelease();
uint8_t AACAsyncDecoderIsOpen();

// Opens the synchronous decoder on the first frame of a tone file; 0 or -1.
int AACSyncDecoderDeInit(const uint8_t* data, uint32_t length);
// Decodes one frame into out (kAACDecodeOutputBytes): 16-bit mono PCM, the
// left channel of a stereo stream. *out_length gets the bytes (left as the
// caller set it when the frame gave no samples). 0, or -1 when the decoder is
// closed or the frame does not decode.
int AACSyncDecode(const uint8_t* frame, uint32_t length, uint8_t* out, uint16_t* out_length);
void AACSyncDecoderRelease();

// The playout buffer: 32768 bytes; a fresh buffer starts with 8192 bytes of
// silence. Appending flushes when the data would not fit and once 16384 bytes
// are gathered; a flush plays the buffer in frames of at most 2048 bytes.
void PcmPlayoutAlloc();
void PcmPlayoutFree();
void PcmPlayoutAppend(const uint8_t* data, uint32_t length);
void PcmPlayoutFlush();
uint32_t PcmPlayoutFill();
