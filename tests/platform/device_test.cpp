// Simulated character devices: watchdog, shift register and the i2c chips.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/watchdog.h>

#include "TestRoot.h"
#include "platform/Device.h"

namespace {
// Sends one write message, plus a read message when read is non-null; msgs[1] is always filled in
// but goes out only when the count is 2. The tests expect the number of messages handled (1 or 2),
// or -1 when the chip does not answer. write is a by-value copy, so its data stays valid for the
// whole ioctl.
int Transfer(int fd, uint8_t address, std::vector<uint8_t> write, uint8_t* read, uint16_t read_len) {
  struct i2c_msg msgs[2];
  msgs[0] = {address, 0, static_cast<__u16>(write.size()), write.data()};
  msgs[1] = {address, I2C_M_RD, read_len, read};
  struct i2c_rdwr_ioctl_data transfer = {msgs, read ? 2u : 1u};
  return Plat_DevIoctl(fd, I2C_RDWR, &transfer);
}
}  // namespace

// Each request becomes one line of the node's record, in call order, from open to close.
TEST(Device, WatchdogRecordsEveryRequestInItsNode) {
  TestRoot root;
  root.WriteFile("/dev/watchdog", "");
  int fd = Plat_DevOpen("/dev/watchdog", O_WRONLY);
  ASSERT_GE(fd, 0);
  int timeout = 20, enable = WDIOS_ENABLECARD, disable = WDIOS_DISABLECARD;
  EXPECT_EQ(Plat_DevIoctl(fd, WDIOC_SETTIMEOUT, &timeout), 0);
  EXPECT_EQ(Plat_DevIoctl(fd, WDIOC_SETOPTIONS, &enable), 0);
  EXPECT_EQ(Plat_DevIoctl(fd, WDIOC_KEEPALIVE, nullptr), 0);
  // The written byte 'V' is recorded as its hex value, 56.
  EXPECT_EQ(Plat_DevWrite(fd, "V", 1), 1);
  EXPECT_EQ(Plat_DevIoctl(fd, WDIOC_SETOPTIONS, &disable), 0);
  EXPECT_EQ(Plat_DevClose(fd), 0);
  EXPECT_EQ(root.Record("/dev/watchdog"), (std::vector<std::string>{"open", "settimeout 20", "setoptions enablecard", "keepalive",
                                              "write 56", "setoptions disablecard", "close"}));
}

// With no WriteFile, neither node exists in the root, so both opens fail.
TEST(Device, MissingNodeFailsToOpen) {
  TestRoot root;
  EXPECT_EQ(Plat_DevOpen("/dev/watchdog", O_WRONLY), -1);
  EXPECT_EQ(Plat_DevOpen("/dev/74HC595", O_RDWR), -1);
}

TEST(Device, ShiftRegisterRecordsTheArgumentBytesOfEachRequest) {
  TestRoot root;
  root.WriteFile("/dev/74HC595", "");
  int fd = Plat_DevOpen("/dev/74HC595", O_RDWR);
  ASSERT_GE(fd, 0);
  uint8_t setup[3] = {15, 14, 16};
  uint16_t outputs = 0x0102;
  // The three argument bytes are recorded in hex: 15, 14 and 16 become 0f 0e 10.
  EXPECT_EQ(Plat_DevIoctl(fd, 0xC0034801, setup), 0);
  // On a little-endian host 0x0102 sits in memory as 02 then 01, the order the record shows.
  EXPECT_EQ(Plat_DevIoctl(fd, 0xC0014802, &outputs), 0);
  Plat_DevClose(fd);
  std::vector<std::string> lines = root.Record("/dev/74HC595");
  // Four lines: open, the two ioctls and close.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "ioctl 0xc0034801 0f 0e 10");
  EXPECT_EQ(lines[2], "ioctl 0xc0014802 02 01");  // the whole 16-bit output word
}

TEST(Device, RealTimeClockRunsFromWhatWasWrittenAndKeepsTheCenturyBit) {
  TestRoot root;
  // The i2c bus opens with no node written first.
  int fd = Plat_DevOpen("/dev/i2c-0", O_RDWR);
  ASSERT_GE(fd, 0);
  // Stop, write 1999-12-31 23:59:58 (century bit set), run.
  EXPECT_EQ(Transfer(fd, 0x51, {0x00, 0x20}, nullptr, 0), 1);
  // Seven registers from 0x02 on; 0x92 is 0x80 (century) or'ed with month 0x12, which is why the
  // checks below mask regs[5] with 0x80 and 0x1F.
  EXPECT_EQ(Transfer(fd, 0x51, {0x02, 0x58, 0x59, 0x23, 0x31, 0x05, 0x92, 0x99}, nullptr, 0), 1);
  EXPECT_EQ(Transfer(fd, 0x51, {0x00, 0x00}, nullptr, 0), 1);
  uint8_t regs[7] = {};
  // The one-byte write sets the register pointer to 0x02, then seven bytes are read back; two
  // messages give 2.
  EXPECT_EQ(Transfer(fd, 0x51, {0x02}, regs, 7), 2);
  EXPECT_EQ(regs[5] & 0x80, 0x80);  // century bit: 1900s
  EXPECT_EQ(regs[5] & 0x1F, 0x12);
  EXPECT_EQ(regs[6], 0x99);
  EXPECT_EQ(regs[3], 0x31);
  Plat_DevClose(fd);
}

// board.ini lists only 0x60 on bus0, so 0x51 does not acknowledge.
TEST(Device, AbsentChipDoesNotAcknowledge) {
  TestRoot root;
  root.WriteFile("/sim/board.ini", "[i2c]\nbus0=0x60\n");
  int fd = Plat_DevOpen("/dev/i2c-0", O_RDWR);
  uint8_t value = 0;
  EXPECT_EQ(Transfer(fd, 0x51, {0x02}, &value, 1), -1);
  EXPECT_EQ(Transfer(fd, 0x60, {0xFC, 0xF3, 0x3B, 0x1E, 0x34, 0x00, 0x01}, nullptr, 0), 1);
  Plat_DevClose(fd);
  // Only the acknowledged write is journalled; the failed transfer to 0x51 leaves no line.
  EXPECT_EQ(root.Journal("i2c.log"), (std::vector<std::string>{"bus0 0x60 write fc f3 3b 1e 34 00 01"}));
}
