// Key-frame requests of the RTSP clients, per encoder channel.
#include "KeyFrameRequest.h"

#include <mutex>

#include "Media/Video.h"
#include "rtsp/SteadyClock.h"

namespace {

struct EncoderRequests {
  bool ever_sent = false;
  int64_t last_sent_ms = 0;
  bool pending = false;  // merged requests wait for the end of the second
};

std::mutex requests_mutex;
EncoderRequests requests[kKeyFrameEncoders];
KeyFrameSender test_sender = nullptr;
KeyFrameClock test_clock = nullptr;

int64_t NowMs() { return test_clock ? test_clock() : rtsp::SteadyNowMs(); }

void Send(int encoder) {
  if (test_sender) {
    test_sender(encoder);
  } else {
    RequestVideoChannelIDR(encoder);
  }
}

// With requests_mutex held: true when a request may go now, and notes it.
bool TakeSlotLocked(EncoderRequests& state, int64_t now) {
  if (state.ever_sent && now - state.last_sent_ms < kKeyFrameMergeMs) return false;
  state.ever_sent = true;
  state.last_sent_ms = now;
  state.pending = false;
  return true;
}

}  // namespace

int KeyFrameRequestAsk(int encoder) {
  if (encoder < 0 || encoder >= kKeyFrameEncoders) return 0;
  {
    std::lock_guard<std::mutex> lock(requests_mutex);
    EncoderRequests& state = requests[encoder];
    if (!TakeSlotLocked(state, NowMs())) {
      state.pending = true;
      return 0;
    }
  }
  Send(encoder);  // outside the lock: the encoder takes locks of its own
  return 1;
}

void KeyFrameRequestOnUnit(int encoder, int key) {
  if (encoder < 0 || encoder >= kKeyFrameEncoders) return;
  {
    std::lock_guard<std::mutex> lock(requests_mutex);
    EncoderRequests& state = requests[encoder];
    if (!state.pending) return;
    if (key) {
      // The clients that wait start at this key picture.
      state.pending = false;
      return;
    }
    if (!TakeSlotLocked(state, NowMs())) return;
  }
  Send(encoder);
}

void KeyFrameRequestSetForTest(KeyFrameSender sender, KeyFrameClock clock) {
  std::lock_guard<std::mutex> lock(requests_mutex);
  test_sender = sender;
  test_clock = clock;
  for (EncoderRequests& state : requests) state = EncoderRequests();
}
