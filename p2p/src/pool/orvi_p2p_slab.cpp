// Slab allocation: each slab is one heap block of a header and its blocks;
// a block carries a header (next free block, owning slab) before the data
// callers see. Slabs with a free block stay on the allocator's list; full
// slabs are unlinked until a block comes back.
#include "pool/orvi_p2p_slab.h"
#include "pool/orvi_p2p_locked.h"

#include <pthread.h>

#include <cstdlib>

namespace {

struct Slab;

// Sits just before each block's data; next_free matters only while the block is free, and slab
// lets free find the owner without the caller naming the allocator.
struct BlockHeader {
  BlockHeader* next_free;
  Slab* slab;
};

// Header at the start of each 4096-aligned slab; prev and next link it into the allocator's list
// only while free_list is non-empty.
struct Slab {
  Slab* prev;
  Slab* next;
  BlockHeader* free_list;
  uint32_t in_use;
  uint32_t count;
  orvi_p2p_slab_allocator* owner;
};

size_t round_up(size_t value, size_t unit) { return (value + unit - 1) / unit * unit; }

}  // namespace

// slabs heads the list of slabs that still have a free block; used_blocks and total_blocks count
// across all slabs.
struct orvi_p2p_slab_allocator {
  Slab* slabs;
  pthread_mutex_t mutex;
  uint32_t used_blocks;
  uint32_t total_blocks;
  size_t stride;
  uint32_t blocks_per_slab;
  size_t slab_size;
  uint32_t block_size;
  // Every slab ever made, for destroy: full slabs are not on the list.
  Slab** all;
  size_t all_count;
};

orvi_p2p_slab_allocator* orvi_p2p_slab_create(uint32_t block_size, uint32_t blocks_per_slab) {
  if (block_size == 0 || blocks_per_slab == 0) return nullptr;
  auto* a = static_cast<orvi_p2p_slab_allocator*>(calloc(1, sizeof(orvi_p2p_slab_allocator)));
  if (a == nullptr) return nullptr;
  pthread_mutex_init(&a->mutex, nullptr);
  a->block_size = block_size;
  // Example: block_size 100 plus a 16-byte header is 116, rounded to a 120-byte stride.
  a->stride = round_up(block_size + sizeof(BlockHeader), 8);
  // Header and requested blocks rounded up to whole 4096-byte pages, which aligned_alloc needs as
  // a multiple of its alignment.
  a->slab_size = round_up(a->stride * blocks_per_slab + round_up(sizeof(Slab), 8), 4096);
  // Recomputed from the rounded size, so it can exceed the request: with a 40-byte header, stride
  // 120 and 10 blocks asked, 1240 rounds to 4096 and (4096 - 40) / 120 gives 33.
  a->blocks_per_slab = static_cast<uint32_t>((a->slab_size - round_up(sizeof(Slab), 8)) / a->stride);
  return a;
}

void orvi_p2p_slab_destroy(orvi_p2p_slab_allocator* a) {
  if (a == nullptr) return;
  // Frees every slab through the all array, full ones included though they are off the list;
  // blocks still held by callers become invalid.
  for (size_t i = 0; i < a->all_count; ++i) free(a->all[i]);
  free(a->all);
  pthread_mutex_destroy(&a->mutex);
  free(a);
}

namespace {

Slab* new_slab(orvi_p2p_slab_allocator* a) {
  // The tracking array grows first, so no slab exists that destroy could not find; if
  // aligned_alloc then fails, the larger array is kept and all_count is unchanged.
  Slab** grown = static_cast<Slab**>(realloc(a->all, (a->all_count + 1) * sizeof(Slab*)));
  if (grown == nullptr) return nullptr;
  a->all = grown;
  auto* s = static_cast<Slab*>(aligned_alloc(4096, a->slab_size));
  if (s == nullptr) return nullptr;
  a->all[a->all_count++] = s;
  s->prev = s->next = nullptr;
  s->free_list = nullptr;
  s->in_use = 0;
  s->count = a->blocks_per_slab;
  s->owner = a;
  uint8_t* base = reinterpret_cast<uint8_t*>(s) + round_up(sizeof(Slab), 8);
  // The last block first, so the free list hands them out in address order.
  for (uint32_t i = 0; i < s->count; ++i) {
    auto* block = reinterpret_cast<BlockHeader*>(base + static_cast<size_t>(i) * a->stride);
    block->slab = s;
    block->next_free = s->free_list;
    s->free_list = block;
  }
  // total_blocks only grows, since slabs are not released before destroy.
  a->total_blocks += s->count;
  return s;
}

void link_head(orvi_p2p_slab_allocator* a, Slab* s) {
  s->prev = nullptr;
  s->next = a->slabs;
  if (a->slabs != nullptr) a->slabs->prev = s;
  a->slabs = s;
}

void unlink(orvi_p2p_slab_allocator* a, Slab* s) {
  if (s->prev != nullptr) s->prev->next = s->next;
  else a->slabs = s->next;
  if (s->next != nullptr) s->next->prev = s->prev;
  s->prev = s->next = nullptr;
}

}  // namespace

void* orvi_p2p_slab_alloc(orvi_p2p_slab_allocator* a) {
  if (a == nullptr) return nullptr;
  pthread_mutex_lock(&a->mutex);
  // Any listed slab has a free block, so the head is used; a new slab is made only when the list
  // is empty.
  Slab* s = a->slabs;
  if (s == nullptr) {
    s = new_slab(a);
    if (s == nullptr) {
      pthread_mutex_unlock(&a->mutex);
      return nullptr;
    }
    link_head(a, s);
  }
  BlockHeader* block = s->free_list;
  s->free_list = block->next_free;
  s->in_use++;
  a->used_blocks++;
  // A slab whose last block was just taken leaves the list, so later allocations skip it.
  if (s->free_list == nullptr) unlink(a, s);
  pthread_mutex_unlock(&a->mutex);
  return block + 1;
}

void orvi_p2p_slab_free(void* data) {
  if (data == nullptr) return;
  // The allocator is found from the block's own header, so a block from any allocator can be
  // passed here.
  BlockHeader* block = static_cast<BlockHeader*>(data) - 1;
  Slab* s = block->slab;
  orvi_p2p_slab_allocator* a = s->owner;
  pthread_mutex_lock(&a->mutex);
  // An empty free list means the slab was full and unlinked; it returns to the list head before
  // taking the block back.
  if (s->free_list == nullptr) link_head(a, s);
  block->next_free = s->free_list;
  s->free_list = block;
  s->in_use--;
  a->used_blocks--;
  pthread_mutex_unlock(&a->mutex);
}

uint32_t orvi_p2p_slab_block_size(const orvi_p2p_slab_allocator* a) { return a->block_size; }

uint32_t orvi_p2p_slab_used_blocks(orvi_p2p_slab_allocator* a) {
  return read_locked(&a->mutex, a->used_blocks);
}

uint32_t orvi_p2p_slab_total_blocks(orvi_p2p_slab_allocator* a) {
  return read_locked(&a->mutex, a->total_blocks);
}
