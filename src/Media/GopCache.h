// The stream pump's copy of the current and the previous group of pictures
// of the 1280 x 720 stream, from which an MP4 recording starts with the
// pictures that came before it. The pump is the only writer; readers hold
// the GOP lock while they use what the getters return.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "NalParse.h"

constexpr uint32_t kGopMaxFrames = 100;

void LockGopCache();
void UnlockGopCache();

// One packet of the stream (caller holds the GOP lock). An IDR (NAL type 5
// or 19) moves the current group to the previous one and starts a new group
// whose listed frames are its parameter sets and slice (nal: the scanner's
// result; null when it failed, then the packet is listed whole); another
// packet is appended to a started group. codec: the packet's, 2 H.264, 3
// H.265. Both groups are always of one codec: an IDR of another codec (the
// encoder was rebuilt for a codec change) drops the groups before it, and
// packets of a codec other than the current group's are not appended.
void GopCacheUpdate(int codec, const uint8_t* data, uint32_t length, uint64_t pts, int nal_type, const NalInfo* nal);
// The codec of the cached groups (2 or 3), 0 while none is cached.
int GetGopCodec();
// Tests: both groups empty, as at process start.
void GopCacheResetForTest();

const uint8_t* GetCurGopBuffer();
uint32_t GetCurGopLength();
uint32_t GetCurGopCount();
const uint32_t* GetCurGopFrameLengths();
const uint64_t* GetCurGopFramePts();
const uint8_t* GetPrevGopBuffer();
uint32_t GetPrevGopLength();
uint32_t GetPrevGopCount();
const uint32_t* GetPrevGopFrameLengths();
const uint64_t* GetPrevGopFramePts();
