// Receiver timing and the termios speed table of the GPIO serial driver.
#include <gtest/gtest.h>

#include <cstdint>

#include "pinuart_rx.h"

namespace {

// Pairs a baud rate with its termios speed code in the control flags.
struct SpeedEntry {
  uint32_t rate;
  uint32_t code;
};

// The rates from 57600 up have codes with 0x1000 set beside a small index; the lower rates use
// plain codes 1 to 15.
const SpeedEntry kSpeeds[] = {
    {50, 1},          {75, 2},          {110, 3},         {134, 4},         {150, 5},
    {200, 6},         {300, 7},         {600, 8},         {1200, 9},        {1800, 10},
    {2400, 11},       {4800, 12},       {9600, 13},       {19200, 14},      {38400, 15},
    {57600, 0x1001},  {115200, 0x1002}, {230400, 0x1003}, {460800, 0x1004}, {500000, 0x1005},
    {576000, 0x1006}, {921600, 0x1007}, {1000000, 0x1008}, {1152000, 0x1009},
    {1500000, 0x100a}, {2000000, 0x100b}, {2500000, 0x100c}, {3000000, 0x100d},
    {3500000, 0x100e}, {4000000, 0x100f},
};

// Compares every field checked here, so a refused call can be shown to leave the receiver exactly
// as it was.
void ExpectSameUart(const uart& a, const uart& b) {
  EXPECT_EQ(a.level, b.level);
  EXPECT_EQ(a.byte, b.byte);
  EXPECT_EQ(a.next_bit, b.next_bit);
  EXPECT_EQ(a.byte_start_time, b.byte_start_time);
  EXPECT_EQ(a.baud_rate, b.baud_rate);
  EXPECT_EQ(a.inv_time_per_bit, b.inv_time_per_bit);
  EXPECT_EQ(a.sample_offset, b.sample_offset);
  EXPECT_EQ(a.byte_length, b.byte_length);
}

TEST(UartTimingTest, ConstantsAt2400Baud) {
  uart u;
  ASSERT_EQ(uart_init(&u, 2400), 0);
  // 1e9 / 2400 = 416666.67 is cut to 416666 ns. Half of that, 208333, is the sample offset. 9 *
  // 416666 + 208333 = 3958327 is the byte length. (2400 << 32) / 1e9 = 10307.9 is cut to 10307.
  EXPECT_EQ(uart_bit_time_ns(2400), 416666u);
  EXPECT_EQ(u.sample_offset, 208333);
  EXPECT_EQ(u.byte_length, 3958327);
  EXPECT_EQ(u.inv_time_per_bit, 10307u);
  EXPECT_EQ(u.baud_rate, 2400u);
  // The receiver starts with the line idle high and no byte in progress, which is next_bit -1.
  EXPECT_EQ(u.level, 1);
  EXPECT_EQ(u.next_bit, -1);
}

TEST(UartTimingTest, EveryTableRateMatchesExactArithmetic) {
  for (const SpeedEntry& s : kSpeeds) {
    SCOPED_TRACE(s.rate);
    uart u;
    ASSERT_EQ(uart_init(&u, s.rate), 0);
    const int64_t bit = 1000000000 / s.rate;
    EXPECT_EQ(u.inv_time_per_bit,
              (static_cast<uint64_t>(s.rate) << 32) / 1000000000u);  // every table rate is below 2^32
    EXPECT_EQ(u.sample_offset, bit / 2);
    // The byte runs 9.5 bit times, from the middle of the start bit to the end of the stop bit.
    EXPECT_EQ(u.byte_length, 9 * bit + bit / 2);
  }
}

TEST(UartTimingTest, RateWithoutBitTimeIsRefused) {
  uart u;
  ASSERT_EQ(uart_init(&u, 9600), 0);
  uart before = u;
  // Rate 0 has no bit time, and 1e9 / 2e9 cuts to a bit time of 0 ns. Both calls return -1, and
  // ExpectSameUart then checks that no field changed.
  EXPECT_EQ(uart_init(&u, 0), -1);
  EXPECT_EQ(uart_init(&u, 2000000000u), -1);
  ExpectSameUart(u, before);
}

TEST(UartSpeedTest, TableMapsBothWays) {
  for (const SpeedEntry& s : kSpeeds) {
    SCOPED_TRACE(s.rate);
    EXPECT_EQ(uart_speed_code(s.rate), s.code);
    EXPECT_EQ(uart_speed_rate(s.code), s.rate);
  }
}

TEST(UartSpeedTest, RateOutsideTheTableReadsBackAsBother) {
  // 14400 and 12345 are not in the table and 4000001 is above its top, so each reads back as
  // 0x1000.
  for (uint32_t rate : {0u, 1u, 12345u, 14400u, 4000001u}) EXPECT_EQ(uart_speed_code(rate), 0x1000u) << rate;
}

TEST(UartSpeedTest, SetSpeedTakesTheCodeOutOfTheControlFlags) {
  uart u;
  ASSERT_EQ(uart_init(&u, 2400), 0);
  u.next_bit = 3;  // mid-byte: the new rate starts the receiver over
  u.level = 0;
  // The speed code is taken from among the other flag bits. A new rate abandons the byte in
  // progress and sets the line idle high.
  EXPECT_EQ(uart_set_speed(&u, 0x8b0 | 13), 9600);  // CS8 | CREAD | CLOCAL | B9600
  EXPECT_EQ(u.baud_rate, 9600u);
  EXPECT_EQ(u.next_bit, -1);
  EXPECT_EQ(u.level, 1);
  // 0x8b0 | 13 = 0x8bd: the rate reads back as the same code that was set.
  EXPECT_EQ(uart_speed_code(u.baud_rate) | 0x8b0, 0x8bdu);
  EXPECT_EQ(uart_set_speed(&u, 0x8b0 | 0x1002), 115200);
}

TEST(UartSpeedTest, CodesWithoutARateAreRefusedAndChangeNothing) {
  uart u;
  ASSERT_EQ(uart_init(&u, 9600), 0);
  u.next_bit = 2;
  uart before = u;
  // B0, BOTHER, and BOTHER with flag bits beside it: no rate to time by.
  for (uint32_t cflag : {0x0u, 0x8b0u, 0x1000u, 0x18b0u, 0x1010u}) {
    EXPECT_EQ(uart_speed_rate(cflag), 0u) << std::hex << cflag;
    EXPECT_EQ(uart_set_speed(&u, cflag), -1) << std::hex << cflag;
  }
  ExpectSameUart(u, before);
}

}  // namespace
