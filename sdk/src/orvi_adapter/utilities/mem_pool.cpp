// Fixed-block memory partitions behind Malloc and Free. One mutex guards all
// partitions; the search is linear over them in creation order.
#include "orvi_adapter/utilities/mem_pool.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/system/uni_mutex.h"
#include "orvi_adapter/utilities/uni_list.h"
#include "orvi_base/log/uni_log.h"

namespace {

// The list link is embedded so uni_list_entry can recover the partition from a list position.
struct PartitionNode {
  uni_list_head node;
  MemPartition part;
};

// The count only grows as partitions are appended. The list and the partitions' contents are
// touched only while the mutex is held.
struct MemPoolMgr {
  uint32_t count;
  uni_list_head partitions;
  MutexHandle mutex;
};

// While this is null, Malloc and Free go straight to the system heap.
std::atomic<MemPoolMgr*> g_mgr{nullptr};

// Entries are {blk_size, blk_cnt}, listed from smallest to largest block. First-fit therefore
// picks the smallest block that fits: a 20-byte request skips the 16-byte partition and takes a
// 32-byte block, or a 64-byte block when all 32-byte blocks are out.
const MemPoolTableEntry kBuiltinTable[] = {{16, 64}, {32, 32}, {64, 32}, {256, 8}};

// memcpy reads the link word whatever the block's alignment, since a block size only has to be at
// least a pointer wide.
void* next_of(void* block) {
  void* next;
  memcpy(&next, block, sizeof(next));
  return next;
}

void set_next(void* block, void* next) { memcpy(block, &next, sizeof(next)); }

// The memory comes from the system allocator rather than Malloc, so partitions never draw on the
// pool itself. The bitmap gets one bit per block, rounded up: 64 blocks need 8 bytes, 33 blocks
// need 5. calloc makes every block start as not handed out.
int fill_partition(MemPartition* part, uint32_t blk_cnt, uint32_t blk_size) {
  size_t bytes = static_cast<size_t>(blk_size) * blk_cnt;
  part->begin = static_cast<uint8_t*>(malloc(bytes));
  part->inUse = static_cast<uint8_t*>(calloc((blk_cnt + 7) / 8, 1));
  if (part->begin == nullptr || part->inUse == nullptr) {
    // free of a null pointer does nothing, so freeing both covers a failure of either allocation.
    free(part->begin);
    free(part->inUse);
    return OPRT_MALLOC_FAILED;
  }
  // end is inclusive: 64 blocks of 16 bytes give begin+1023.
  part->end = part->begin + bytes - 1;
  part->memBlkSize = blk_size;
  part->memNBlks = blk_cnt;
  part->memNFree = blk_cnt;
  // Chain the blocks in address order; the last one ends the chain.
  for (uint32_t i = 0; i < blk_cnt; ++i) {
    uint8_t* block = part->begin + static_cast<size_t>(i) * blk_size;
    set_next(block, i + 1 < blk_cnt ? block + blk_size : nullptr);
  }
  // The chain starts at the first block, so the first get returns begin.
  part->pMemFreeList = part->begin;
  return OPRT_OK;
}

void empty_partition(MemPartition* part) {
  free(part->begin);
  free(part->inUse);
}

int contains(const MemPartition* part, const void* ptr) {
  auto* p = static_cast<const uint8_t*>(ptr);
  return p >= part->begin && p <= part->end;
}

// Takes a block from the first partition that fits and has one free.
void* pool_get(MemPoolMgr* mgr, size_t size) {
  void* block = nullptr;
  LockMutex(mgr->mutex);
  uni_list_head* pos;
  uni_list_for_each(pos, &mgr->partitions) {
    MemPartition* part = &uni_list_entry(pos, PartitionNode, node)->part;
    // Partitions are tried in the order they were created. A request of 0 bytes fits the first
    // partition that has a free block.
    if (part->memBlkSize >= size && part->memNFree != 0) {
      block = mem_partition_get(part);
      break;
    }
  }
  UnlockMutex(mgr->mutex);
  return block;
}

// 0 released; -EHOSTDOWN refused by its partition; -EHOSTUNREACH not a pool block.
int pool_put(MemPoolMgr* mgr, void* ptr) {
  // This stays as the result when no partition holds the pointer, which tells Free to hand it to
  // the heap.
  int ret = -EHOSTUNREACH;
  LockMutex(mgr->mutex);
  uni_list_head* pos;
  uni_list_for_each(pos, &mgr->partitions) {
    MemPartition* part = &uni_list_entry(pos, PartitionNode, node)->part;
    if (contains(part, ptr)) {
      ret = mem_partition_put(part, ptr);
      break;
    }
  }
  UnlockMutex(mgr->mutex);
  return ret;
}

}  // namespace

