// Key-frame requests of the RTSP clients and the SIP calls. A client that
// starts playing, or a call whose video starts, asks for a key frame so that
// its first picture comes at once; the request goes to the one encoder
// channel (0 to 2) that feeds the client's stream or the calls. Many
// clients joining together must not turn every picture into a key frame for
// those already watching: the first request of a quiet second goes to the
// encoder at once, the ones that follow within that second are merged into
// one, sent when the second is over unless the encoder made a key picture
// meanwhile (the waiting clients start at that one).
#pragma once

#include <stdint.h>

constexpr int kKeyFrameEncoders = 3;
constexpr int64_t kKeyFrameMergeMs = 1000;

// Any thread. Returns 1 when the request went to the encoder now, 0 when it
// was merged into a later one (or the channel is out of range).
int KeyFrameRequestAsk(int encoder);
// Any thread, for each video unit that encoder channel delivers (key: a key
// picture): sends a merged request whose second is over.
void KeyFrameRequestOnUnit(int encoder, int key);

// Tests: where requests go (null: the encoder) and the clock in ms (null:
// the steady clock); both also forget every request made so far.
using KeyFrameSender = void (*)(int encoder);
using KeyFrameClock = int64_t (*)();
void KeyFrameRequestSetForTest(KeyFrameSender sender, KeyFrameClock clock);
