// Receiver of the GPIO serial driver, fed with the edges of a synthesised
// 8N1 line: every byte value at several rates with jittered edge times,
// back-to-back bytes, missing stop bits, the end-of-byte rule and rate
// changes.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "pinuart_rx.h"

namespace {

struct Edge {
  int64_t time;  // ns
  int level;
};

// Builds the edges of a serial line. Each edge is stamped late or early by up
// to jitter x bit time, as interrupt latency varies from edge to edge.
class Line {
 public:
  explicit Line(uint32_t baud, double jitter = 0.0, uint32_t seed = 1)
      : bit_ns_(1e9 / baud), jitter_(jitter), random_(seed) {}

  // One frame: start bit, data bits LSB first, stop bit.
  void Frame(uint8_t byte, bool stop_bit = true) {
    Bit(0);
    for (int i = 0; i < 8; ++i) Bit((byte >> i) & 1);
    Bit(stop_bit ? 1 : 0);
  }
  void Frames(const std::vector<uint8_t>& bytes, double idle_bits = 0) {
    for (uint8_t b : bytes) {
      Frame(b);
      Idle(idle_bits);
    }
  }
  void Bit(int level) {
    Set(level);
    cursor_ += bit_ns_;
  }
  void Idle(double bits) {
    if (bits <= 0) return;
    Set(1);
    cursor_ += bits * bit_ns_;
  }
  // Time of the next bit boundary, in ns.
  int64_t Now() const { return static_cast<int64_t>(cursor_); }
  void Skip(double ns) { cursor_ += ns; }

  const std::vector<Edge>& edges() const { return edges_; }

 private:
  void Set(int level) {
    if (level == level_) return;
    level_ = level;
    double shift = jitter_ > 0 ? std::uniform_real_distribution<double>(-jitter_, jitter_)(random_) : 0;
    edges_.push_back({static_cast<int64_t>(cursor_ + shift * bit_ns_), level});
  }

  double bit_ns_;
  double jitter_;
  std::mt19937 random_;  // test data only
  double cursor_ = 1e6;
  int level_ = 1;
  std::vector<Edge> edges_;
};

// Feeds the edges from first on to the receiver and collects the bytes they
// complete.
std::vector<uint8_t> Feed(uart& u, const std::vector<Edge>& edges, size_t first = 0) {
  std::vector<uint8_t> out;
  for (size_t i = first; i < edges.size(); ++i) {
    uint8_t byte = 0;
    if (uart_update_state(&u, edges[i].level, edges[i].time, &byte)) out.push_back(byte);
  }
  return out;
}

// What a read at time now adds.
std::vector<uint8_t> Finish(uart& u, int64_t now) {
  uint8_t byte = 0;
  if (uart_finish_byte(&u, now, &byte)) return {byte};
  return {};
}

std::vector<uint8_t> AllByteValues() {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<uint8_t>(i));
  return bytes;
}

