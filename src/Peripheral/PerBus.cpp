// The i2c buses (one transfer per open, under the bus's lock) and the 74HC595
// shift register that drives the LEDs.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "Peripheral.h"
#include "platform/Device.h"

namespace {
// Each bus has its own lock, so transfers on one bus never interleave. The path stays null until
// I2C_Init, and Transfer refuses such a bus with -1.
struct I2cBus {
  std::mutex lock;
  const char* path;
};
I2cBus i2c_buses[2];

// Request codes of the shift-register driver: setup takes the three line numbers, and output takes
// the 16-bit word.
constexpr unsigned long kHc595Setup = 0xC0034801;
constexpr unsigned long kHc595Output = 0xC0014802;
std::mutex hc595_lock;
// Set by HC595_Init once the device has opened; until then, HC595_Write drops every word.
std::atomic<int> hc595_ready{0};

// Opens the device on every call and closes it afterwards, keeping no descriptor; all messages go
// out in one I2C_RDWR ioctl. Returns 0, or -1 for a bad bus, a failed open or a failed ioctl.
int Transfer(int bus, struct i2c_msg* msgs, unsigned count) {
  if (bus < 0 || bus > 1 || i2c_buses[bus].path == nullptr) return -1;
  std::lock_guard<std::mutex> guard(i2c_buses[bus].lock);
  int fd = Plat_DevOpen(i2c_buses[bus].path, O_RDWR);
  if (fd < 0) {
    printf("can not open file %s\n", i2c_buses[bus].path);
    return -1;
  }
  struct i2c_rdwr_ioctl_data transfer;
  transfer.msgs = msgs;
  transfer.nmsgs = count;
  int result = Plat_DevIoctl(fd, I2C_RDWR, &transfer) < 0 ? -1 : 0;
  if (result != 0) perror("Unable to send data");
  Plat_DevClose(fd);
  return result;
}
}  // namespace

void I2C_Init() {
  i2c_buses[0].path = "/dev/i2c-0";
  i2c_buses[1].path = "/dev/i2c-1";
}

int I2C_Write(int bus, uint8_t addr, const uint8_t* data, size_t len) {
  struct i2c_msg msg;
  msg.addr = addr;
  msg.flags = 0;
  msg.len = static_cast<__u16>(len);
  msg.buf = const_cast<uint8_t*>(data);
  return Transfer(bus, &msg, 1);
}

// The register-address write and the read go out as one transfer; the clock driver sends one byte
// and reads one byte back.
int I2C_WriteRead(int bus, uint8_t addr, const uint8_t* wdata, size_t wlen, uint8_t* rdata, size_t rlen) {
  struct i2c_msg msgs[2];
  msgs[0].addr = addr;
  msgs[0].flags = 0;
  msgs[0].len = static_cast<__u16>(wlen);
  msgs[0].buf = const_cast<uint8_t*>(wdata);
  msgs[1].addr = addr;
  msgs[1].flags = I2C_M_RD;
  msgs[1].len = static_cast<__u16>(rlen);
  msgs[1].buf = rdata;
  return Transfer(bus, msgs, 2);
}

void HC595_Init() {
  int fd = Plat_DevOpen("/dev/74HC595", O_RDWR);
  if (fd < 0) {
    printf("can not open file /dev/74HC595\n");
    return;
  }
  // The register's data, clock and latch lines.
  uint8_t lines[3] = {15, 14, 16};
  Plat_DevIoctl(fd, kHc595Setup, lines);
  Plat_DevClose(fd);
  hc595_ready = 1;
  // Starts with every shift-register output off.
  HC595_Write(0);
}

void HC595_Write(uint16_t bits) {
  if (!hc595_ready) return;
  // The lock spans open, ioctl and close, so each word reaches the register whole.
  std::lock_guard<std::mutex> guard(hc595_lock);
  int fd = Plat_DevOpen("/dev/74HC595", O_RDWR);
  if (fd < 0) {
    printf("can not open file /dev/74HC595\n");
    return;
  }
  Plat_DevIoctl(fd, kHc595Output, &bits);
  Plat_DevClose(fd);
}

int HC595_IsReady() { return hc595_ready; }
// Only the ready flag is cleared, so writes are dropped again until HC595_Init runs.
void PerBusResetForTest() { hc595_ready = 0; }
