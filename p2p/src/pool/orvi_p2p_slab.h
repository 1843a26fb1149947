// Slab allocator of fixed-size blocks: slabs are allocated on demand, never
// returned before the allocator is destroyed, and shared by the buffer
// queues of a session's channels.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct orvi_p2p_slab_allocator orvi_p2p_slab_allocator;

// Nothing on allocation failure.
orvi_p2p_slab_allocator* orvi_p2p_slab_create(uint32_t block_size, uint32_t blocks_per_slab);
void orvi_p2p_slab_destroy(orvi_p2p_slab_allocator* a);
// A block's data, or nothing when no new slab can be allocated.
void* orvi_p2p_slab_alloc(orvi_p2p_slab_allocator* a);
void orvi_p2p_slab_free(void* block);
uint32_t orvi_p2p_slab_block_size(const orvi_p2p_slab_allocator* a);
uint32_t orvi_p2p_slab_used_blocks(orvi_p2p_slab_allocator* a);
uint32_t orvi_p2p_slab_total_blocks(orvi_p2p_slab_allocator* a);
