// Slab allocator, buffer queues, node pool and owned strings.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "pool/orvi_p2p_alloc.h"
#include "pool/orvi_p2p_mbuf.h"
#include "pool/orvi_p2p_memory_pool.h"
#include "pool/orvi_p2p_slab.h"

namespace {

class P2pPool : public ::testing::Test {
 protected:
  // Each test gets a fresh allocator of 1600-byte blocks, the size every queue test below charges
  // per buffer.
  void SetUp() override { slab_ = orvi_p2p_slab_create(1600, 100); }
  void TearDown() override { orvi_p2p_slab_destroy(slab_); }
  orvi_p2p_slab_allocator* slab_ = nullptr;
};

TEST_F(P2pPool, SlabGrowsAndReusesBlocks) {
  ASSERT_NE(slab_, nullptr);
  std::vector<void*> blocks;
  for (int i = 0; i < 250; ++i) {
    void* b = orvi_p2p_slab_alloc(slab_);
    ASSERT_NE(b, nullptr);
    memset(b, i, 1600);
    blocks.push_back(b);
  }
  uint32_t total = orvi_p2p_slab_total_blocks(slab_);
  // The total may exceed 250 when growth adds more blocks than were asked for.
  EXPECT_GE(total, 250u);
  EXPECT_EQ(orvi_p2p_slab_used_blocks(slab_), 250u);
  for (void* b : blocks) orvi_p2p_slab_free(b);
  EXPECT_EQ(orvi_p2p_slab_used_blocks(slab_), 0u);
  for (int i = 0; i < 250; ++i) blocks[i] = orvi_p2p_slab_alloc(slab_);
  // Freed slabs are reused, never returned to the heap.
  EXPECT_EQ(orvi_p2p_slab_total_blocks(slab_), total);
  for (void* b : blocks) orvi_p2p_slab_free(b);
}

TEST_F(P2pPool, QueueLimitCountsWholeBlocks) {
  // A 3200-byte limit is two whole 1600-byte blocks, so the third 10-byte request is refused
  // although only 20 bytes are in use.
  orvi_p2p_mbuf_pool* q = orvi_p2p_mbuf_pool_create(3200, slab_);
  orvi_p2p_mbuf* a = orvi_p2p_mbuf_alloc(q, 10, 0);
  orvi_p2p_mbuf* b = orvi_p2p_mbuf_alloc(q, 10, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(orvi_p2p_mbuf_alloc(q, 10, 0), nullptr);
  EXPECT_EQ(orvi_p2p_mbuf_pool_room(q), 0);
  orvi_p2p_mbuf_free(a);
  orvi_p2p_mbuf* c = orvi_p2p_mbuf_alloc(q, 10, 0);
  ASSERT_NE(c, nullptr);
  // A buffer marked uncharged gives nothing back when freed.
  c->flags |= ORVI_P2P_MBUF_NOT_CHARGED;
  orvi_p2p_mbuf_free(c);
  // Charge trace: a and b take 3200 and freeing a returns 1600. c takes that 1600 again, and
  // freeing the uncharged c returns nothing, so 3200 stays. Only b's 1600 goes back when b is
  // freed.
  EXPECT_EQ(orvi_p2p_mbuf_pool_charged(q), 3200u);
  orvi_p2p_mbuf_free(b);
  EXPECT_EQ(orvi_p2p_mbuf_pool_charged(q), 1600u);
  orvi_p2p_mbuf_pool_destroy(q);
}

TEST_F(P2pPool, AllocRefusesWhatABlockCannotHold) {
  orvi_p2p_mbuf_pool* q = orvi_p2p_mbuf_pool_create(819200, slab_);
  // Capacity is the data room of one block; it is below 1600, which is why a 1600-byte request is
  // refused.
  size_t cap = orvi_p2p_mbuf_capacity();
  struct {
    size_t size;
    uint32_t headroom;
    bool ok;
  } cases[] = {
      {cap, 0, true}, {cap + 1, 0, false}, {100, 101, false}, {100, 100, true}, {1600, 0, false}, {0, 0, true},
  };
  for (const auto& c : cases) {
    orvi_p2p_mbuf* b = orvi_p2p_mbuf_alloc(q, static_cast<uint32_t>(c.size), c.headroom);
    EXPECT_EQ(b != nullptr, c.ok) << c.size << "/" << c.headroom;
    if (b != nullptr) {
      // The requested size includes the headroom, so len is what is left after it: 100 with
      // headroom 100 gives an empty buffer, and headroom 101 is refused.
      EXPECT_EQ(b->len, c.size - c.headroom);
      memset(b->data, 0xAB, b->len);
      orvi_p2p_mbuf_free(b);
    }
  }
  orvi_p2p_mbuf_pool_destroy(q);
}

TEST_F(P2pPool, HeadAndTailEdits) {
  orvi_p2p_mbuf_pool* q = orvi_p2p_mbuf_pool_create(819200, slab_);
  // A 100-byte request with 24 bytes of headroom leaves len 76, with data starting 24 bytes into
  // the area.
  orvi_p2p_mbuf* b = orvi_p2p_mbuf_alloc(q, 100, 24);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->len, 76u);
  uint8_t* start = b->data;
  EXPECT_EQ(orvi_p2p_mbuf_push_head(b, 25), nullptr);
  EXPECT_EQ(orvi_p2p_mbuf_push_head(b, 24), start - 24);
  EXPECT_EQ(b->len, 100u);
  EXPECT_EQ(orvi_p2p_mbuf_pull_head(b, 101), nullptr);
  // After the 24-byte push, data is start - 24 with len 100. Pulling 30 therefore lands at start +
  // 6 and leaves len 70, the amount the tail trims then test exactly.
  EXPECT_EQ(orvi_p2p_mbuf_pull_head(b, 30), start + 6);
  EXPECT_EQ(orvi_p2p_mbuf_trim_tail(b, 71), nullptr);
  EXPECT_NE(orvi_p2p_mbuf_trim_tail(b, 70), nullptr);
  EXPECT_EQ(b->len, 0u);
  orvi_p2p_mbuf_free(b);
  orvi_p2p_mbuf_pool_destroy(q);
}

TEST_F(P2pPool, ReadTakesWholeBuffersOrPieces) {
  orvi_p2p_mbuf_pool* q = orvi_p2p_mbuf_pool_create(819200, slab_);
  for (int i = 0; i < 2; ++i) {
    orvi_p2p_mbuf* b = orvi_p2p_mbuf_alloc(q, 50, 0);
    ASSERT_NE(b, nullptr);
    for (uint32_t k = 0; k < 50; ++k) b->data[k] = static_cast<uint8_t>(i * 50 + k);
    ASSERT_EQ(orvi_p2p_mbuf_enqueue(q, b), 0);
  }
  EXPECT_EQ(orvi_p2p_mbuf_pool_bytes_queued(q), 100u);
  uint8_t out[200];
  struct {
    uint32_t n;
    int got;
    uint8_t first;
  } steps[] = {{20, 20, 0}, {100, 30, 20}, {100, 50, 50}, {100, 0, 0}};
  for (const auto& s : steps) {
    int got = orvi_p2p_mbuf_read(q, out, s.n);
    EXPECT_EQ(got, s.got);
    if (got > 0) {
      EXPECT_EQ(out[0], s.first);
    }
  }
  EXPECT_EQ(orvi_p2p_mbuf_pool_bytes_taken(q), 100u);
  EXPECT_EQ(orvi_p2p_mbuf_pool_charged(q), 0u);
  EXPECT_EQ(orvi_p2p_mbuf_pool_is_empty(q), 1);
  orvi_p2p_mbuf* b = orvi_p2p_mbuf_alloc(q, 5, 0);
  ASSERT_EQ(orvi_p2p_mbuf_enqueue(q, b), 0);
  EXPECT_EQ(orvi_p2p_mbuf_pool_is_closed(q), 0);
  // Closing reports -1. From then on reads fail, dequeue gives nothing and the queue reads as
  // empty, though a 5-byte buffer is still in it.
  EXPECT_EQ(orvi_p2p_mbuf_pool_close(q), -1);
  EXPECT_EQ(orvi_p2p_mbuf_pool_is_closed(q), -1);
  EXPECT_EQ(orvi_p2p_mbuf_read(q, out, 10), -1);
  EXPECT_EQ(orvi_p2p_mbuf_dequeue(q), nullptr);
  EXPECT_EQ(orvi_p2p_mbuf_pool_is_empty(q), 1);
  orvi_p2p_mbuf* late = orvi_p2p_mbuf_alloc(q, 5, 0);
  // A refused enqueue leaves the buffer with the caller, hence the explicit free.
  EXPECT_EQ(orvi_p2p_mbuf_enqueue(q, late), -1);
  orvi_p2p_mbuf_free(late);
  // Destroy releases the buffer still queued.
  orvi_p2p_mbuf_pool_destroy(q);
  EXPECT_EQ(orvi_p2p_slab_used_blocks(slab_), 0u);
}

TEST_F(P2pPool, BacklogAboveTheMark) {
  orvi_p2p_mbuf_pool* q = orvi_p2p_mbuf_pool_create(819200, slab_);
  std::vector<orvi_p2p_mbuf*> held;
  // 188 buffers charge 300800 bytes: under the mark. 250 charge 400000.
  for (int i = 0; i < 188; ++i) held.push_back(orvi_p2p_mbuf_alloc(q, 1, 0));
  EXPECT_EQ(orvi_p2p_mbuf_pool_over_mark(q), 0u);
  for (int i = 188; i < 250; ++i) held.push_back(orvi_p2p_mbuf_alloc(q, 1, 0));
  // 250 buffers charge 400000 bytes and 80000 is over, so the mark the test implies is 320000
  // bytes.
  EXPECT_EQ(orvi_p2p_mbuf_pool_over_mark(q), 80000u);
  for (auto* b : held) orvi_p2p_mbuf_free(b);
  orvi_p2p_mbuf_pool_destroy(q);
}

TEST(P2pNodePool, HandsOutExactlyItsNodes) {
  // Four nodes of 1500 bytes each; the fifth request gets null.
  orvi_p2p_memory_pool* pool = orvi_p2p_memory_pool_create(4, 1500);
  ASSERT_NE(pool, nullptr);
  std::vector<void*> nodes;
  for (int i = 0; i < 4; ++i) {
    void* n = orvi_p2p_memory_pool_allocate(pool);
    ASSERT_NE(n, nullptr);
    memset(n, 0xEE, 1500);
    nodes.push_back(n);
  }
  EXPECT_EQ(orvi_p2p_memory_pool_allocate(pool), nullptr);
  EXPECT_EQ(orvi_p2p_memory_pool_free_count(pool), 0u);
  for (void* n : nodes) orvi_p2p_memory_pool_free(pool, n);
  EXPECT_EQ(orvi_p2p_memory_pool_free_count(pool), 4u);
  orvi_p2p_memory_pool_destroy(pool);
}

TEST(P2pNodePoolDeath, OverwrittenGuardStopsTheProcess) {
  // The threadsafe style re-runs the test binary in the child, which death tests need when threads
  // may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The four bytes just before the node hold a guard that free checks. Zeroing them must abort
  // with the failed check as the message.
  EXPECT_DEATH(
      {
        orvi_p2p_memory_pool* pool = orvi_p2p_memory_pool_create(1, 16);
        auto* n = static_cast<uint8_t*>(orvi_p2p_memory_pool_allocate(pool));
        memset(n - 4, 0, 4);
        orvi_p2p_memory_pool_free(pool, n);
      },
      "node->suffix == 0x87654321");
}

TEST(P2pAlloc, OwnedCopiesEndInZero) {
  // The copy gets a terminator after the 5 bytes that len does not count, so it also works as a C
  // string.
  orvi_p2p_buf b = orvi_p2p_buf_dup("hello", 5);
  ASSERT_NE(b.data, nullptr);
  EXPECT_EQ(b.len, 5u);
  EXPECT_EQ(b.data[5], '\0');
  EXPECT_STREQ(b.data, "hello");
  orvi_p2p_buf_free(&b);
  EXPECT_EQ(b.data, nullptr);
  // A zero length gives null data and len 0, and freeing that result is accepted.
  orvi_p2p_buf empty = orvi_p2p_buf_dup("x", 0);
  EXPECT_EQ(empty.data, nullptr);
  EXPECT_EQ(empty.len, 0u);
  orvi_p2p_buf_free(&empty);
  auto* z = static_cast<uint8_t*>(zmalloc(64));
  for (int i = 0; i < 64; ++i) EXPECT_EQ(z[i], 0);
  free(z);
}

}  // namespace
