// Both directions of every data channel of a session at once: a writer
// and a reader thread per channel, the written bytes from TestPattern, the
// read bytes hashed. Test code only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

struct ChannelResult {
  size_t received = 0;
  std::string sha256;  // of the bytes received, in order
  int write_error = 0;
  int read_error = 0;
};

// Streams: this side writes channel i's pattern (seed, send_base + i) and
// reads size bytes. Returns when every channel is done or one fails.
std::vector<ChannelResult> RunChannelTransfer(int handle, int channels, uint32_t seed, uint32_t send_base,
                                              size_t size);