void* mem_partition_get(MemPartition* part) {
  if (part == nullptr || part->memNFree == 0 || part->pMemFreeList == nullptr) return nullptr;
  auto* block = static_cast<uint8_t*>(part->pMemFreeList);
  part->pMemFreeList = next_of(block);
  part->memNFree--;
  // Worked example: with 32-byte blocks, a block at begin+96 has index 3, which is bit 0x08 of
  // inUse[0].
  size_t index = static_cast<size_t>(block - part->begin) / part->memBlkSize;
  part->inUse[index / 8] |= static_cast<uint8_t>(1u << (index % 8));
  return block;
}

int mem_partition_put(MemPartition* part, void* block) {
  if (part == nullptr || !contains(part, block)) return -EHOSTUNREACH;
  size_t offset = static_cast<size_t>(static_cast<uint8_t*>(block) - part->begin);
  size_t index = offset / part->memBlkSize;
  uint8_t bit = static_cast<uint8_t>(1u << (index % 8));
  // A released block, or a pointer into the middle of one, would corrupt the
  // free chain: refuse it.
  if (offset % part->memBlkSize != 0 || (part->inUse[index / 8] & bit) == 0 ||
      part->memNFree >= part->memNBlks) {
    return -EHOSTDOWN;
  }
  // The block is pushed onto the front of the chain, so the next get on this partition returns it
  // again.
  part->inUse[index / 8] &= static_cast<uint8_t>(~bit);
  set_next(block, part->pMemFreeList);
  part->pMemFreeList = block;
  part->memNFree++;
  return OPRT_OK;
}

int mem_partition_create(uint32_t blk_cnt, uint32_t blk_size, MemPartition** out) {
  // A block must be able to hold the chain link.
  if (blk_size < sizeof(void*) || blk_cnt < 2) return OPRT_INVALID_PARM;
  // A free-standing partition touches neither the manager nor its mutex.
  if (out != nullptr) {
    auto* part = static_cast<MemPartition*>(calloc(1, sizeof(MemPartition)));
    if (part == nullptr) return OPRT_MALLOC_FAILED;
    int ret = fill_partition(part, blk_cnt, blk_size);
    if (ret != OPRT_OK) {
      free(part);
      return ret;
    }
    *out = part;
    return OPRT_OK;
  }
  MemPoolMgr* mgr = g_mgr.load();
  if (mgr == nullptr) return OPRT_INVALID_PARM;
  auto* node = static_cast<PartitionNode*>(calloc(1, sizeof(PartitionNode)));
  if (node == nullptr) return OPRT_MALLOC_FAILED;
  int ret = fill_partition(&node->part, blk_cnt, blk_size);
  if (ret != OPRT_OK) {
    free(node);
    return ret;
  }
  // Only the append is done under the lock; the partition is filled before the lock is taken.
  LockMutex(mgr->mutex);
  uni_list_add_tail(&node->node, &mgr->partitions);
  mgr->count++;
  UnlockMutex(mgr->mutex);
  return OPRT_OK;
}

void mem_partition_destroy(MemPartition* part) {
  if (part == nullptr) return;
  empty_partition(part);
  free(part);
}

int mem_pool_init(const MemPoolTableEntry* table, int count) {
  // The manager is made once. Later calls only append partitions.
  if (g_mgr.load() == nullptr) {
    auto* mgr = static_cast<MemPoolMgr*>(calloc(1, sizeof(MemPoolMgr)));
    if (mgr == nullptr) return OPRT_MALLOC_FAILED;
    uni_list_init(&mgr->partitions);
    // The pool does not exist yet, so the mutex comes from the heap.
    if (CreateMutexAndInit(&mgr->mutex) != OPRT_OK) {
      free(mgr);
      return -ETIMEDOUT;
    }
    g_mgr.store(mgr);
  }
  // A null table or a count below 1 leaves just the manager and succeeds.
  if (table == nullptr || count < 1) return OPRT_OK;
  for (int i = 0; i < count; ++i) {
    int ret = mem_partition_create(table[i].blk_cnt, table[i].blk_size, nullptr);
    if (ret != OPRT_OK) {
      // The release drops the whole pool, including partitions added by earlier calls and the
      // manager itself.
      mem_pool_release();
      return ret;
    }
  }
  return OPRT_OK;
}

