// The AAC encoder stage of an MP4 recording: the capture thread posts
// 1024-sample PCM blocks (2048 bytes) to queue 1249 under the encoder lock;
// AACEncodeThread encodes each into one ADTS frame for the MP4 writer. The
// encoder exists only between InitAACEncoder and DeInitAACEncoder, which the
// recorder calls when a recording starts and stops.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "faac.h"

constexpr size_t kAACEncoderBlockBytes = 2048;

// Opens the encoder, the queue and the worker; -1 when an encoder is already
// open or faac cannot open one.
int InitAACEncoder();
// Stops the worker, frees and removes what is queued, closes the encoder.
void DeInitAACEncoder();
// Posts a heap copy of one block while the queue is open (caller holds the
// encoder lock); otherwise, or without memory, the block is dropped.
void AACEncoderPushData(const uint8_t* data, size_t length);
// The open encoder, or null; the recorder takes its AudioSpecificConfig.
faacEncHandle GetAACEncoderHandle();
// The encoder lock: open, close and each post are ordered by it.
void LockAACEncoder();
void UnlockAACEncoder();
