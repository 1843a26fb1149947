// The cloud streamer's packager: one instance holding its two configuration
// words. This device's streamer packs nothing itself, so Pack always fails.
#pragma once

#include <cstdint>

struct Packager {
  uint32_t conf[2];
  // Packs in_len bytes into out (out_len in: room, out: used); -3 here.
  int (*Pack)(const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len);
};

// The instance, filled with the two words on the first call.
Packager* GetPackagerInstance(uint32_t conf0, uint32_t conf1);
