// A look inside the ring buffer for diagnostics and tests: the channel's
// counters, a slot's description and a reader's position, all read without
// disturbing the writer or the readers.
#pragma once

#include <cstdint>

#include "orvi_ipc_sdk/ring_buffer/ring_buffer.h"

struct RingBufferChannelInfo {
  uint32_t status;  // 1 initialised
  uint32_t nodeCount;
  uint32_t fps;
  uint32_t bitrate;
  uint32_t headIndex;
  uint32_t lastIFrameIndex;
  uint32_t seqNo;  // last sequence number given out
  uint32_t maxSeconds;
  uint32_t maxFrameSize;
  uint32_t poolSize;
  uint32_t tailOffset;
  uint64_t poolWritten;  // pool bytes claimed by the writer since initialisation
};

struct RingBufferUserInfo {
  uint32_t nodeIndex;
  uint32_t seqNo;
  uint32_t status;  // 0 fresh, 1 following, 4 anchored
};

// 0, -2 for a channel above 15 or an index outside the node array, -1 when the
// channel is not initialised.
int orvi_ipc_ring_buffer_channel_info(int channel, RingBufferChannelInfo* out);
// The slot's description; data points into the pool and is null while the slot
// is unwritten. Only for looking: the writer may reuse those bytes.
int orvi_ipc_ring_buffer_node_info(int channel, uint32_t index, RingBufferNode* out);
int orvi_ipc_ring_buffer_user_info(int channel, int user, RingBufferUserInfo* out);
// The sequence number the next append continues after (the writer's counter).
int orvi_ipc_ring_buffer_set_seq_no(int channel, uint32_t seq_no);

// Runs on the reader's thread after it copied a frame's bytes and before it
// checks that the writer left the frame alone meanwhile. That window is a few
// microseconds wide; tests write into it to make the overwrite certain. Null
// (the default, and again after orvi_ipc_ring_buffer_release_all) for none.
typedef void (*RingBufferCopyHook)(int channel, uint32_t index);
void orvi_ipc_ring_buffer_set_copy_hook(RingBufferCopyHook hook);
