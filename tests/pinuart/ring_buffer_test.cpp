// Byte ring of the GPIO serial driver: order, wrap-around and the full ring.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "pinuart_rx.h"

namespace {

// Sizes the buffer to RING_BUFFER_SIZE, lets ring_buffer_peek report how many bytes it copied, and
// shrinks the vector to that count. The ring never holds more than RING_BUFFER_SIZE - 1 bytes, so
// the buffer is always large enough.
std::vector<uint8_t> PeekAll(const ring_buffer& ring) {
  std::vector<uint8_t> out(RING_BUFFER_SIZE);
  out.resize(ring_buffer_peek(&ring, out.data(), static_cast<int>(out.size())));
  return out;
}

class RingBufferTest : public ::testing::Test {
 protected:
  void SetUp() override { ring_buffer_init(&ring_); }
  ring_buffer ring_;
};

TEST_F(RingBufferTest, StartsEmptyAndKeepsOrder) {
  EXPECT_EQ(ring_buffer_count(&ring_), 0);
  EXPECT_TRUE(PeekAll(ring_).empty());
  // ring_buffer_write_byte returns 0 when the byte was stored, so ASSERT stops the test at the
  // first byte that was refused.
  for (uint8_t b : {0x11, 0x22, 0x33}) ASSERT_EQ(ring_buffer_write_byte(&ring_, b), 0);
  EXPECT_EQ(PeekAll(ring_), (std::vector<uint8_t>{0x11, 0x22, 0x33}));
  // Peeking takes nothing out; consuming does, in order.
  EXPECT_EQ(ring_buffer_count(&ring_), 3);
  // Consuming 2 of the 3 bytes drops 0x11 and 0x22 and leaves only 0x33.
  ring_buffer_consume(&ring_, 2);
  EXPECT_EQ(PeekAll(ring_), (std::vector<uint8_t>{0x33}));
}

TEST_F(RingBufferTest, PeekStopsAtTheCallersLimit) {
  for (int i = 0; i < 10; ++i) ring_buffer_write_byte(&ring_, static_cast<uint8_t>(i));
  uint8_t out[4] = {};
  // Bytes 0..9 are held, so a limit of 4 copies exactly 0, 1, 2, 3, and out[3] is 3; a limit of 0
  // copies nothing.
  EXPECT_EQ(ring_buffer_peek(&ring_, out, 4), 4);
  EXPECT_EQ(out[3], 3);
  EXPECT_EQ(ring_buffer_peek(&ring_, out, 0), 0);
}

TEST_F(RingBufferTest, WrapsAroundTheEnd) {
  // Move both indices close to the end, then write across it.
  for (int i = 0; i < RING_BUFFER_SIZE - 5; ++i) ring_buffer_write_byte(&ring_, 0);
  // Writing and consuming SIZE - 5 bytes empties the ring with both indices 5 short of the end.
  // The 300 bytes after that must cross the end, which leaves write below read.
  ring_buffer_consume(&ring_, RING_BUFFER_SIZE - 5);
  ASSERT_EQ(ring_buffer_count(&ring_), 0);

  std::vector<uint8_t> sent;
  for (int i = 0; i < 300; ++i) {
    // i * 7 is cut to 8 bits, so the 300 bytes are not one ascending run and wrap-around mistakes
    // show up.
    sent.push_back(static_cast<uint8_t>(i * 7));
    ASSERT_EQ(ring_buffer_write_byte(&ring_, sent.back()), 0);
  }
  EXPECT_LT(ring_.write, ring_.read);
  EXPECT_EQ(ring_buffer_count(&ring_), 300);
  EXPECT_EQ(PeekAll(ring_), sent);

  ring_buffer_consume(&ring_, 10);
  EXPECT_EQ(PeekAll(ring_), std::vector<uint8_t>(sent.begin() + 10, sent.end()));
}

TEST_F(RingBufferTest, FullRingHolds4095AndDropsFurtherBytes) {
  // One slot stays unused, so SIZE - 1 bytes fill the ring. Each later write returns -1 and drops
  // its byte without changing the count.
  for (int i = 0; i < RING_BUFFER_SIZE - 1; ++i)
    ASSERT_EQ(ring_buffer_write_byte(&ring_, static_cast<uint8_t>(i)), 0) << i;
  EXPECT_EQ(ring_buffer_count(&ring_), RING_BUFFER_SIZE - 1);
  EXPECT_EQ(ring_buffer_write_byte(&ring_, 0xEE), -1);
  EXPECT_EQ(ring_buffer_count(&ring_), RING_BUFFER_SIZE - 1);

  std::vector<uint8_t> held = PeekAll(ring_);
  ASSERT_EQ(held.size(), static_cast<size_t>(RING_BUFFER_SIZE - 1));
  EXPECT_EQ(held.front(), 0);
  // The bytes were written as i cut to 8 bits, so the last one held is SIZE - 2 cut the same way.
  EXPECT_EQ(held.back(), static_cast<uint8_t>(RING_BUFFER_SIZE - 2));

  // One byte read makes room for exactly one more.
  ring_buffer_consume(&ring_, 1);
  EXPECT_EQ(ring_buffer_write_byte(&ring_, 0xEE), 0);
  EXPECT_EQ(ring_buffer_write_byte(&ring_, 0xEF), -1);
  EXPECT_EQ(PeekAll(ring_).back(), 0xEE);
}

TEST_F(RingBufferTest, ConsumingMoreThanHeldEmptiesTheRing) {
  ring_buffer_write_byte(&ring_, 1);
  ring_buffer_write_byte(&ring_, 2);
  // Asking to consume more than the ring holds empties it; read catches up with write instead of
  // passing it.
  ring_buffer_consume(&ring_, 100);
  EXPECT_EQ(ring_buffer_count(&ring_), 0);
  EXPECT_EQ(ring_.read, ring_.write);
}

}  // namespace
