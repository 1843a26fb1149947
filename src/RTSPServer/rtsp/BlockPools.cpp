// Fixed-size block pools. Every block, pooled or not, is preceded by a header
// naming its pool, so FreeBlock needs no size. The header is pointer-sized
// and keeps the caller's address aligned for any type.
#include "rtsp/BlockPools.h"

#include <stddef.h>
#include <stdlib.h>

#include <mutex>

namespace rtsp {

namespace {

struct Pool;

// Aligning the header to max_align_t makes its size a multiple of that alignment, so header + 1,
// the address handed out, is aligned for any type.
struct alignas(alignof(max_align_t)) BlockHeader {
  uint32_t number;  // 1-based within its pool, 0 for a heap block
  Pool* pool;       // null for a heap block
  BlockHeader* next;
};

// free_list is a stack of unused blocks linked through BlockHeader::next; each pool has its own
// mutex guarding it.
struct Pool {
  unsigned char* memory = nullptr;
  uint32_t block_size = 0;
  uint32_t block_count = 0;
  BlockHeader* free_list = nullptr;
  std::mutex mutex;
};

constexpr size_t kPoolCount = 3;
constexpr uint32_t kBlockSizes[kPoolCount] = {4096, 40960, 102400};
constexpr uint32_t kBlockCounts[kPoolCount] = {50, 10, 5};

class BlockPools {
 public:
  BlockPools() {
    for (size_t i = 0; i < kPoolCount; ++i) {
      Pool& pool = pools_[i];
      pool.block_size = kBlockSizes[i];
      pool.block_count = kBlockCounts[i];
      // Each block sits right after its header, so block n starts stride * n bytes into memory.
      size_t stride = sizeof(BlockHeader) + pool.block_size;
      pool.memory = static_cast<unsigned char*>(malloc(stride * pool.block_count));
      if (pool.memory == nullptr) continue;  // the heap serves this size instead
      BlockHeader* previous = nullptr;
      // Headers are linked in address order, so the first allocations come from the start of the
      // region.
      for (uint32_t n = 0; n < pool.block_count; ++n) {
        auto* header = reinterpret_cast<BlockHeader*>(pool.memory + stride * n);
        header->number = n + 1;
        header->pool = &pool;
        header->next = nullptr;
        if (previous) previous->next = header; else pool.free_list = header;
        previous = header;
      }
    }
  }
  ~BlockPools() {
    for (Pool& pool : pools_) free(pool.memory);
  }

  void* Alloc(size_t size) {
    // Only the smallest pool whose blocks fit is tried: when it is empty the request goes to the
    // heap without trying a larger pool. A 5000-byte request skips the 4096 pool, takes a 40960
    // block, and goes to malloc once all 10 of those are out.
    for (Pool& pool : pools_) {
      if (size > pool.block_size) continue;
      std::lock_guard<std::mutex> lock(pool.mutex);
      BlockHeader* header = pool.free_list;
      if (header == nullptr) break;  // exhausted: heap
      pool.free_list = header->next;
      header->next = nullptr;
      return header + 1;
    }
    // Keeps sizeof(BlockHeader) + size from wrapping around.
    if (size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
    auto* header = static_cast<BlockHeader*>(malloc(sizeof(BlockHeader) + size));
    if (header == nullptr) return nullptr;
    header->number = 0;
    header->pool = nullptr;
    header->next = nullptr;
    return header + 1;
  }

  void Free(void* block) {
    if (block == nullptr) return;
    BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
    Pool* pool = header->pool;
    // Heap blocks (pool null, number 0) go back to free; pooled ones are pushed on the front of
    // their pool's list, so the block freed last is handed out first.
    if (pool == nullptr || header->number == 0) {
      free(header);
      return;
    }
    std::lock_guard<std::mutex> lock(pool->mutex);
    header->next = pool->free_list;
    pool->free_list = header;
  }

  // The pool is found by comparing the header's pool pointer with the address of each of the three
  // pools.
  int IndexOf(const void* block) const {
    if (block == nullptr) return -1;
    const BlockHeader* header = static_cast<const BlockHeader*>(block) - 1;
    for (size_t i = 0; i < kPoolCount; ++i) {
      if (header->pool == &pools_[i] && header->number != 0) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  Pool pools_[kPoolCount];
};

// Function-local static: the pools are built on first use, and C++11 makes that construction
// happen once even with concurrent first callers.
BlockPools& Pools() {
  static BlockPools pools;
  return pools;
}

}  // namespace

void* AllocBlock(size_t size) { return Pools().Alloc(size); }
void FreeBlock(void* block) { Pools().Free(block); }
int BlockPoolIndex(const void* block) { return Pools().IndexOf(block); }

}  // namespace rtsp