int mem_pool_setup(void) {
  // The count is the table's entry count, 4.
  return mem_pool_init(kBuiltinTable, sizeof(kBuiltinTable) / sizeof(kBuiltinTable[0]));
}

void* Malloc(size_t size) {
  MemPoolMgr* mgr = g_mgr.load();
  if (mgr != nullptr) {
    // The heap takes over when there is no manager, no partition is big enough (over 256 bytes
    // with the built-in table), or every fitting partition is full.
    void* block = pool_get(mgr, size);
    if (block != nullptr) return block;
  }
  void* heap = malloc(size);
  if (heap == nullptr) PR_ERR("SysMalloc failed size:0x%zx", size);
  return heap;
}

void Free(void* ptr) {
  if (ptr == nullptr) return;
  MemPoolMgr* mgr = g_mgr.load();
  if (mgr != nullptr) {
    int ret = pool_put(mgr, ptr);
    if (ret == OPRT_OK) return;
    // The pointer lies inside a partition but is not the start of a block that is handed out.
    if (ret == -EHOSTDOWN) {
      // Never hand a pool block to the heap.
      PR_ERR("free of a pool block that is not in use:%p", ptr);
      return;
    }
  }
  // The pointer belongs to no partition, or there is no manager.
  free(ptr);
}

int mem_pool_release(void) {
  // Detaching the manager first sends later Malloc and Free calls to the heap.
  MemPoolMgr* mgr = g_mgr.exchange(nullptr);
  if (mgr == nullptr) return OPRT_OK;
  while (!uni_list_empty(&mgr->partitions)) {
    PartitionNode* node = uni_list_entry(mgr->partitions.next, PartitionNode, node);
    uni_list_del(&node->node);
    empty_partition(&node->part);
    free(node);
  }
  // The manager is already detached, so the Free inside DestroyMutex gives the mutex back to the
  // heap it came from.
  DestroyMutex(mgr->mutex);
  free(mgr);
  return OPRT_OK;
}

// Copies one partition record under the mutex; 0 or -1 when there is none.
static int copy_partition(uint32_t index, MemPartition* copy) {
  // The record is copied by value, so callers can print without holding the lock. The copied
  // pointers still point into the live partition.
  MemPoolMgr* mgr = g_mgr.load();
  if (mgr == nullptr) return -1;
  int ret = -1;
  uint32_t i = 0;
  LockMutex(mgr->mutex);
  uni_list_head* pos;
  uni_list_for_each(pos, &mgr->partitions) {
    if (i++ == index) {
      *copy = uni_list_entry(pos, PartitionNode, node)->part;
      ret = 0;
      break;
    }
  }
  UnlockMutex(mgr->mutex);
  return ret;
}

// Prints outside the pool mutex: the log framework has a lock of its own.
void mem_pool_dump(void) {
  MemPartition part;
  // The loop stops at the first index that has no partition.
  for (uint32_t index = 0; copy_partition(index, &part) == 0; ++index) {
    uni_log_print_raw("mem partition index:%d\r\n", static_cast<int>(index));
    uni_log_print_raw("begin:%p\r\n", static_cast<void*>(part.begin));
    uni_log_print_raw("end:%p\r\n", static_cast<void*>(part.end));
    uni_log_print_raw("pMemFreeList:%p\r\n", part.pMemFreeList);
    uni_log_print_raw("memBlkSize:%d\r\n", static_cast<int>(part.memBlkSize));
    uni_log_print_raw("memNBlks:%d\r\n", static_cast<int>(part.memNBlks));
    uni_log_print_raw("memNFree:%d\r\n", static_cast<int>(part.memNFree));
    uni_log_print_raw("***********************************\r\n");
  }
}

int mem_pool_partition_info(uint32_t index, uint32_t* blk_size, uint32_t* blk_cnt, uint32_t* free_cnt) {
  MemPartition part;
  if (copy_partition(index, &part) != 0) return -1;
  if (blk_size != nullptr) *blk_size = part.memBlkSize;
  if (blk_cnt != nullptr) *blk_cnt = part.memNBlks;
  if (free_cnt != nullptr) *free_cnt = part.memNFree;
  return 0;
}
