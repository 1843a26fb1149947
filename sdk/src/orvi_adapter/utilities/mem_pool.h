// The cloud SDK's one allocation entry point. Small requests come from fixed
// block partitions set up once at SDK start; everything else, and everything
// when no fitting partition has a free block, comes from the system heap.
#pragma once

#include <cstddef>
#include <cstdint>

// One partition: blocks of memBlkSize bytes in begin..end (end is the last
// byte); free blocks are chained through their first word. inUse marks the
// blocks handed out, so a block released twice is recognised.
struct MemPartition {
  uint8_t* begin;
  uint8_t* end;
  void* pMemFreeList;
  uint32_t memBlkSize;
  uint32_t memNBlks;
  uint32_t memNFree;
  uint8_t* inUse;
};

struct MemPoolTableEntry {
  uint32_t blk_size;
  uint32_t blk_cnt;
};

// The built-in table: (16, 64), (32, 32), (64, 32), (256, 8).
int mem_pool_setup(void);
// Creates the manager when missing, then one partition per entry; on a failing
// entry releases everything and returns its error. -ESRCH out of memory,
// -ETIMEDOUT when the manager's mutex cannot be made.
int mem_pool_init(const MemPoolTableEntry* table, int count);
// With a null out: a partition appended to the manager's list. With an out: a
// free-standing partition returned through it (not listed; free it with
// mem_partition_destroy). -ENOENT for blocks smaller than a pointer, a count
// below 2, or (listed) no manager; -ESRCH out of memory.
int mem_partition_create(uint32_t blk_cnt, uint32_t blk_size, MemPartition** out);
void mem_partition_destroy(MemPartition* part);
// Block alloc and release within one partition: a block or null; 0, -EHOSTDOWN
// for a block that is not handed out (double release) or not a block start,
// -EHOSTUNREACH for a pointer outside the partition.
void* mem_partition_get(MemPartition* part);
int mem_partition_put(MemPartition* part, void* block);

void* Malloc(size_t size);
void Free(void* ptr);

int mem_pool_release(void);
void mem_pool_dump(void);
// Block size, block count and free count of the index-th partition; -1 when
// there is no such partition.
int mem_pool_partition_info(uint32_t index, uint32_t* blk_size, uint32_t* blk_cnt, uint32_t* free_cnt);
