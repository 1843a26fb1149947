// Fixed-size block pools (4096 x 50, 40960 x 10, 102400 x 5) with a fall-back
// to the general heap for larger requests and for exhausted pools.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace rtsp {

// Never null for a size the heap can serve; free with FreeBlock.
void* AllocBlock(size_t size);
// Returns a block to its pool, or to the heap when it came from there.
// A null pointer is ignored.
void FreeBlock(void* block);
// Index of the pool that owns the block (0 to 2), -1 for a heap block.
int BlockPoolIndex(const void* block);

}  // namespace rtsp
