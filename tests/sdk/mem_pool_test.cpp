// Malloc and Free over the four partitions: spill-over, heap fall-back and
// refused double releases.
#include "orvi_adapter/utilities/mem_pool.h"

#include <gtest/gtest.h>

#include <vector>

#include "orvi_adapter/include/uni_errno.h"
#include "sdk_test_env.h"

namespace {

struct PoolState {
  uint32_t size[4];
  uint32_t free[4];
};

PoolState Snapshot() {
  PoolState s{};
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t count = 0;
    EXPECT_EQ(0, mem_pool_partition_info(i, &s.size[i], &count, &s.free[i]));
  }
  return s;
}

// Block size of the partition that served the last Malloc, 0 for the heap.
uint32_t ServedBy(const PoolState& before, const PoolState& after) {
  for (int i = 0; i < 4; ++i) {
    if (after.free[i] + 1 == before.free[i]) return before.size[i];
  }
  return 0;
}

class MemPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { sdktest::EnsureBase(); }
};

TEST_F(MemPoolTest, BuiltInTableHasFourPartitions) {
  const uint32_t sizes[] = {16, 32, 64, 256};
  const uint32_t counts[] = {64, 32, 32, 8};
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t size = 0, count = 0, nfree = 0;
    ASSERT_EQ(0, mem_pool_partition_info(i, &size, &count, &nfree));
    EXPECT_EQ(sizes[i], size);
    EXPECT_EQ(counts[i], count);
  }
  EXPECT_EQ(-1, mem_pool_partition_info(4, nullptr, nullptr, nullptr));
}

TEST_F(MemPoolTest, RequestGoesToTheSmallestFittingPartition) {
  struct Case {
    size_t request;
    uint32_t served_by;   // 0: system heap
  } cases[] = {{0, 16}, {1, 16}, {16, 16}, {17, 32}, {32, 32}, {33, 64}, {64, 64},
               {65, 256}, {256, 256}, {257, 0}, {4096, 0}};
  for (const auto& c : cases) {
    PoolState before = Snapshot();
    void* p = Malloc(c.request);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(c.served_by, ServedBy(before, Snapshot())) << "request " << c.request;
    Free(p);
    PoolState after = Snapshot();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(before.free[i], after.free[i]) << "request " << c.request;
  }
}

TEST_F(MemPoolTest, SmallRequestsSpillIntoLargerPartitionsThenTheHeap) {
  PoolState start = Snapshot();
  std::vector<void*> blocks;
  std::vector<uint32_t> served;
  uint32_t total_free = start.free[0] + start.free[1] + start.free[2] + start.free[3];
  for (uint32_t i = 0; i < total_free + 2; ++i) {
    PoolState before = Snapshot();
    blocks.push_back(Malloc(16));
    ASSERT_NE(nullptr, blocks.back());
    served.push_back(ServedBy(before, Snapshot()));
  }
  // Every free 16-byte block first, then 32, 64 and 256, then the heap.
  uint32_t at = 0;
  for (int part = 0; part < 4; ++part) {
    for (uint32_t n = 0; n < start.free[part]; ++n, ++at) {
      ASSERT_EQ(start.size[part], served[at]) << "request " << at;
    }
  }
  EXPECT_EQ(0u, served[at]);
  EXPECT_EQ(0u, served[at + 1]);
  PoolState full = Snapshot();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(0u, full.free[i]);

  for (void* p : blocks) Free(p);
  PoolState end = Snapshot();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(start.free[i], end.free[i]);
}

TEST_F(MemPoolTest, DoubleFreeIsRefusedAndNeverReachesTheHeap) {
  PoolState start = Snapshot();
  void* a = Malloc(16);
  void* b = Malloc(16);
  ASSERT_NE(a, b);
  Free(a);
  Free(a);   // the partition is not full: the block must not be chained twice
  PoolState after = Snapshot();
  EXPECT_EQ(start.free[0] - 1, after.free[0]);
  EXPECT_TRUE(sdktest::LogHas("not in use"));

  void* c = Malloc(16);
  void* d = Malloc(16);
  EXPECT_NE(c, d);
  Free(b);
  Free(c);
  Free(d);
  Free(d);   // now with every block back: refused as well
  Free(static_cast<char*>(Malloc(32)) + 4);   // not a block start: refused, leaks one block
  PoolState end = Snapshot();
  EXPECT_EQ(start.free[0], end.free[0]);
  EXPECT_EQ(start.free[1] - 1, end.free[1]);
}

TEST_F(MemPoolTest, HeapPointersAndNullAreFreedSafely) {
  void* big = Malloc(1000);
  ASSERT_NE(nullptr, big);
  Free(big);   // from the heap, back to the heap (the sanitizer build checks it)
  Free(nullptr);
}

TEST(MemPartitionTest, CreateChecksItsArguments) {
  // A free block holds the chain's pointer: blocks narrower than one are
  // refused, 4 bytes only where pointers are wider (on 64-bit hosts, not on
  // the board's 32-bit SoC), and never anything below 4.
  constexpr uint32_t kPointer = sizeof(void*);
  struct Case {
    uint32_t count;
    uint32_t size;
    int expected;
  } cases[] = {{1, 16, OPRT_INVALID_PARM},
               {0, 16, OPRT_INVALID_PARM},
               {2, 3, OPRT_INVALID_PARM},
               {2, kPointer - 1, OPRT_INVALID_PARM},
               {2, 4, kPointer > 4 ? OPRT_INVALID_PARM : OPRT_OK},
               {2, kPointer, OPRT_OK},
               {8, 24, OPRT_OK}};
  for (const auto& c : cases) {
    MemPartition* part = nullptr;
    EXPECT_EQ(c.expected, mem_partition_create(c.count, c.size, &part)) << c.count << "x" << c.size;
    if (part != nullptr) {
      EXPECT_EQ(c.count, part->memNFree);
      EXPECT_EQ(part->begin + c.count * c.size - 1, part->end);
      mem_partition_destroy(part);
    }
  }
}

TEST(MemPartitionTest, BlocksComeInAddressOrderAndReturnToTheChainHead) {
  MemPartition* part = nullptr;
  ASSERT_EQ(0, mem_partition_create(3, 16, &part));
  void* a = mem_partition_get(part);
  void* b = mem_partition_get(part);
  void* c = mem_partition_get(part);
  EXPECT_EQ(part->begin, a);
  EXPECT_EQ(part->begin + 16, b);
  EXPECT_EQ(part->begin + 32, c);
  EXPECT_EQ(nullptr, mem_partition_get(part));
  EXPECT_EQ(0, mem_partition_put(part, b));
  EXPECT_EQ(-EHOSTDOWN, mem_partition_put(part, b));
  EXPECT_EQ(-EHOSTDOWN, mem_partition_put(part, part->begin + 1));
  int outside = 0;
  EXPECT_EQ(-EHOSTUNREACH, mem_partition_put(part, &outside));
  EXPECT_EQ(b, mem_partition_get(part));
  mem_partition_destroy(part);
}

TEST_F(MemPoolTest, DumpPrintsEveryPartition) {
  sdktest::ClearLog();
  mem_pool_dump();
  EXPECT_TRUE(sdktest::LogHas("mem partition index:3\r\n"));
  EXPECT_TRUE(sdktest::LogHas("memBlkSize:256\r\n"));
  EXPECT_TRUE(sdktest::LogHas("memNBlks:64\r\n"));
}

}  // namespace
