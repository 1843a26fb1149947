// Node pool. The guard checks are internal assertions: only the library's
// own code hands data pointers back, so no received byte reaches them; a
// failed check means memory was overwritten and the process stops.
#include "pool/orvi_p2p_memory_pool.h"

#include <uv.h>

#include <cstdlib>

#include "util/orvi_p2p_log.h"

// Aborts instead of returning an error, so a failed check never lets a list be relinked through
// overwritten pointers; the condition's text is logged first.
#define P2P_POOL_CHECK(cond)                              \
  do {                                                    \
    if (!(cond)) {                                        \
      P2P_LOGF("memory pool check failed: %s\n", #cond); \
      abort();                                            \
    }                                                     \
  } while (0)

namespace {

// Guard words written into every node header at creation and compared on each allocate and free.
const uint32_t kPrefix = 0x12345678;
const uint32_t kSuffix = 0x87654321;

// Header placed directly before each node's data: allocate returns node + 1 and free steps back
// one Node to find it again; prev and next link the node into exactly one of the pool's two lists.
struct Node {
  Node* prev;
  Node* next;
  uint32_t size;
  orvi_p2p_memory_pool* pool;
  uint32_t prefix;
  uint32_t suffix;
};

struct NodeList {
  Node* head;
  Node* tail;
};

// Appends in constant time; on an empty list the node becomes both head and tail.
void list_append(NodeList* list, Node* node) {
  node->next = nullptr;
  node->prev = list->tail;
  if (list->tail != nullptr) list->tail->next = node;
  else list->head = node;
  list->tail = node;
}

// Unlinks in constant time, moving head or tail when the node sits at an end; the node must be on
// the list given.
void list_remove(NodeList* list, Node* node) {
  if (node->prev != nullptr) node->prev->next = node->next;
  else list->head = node->next;
  if (node->next != nullptr) node->next->prev = node->prev;
  else list->tail = node->prev;
  node->prev = node->next = nullptr;
}

// Bytes per node, header plus data rounded up to 8 so each following header stays 8-byte aligned;
// for example a 40-byte header and node_size 100 give 140, rounded to 144.
size_t node_stride(uint32_t node_size) { return (sizeof(Node) + node_size + 7) / 8 * 8; }

}  // namespace

struct orvi_p2p_memory_pool {
  uint32_t node_size;
  uint32_t count;
  uint32_t free_count;
  NodeList free_list;
  NodeList used_list;
  uv_mutex_t mutex;
};

orvi_p2p_memory_pool* orvi_p2p_memory_pool_create(uint32_t count, uint32_t node_size) {
  // The pool header is rounded to 8 so the first node after it is aligned; calloc zeroes both
  // lists, so they start empty.
  size_t header = (sizeof(orvi_p2p_memory_pool) + 7) / 8 * 8;
  size_t stride = node_stride(node_size);
  auto* pool = static_cast<orvi_p2p_memory_pool*>(calloc(1, header + stride * count));
  if (pool == nullptr) return nullptr;
  if (uv_mutex_init(&pool->mutex) != 0) {
    free(pool);
    return nullptr;
  }
  pool->node_size = node_size;
  pool->count = count;
  uint8_t* base = reinterpret_cast<uint8_t*>(pool) + header;
  // Nodes lie back to back after the header and are appended in address order, so the first
  // allocation gets the lowest node.
  for (uint32_t i = 0; i < count; ++i) {
    auto* node = reinterpret_cast<Node*>(base + stride * i);
    node->size = node_size;
    node->pool = pool;
    node->prefix = kPrefix;
    node->suffix = kSuffix;
    list_append(&pool->free_list, node);
  }
  pool->free_count = count;
  return pool;
}

void orvi_p2p_memory_pool_destroy(orvi_p2p_memory_pool* pool) {
  if (pool == nullptr) return;
  // Destroying while a node is still allocated aborts, since that node's memory belongs to this
  // same block.
  P2P_POOL_CHECK(pool->used_list.head == nullptr);
  uv_mutex_destroy(&pool->mutex);
  free(pool);
}

void* orvi_p2p_memory_pool_allocate(orvi_p2p_memory_pool* pool) {
  uv_mutex_lock(&pool->mutex);
  Node* node = pool->free_list.head;
  // An exhausted pool returns nullptr at once; the node count is fixed at creation and never
  // grows.
  if (node == nullptr) {
    uv_mutex_unlock(&pool->mutex);
    return nullptr;
  }
  P2P_POOL_CHECK(node->prefix == 0x12345678);
  P2P_POOL_CHECK(node->suffix == 0x87654321);
  // The node moves to the used list so destroy can see nodes still held.
  list_remove(&pool->free_list, node);
  list_append(&pool->used_list, node);
  pool->free_count--;
  uv_mutex_unlock(&pool->mutex);
  return node + 1;
}

void orvi_p2p_memory_pool_free(orvi_p2p_memory_pool* pool, void* data) {
  if (data == nullptr) return;
  // The guard checks run before the lock, on the header just ahead of the data.
  Node* node = static_cast<Node*>(data) - 1;
  P2P_POOL_CHECK(node != ((void*)0));
  P2P_POOL_CHECK(node->prefix == 0x12345678);
  P2P_POOL_CHECK(node->suffix == 0x87654321);
  uv_mutex_lock(&pool->mutex);
  list_remove(&pool->used_list, node);
  list_append(&pool->free_list, node);
  pool->free_count++;
  uv_mutex_unlock(&pool->mutex);
}

// Read under the mutex so it matches a concurrent allocate or free, though it may be stale once
// returned.
uint32_t orvi_p2p_memory_pool_free_count(orvi_p2p_memory_pool* pool) {
  uv_mutex_lock(&pool->mutex);
  uint32_t n = pool->free_count;
  uv_mutex_unlock(&pool->mutex);
  return n;
}
