// Shared set-up of the ring-buffer tests: the SDK base services, a clean
// ring buffer per test, and frames whose bytes carry their own check value.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "../sdk/sdk_test_env.h"
#include "orvi_adapter/utilities/uni_time.h"
#include "orvi_ipc_sdk/ring_buffer/ring_buffer.h"
#include "orvi_ipc_sdk/ring_buffer/ring_buffer_debug.h"

namespace ringtest {

// A frame numbered n of the given size: 4 bytes n, 4 bytes size, then a
// pattern that depends on n and the position.
inline std::vector<uint8_t> MakeFrame(uint32_t n, uint32_t size) {
  std::vector<uint8_t> frame(size);
  for (uint32_t i = 0; i < size; ++i) frame[i] = static_cast<uint8_t>((n * 131u + i * 7u) >> 1);
  if (size >= 8) {
    memcpy(frame.data(), &n, 4);
    memcpy(frame.data() + 4, &size, 4);
  }
  return frame;
}

// The frame number when the bytes are a whole frame made by MakeFrame; -1
// when they are torn or short.
inline int64_t CheckFrame(const uint8_t* data, uint32_t size) {
  if (data == nullptr || size < 8) return -1;
  uint32_t n;
  uint32_t stored_size;
  memcpy(&n, data, 4);
  memcpy(&stored_size, data + 4, 4);
  if (stored_size != size) return -1;
  for (uint32_t i = 8; i < size; ++i) {
    if (data[i] != static_cast<uint8_t>((n * 131u + i * 7u) >> 1)) return -1;
  }
  return n;
}

class RingBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sdktest::EnsureBase();
    orvi_ipc_ring_buffer_release_all();
    sdktest::ClearLog();
  }
  void TearDown() override { orvi_ipc_ring_buffer_release_all(); }

  // Appends frame n (type, size) stamped with the SDK clock; the frame
  // number is the pts too.
  int Append(int channel, uint32_t n, uint32_t type, uint32_t size) {
    std::vector<uint8_t> frame = MakeFrame(n, size);
    return orvi_ipc_ring_buffer_append_data(channel, frame.data(), size, type, n);
  }

  RingBufferChannelInfo Info(int channel) {
    RingBufferChannelInfo info{};
    orvi_ipc_ring_buffer_channel_info(channel, &info);
    return info;
  }
};

}  // namespace ringtest
