// Fixed-count node pool with guard words, for RTP packet buffers of the
// frame lists and the packetiser. Pool and nodes are one heap allocation.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct orvi_p2p_memory_pool orvi_p2p_memory_pool;

orvi_p2p_memory_pool* orvi_p2p_memory_pool_create(uint32_t count, uint32_t node_size);
// Every node must have been freed: a node still in use is a fatal internal
// error.
void orvi_p2p_memory_pool_destroy(orvi_p2p_memory_pool* pool);
// A node's data, nothing when every node is in use.
void* orvi_p2p_memory_pool_allocate(orvi_p2p_memory_pool* pool);
void orvi_p2p_memory_pool_free(orvi_p2p_memory_pool* pool, void* data);
uint32_t orvi_p2p_memory_pool_free_count(orvi_p2p_memory_pool* pool);