std::vector<uint8_t> Join(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class UartEveryByteTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(UartEveryByteTest, SeparatedBytesWithJitter) {
  uart u;
  ASSERT_EQ(uart_init(&u, GetParam()), 0);
  Line line(GetParam(), 0.2, GetParam());
  line.Frames(AllByteValues(), 1.5);
  // A byte ending in 1 bits is completed by the next start bit; the last one
  // by the read once its stop bit is over.
  std::vector<uint8_t> got = Feed(u, line.edges());
  got = Join(got, Finish(u, line.Now()));
  EXPECT_EQ(got, AllByteValues());
}

TEST_P(UartEveryByteTest, BackToBackBytesWithJitter) {
  uart u;
  ASSERT_EQ(uart_init(&u, GetParam()), 0);
  Line line(GetParam(), 0.2, GetParam() + 7);
  std::vector<uint8_t> sent = AllByteValues();
  // Also every pair of neighbours in the other order.
  sent = Join(sent, std::vector<uint8_t>(sent.rbegin(), sent.rend()));
  line.Frames(sent);
  std::vector<uint8_t> got = Feed(u, line.edges());
  got = Join(got, Finish(u, line.Now()));
  EXPECT_EQ(got, sent);
}

INSTANTIATE_TEST_SUITE_P(Rates, UartEveryByteTest, ::testing::Values(2400u, 9600u, 115200u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return "Baud" + std::to_string(info.param);
                         });

TEST(UartReceiverTest, TrailingOnesAreCompletedWhenTheStopBitIsOver) {
  // Exact edge times at 2400 baud: the byte runs 9.5 bit times (3958327 ns)
  // from the middle of its start bit (208333 ns after the falling edge).
  for (uint8_t value : {0xFF, 0xF0, 0x80, 0xAB, 0xC0}) {
    SCOPED_TRACE(value);
    uart u;
    ASSERT_EQ(uart_init(&u, 2400), 0);
    Line line(2400);
    line.Frame(value);
    ASSERT_TRUE(Feed(u, line.edges()).empty());
    const int64_t start_edge = line.edges().front().time;
    const int64_t end = start_edge + 208333 + 3958327;
    EXPECT_TRUE(Finish(u, end - 1).empty());
    EXPECT_EQ(Finish(u, end), std::vector<uint8_t>{value});
    EXPECT_TRUE(Finish(u, end + 1000000).empty());  // delivered once
  }
}

TEST(UartReceiverTest, ByteEndingInZeroIsCompletedByItsStopEdge) {
  uart u;
  ASSERT_EQ(uart_init(&u, 9600), 0);
  Line line(9600);
  line.Frame(0x01);
  EXPECT_EQ(Feed(u, line.edges()), std::vector<uint8_t>{0x01});
  EXPECT_EQ(u.next_bit, -1);
  EXPECT_TRUE(Finish(u, line.Now() + 10000000).empty());
}

TEST(UartReceiverTest, MissingStopBitDropsTheByte) {
  // 0x00 and a low stop bit (a break), read while the line is still low.
  uart u;
  ASSERT_EQ(uart_init(&u, 2400), 0);
  Line line(2400);
  line.Frame(0x00, false);
  line.Bit(0);
  ASSERT_TRUE(Feed(u, line.edges()).empty());
  EXPECT_TRUE(Finish(u, line.Now()).empty());
  EXPECT_EQ(u.next_bit, -1);

  // The line recovers and the next byte comes through whole.
  const size_t fed = line.edges().size();
  line.Idle(2);
  line.Frame(0x5A);
  std::vector<uint8_t> got = Feed(u, line.edges(), fed);
  got = Join(got, Finish(u, line.Now()));
  EXPECT_EQ(got, std::vector<uint8_t>{0x5A});
}

TEST(UartReceiverTest, LowAgainAfterTheStopBitDropsTheByte) {
  // A missed rising edge: the line reads low at an edge after the stop bit
  // while the last level seen was low too.
  uart u;
  ASSERT_EQ(uart_init(&u, 9600), 0);
  Line line(9600);
  line.Frame(0x00);
  std::vector<Edge> edges = {line.edges().front(), {line.Now() + 104166, 0}};
  EXPECT_TRUE(Feed(u, edges).empty());
  EXPECT_EQ(u.next_bit, -1);
  EXPECT_EQ(u.level, 0);
}

TEST(UartReceiverTest, FallingEdgeInsideTheStopBitEndsTheByteAndGoesIdle) {
  uart u;
  ASSERT_EQ(uart_init(&u, 2400), 0);
  Line line(2400);
  line.Frame(0x81);  // bit 7 high, so the line is high before the stop bit
  const int64_t start_edge = line.edges().front().time;
  std::vector<Edge> edges = line.edges();
  edges.push_back({start_edge + 416666 * 9 + 100000, 0});  // n = 8
  EXPECT_EQ(Feed(u, edges), std::vector<uint8_t>{0x81});
  EXPECT_EQ(u.next_bit, -1);

  // The next rising edge finds the receiver idle; the byte after is whole.
  const std::vector<Edge> after = {{edges.back().time + 416666, 1},
                                   {edges.back().time + 4 * 416666, 0},
                                   {edges.back().time + 6 * 416666, 1}};
  EXPECT_TRUE(Feed(u, after).empty());
  EXPECT_EQ(Finish(u, after.back().time + 10 * 416666), std::vector<uint8_t>{0xFE});
}

TEST(UartReceiverTest, RateChangeMidByteStartsOverAtTheNewRate) {
  uart u;
  ASSERT_EQ(uart_init(&u, 2400), 0);
  const std::vector<Edge> old_rate = {{1000000, 0}, {1000000 + 416666, 1}, {1000000 + 2 * 416666, 0}};
  ASSERT_TRUE(Feed(u, old_rate).empty());
  ASSERT_EQ(u.next_bit, 2);

  // The line is low when the rate changes; its rise then finds the receiver
  // idle, and what follows is read at the new rate.
  ASSERT_EQ(uart_set_speed(&u, 13), 9600);  // B9600
  const std::vector<uint8_t> sent = {'H', 'i', 0x00, 0xFF};
  std::vector<uint8_t> got = Feed(u, {{1000000 + 3 * 416666, 1}});
  Line new_rate(9600, 0.15, 3);
  new_rate.Skip(3e6);
  new_rate.Frames(sent);
  new_rate.Idle(1);  // the last start edge may be stamped late
  got = Join(got, Feed(u, new_rate.edges()));
  got = Join(got, Finish(u, new_rate.Now()));
  EXPECT_EQ(got, sent);
}

TEST(UartReceiverTest, GlitchShorterThanHalfABitIsNoStartBit) {
  uart u;
  ASSERT_EQ(uart_init(&u, 9600), 0);
  // Low for a quarter bit, then high again.
  std::vector<Edge> glitch = {{1000000, 0}, {1000000 + 26041, 1}};
  EXPECT_TRUE(Feed(u, glitch).empty());
  EXPECT_EQ(u.next_bit, -1);
  EXPECT_TRUE(Finish(u, 1000000000).empty());

  Line line(9600);
  line.Skip(2e6);
  line.Frame(0xC3);
  std::vector<uint8_t> got = Feed(u, line.edges());
  got = Join(got, Finish(u, line.Now()));
  EXPECT_EQ(got, std::vector<uint8_t>{0xC3});
}

TEST(UartReceiverTest, LongSilenceBeforeTheNextStartBitKeepsBothBytes) {
  // A byte ending in 1 bits and nobody reading for hours: the next start bit
  // must still complete it, even when the silence is so long that time x
  // inverse bit time wraps around in 64 bits (about 10 hours at 115200).
  uart u;
  ASSERT_EQ(uart_init(&u, 115200), 0);
  // Silence after which the wrapped product would land mid-byte.
  const double wrap_ns = 18446744073709551616.0 / static_cast<double>(u.inv_time_per_bit) - 5e9 / 115200;
  for (double silence : {wrap_ns, 86400e9}) {
    SCOPED_TRACE(silence);
    Line line(115200);
    line.Frame(0xFE);
    line.Skip(silence);
    line.Frame(0x42);
    std::vector<uint8_t> got = Feed(u, line.edges());
    got = Join(got, Finish(u, line.Now()));
    EXPECT_EQ(got, (std::vector<uint8_t>{0xFE, 0x42}));
  }
}

TEST(UartReceiverTest, BytesLandInTheRingUntilItIsFull) {
  // The path of the edge interrupt: receiver, then ring; the ring keeps 4095.
  uart u;
  ring_buffer ring;
  ASSERT_EQ(uart_init(&u, 115200), 0);
  ring_buffer_init(&ring);
  Line line(115200, 0.1, 9);
  std::vector<uint8_t> sent;
  for (int i = 0; i < RING_BUFFER_SIZE + 10; ++i) sent.push_back(static_cast<uint8_t>(i * 13 + 1));
  line.Frames(sent);
  int dropped = 0;
  for (uint8_t b : Join(Feed(u, line.edges()), Finish(u, line.Now())))
    dropped += ring_buffer_write_byte(&ring, b) != 0;
  EXPECT_EQ(dropped, 11);
  std::vector<uint8_t> held(RING_BUFFER_SIZE);
  held.resize(ring_buffer_peek(&ring, held.data(), RING_BUFFER_SIZE));
  EXPECT_EQ(held, std::vector<uint8_t>(sent.begin(), sent.begin() + RING_BUFFER_SIZE - 1));
}

}  // namespace
