// Board layer: presence flags, peripheral bring-up and the i2c buses.
#include "Peripheral.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "Common/CustomerConfig.h"
#include "Common/DebugLog.h"
#include "Common/DeviceConfig.h"
#include "Common/TimeTask.h"
#include "Floor/FloorConfig.h"
#include "platform/Device.h"

namespace {
enum { kLock, kGate, kRingBell, kExitButton, kDoorSensor, kRF433 };
// Room-code bytes of the board description.
constexpr uint32_t kRoomArea = 1;
constexpr uint32_t kRoomUnit = 1;
std::atomic<uint8_t> board_flags[6];

struct I2cBus {
  std::mutex lock;
  const char* path;
};
I2cBus i2c_buses[2];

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

void Per_SetBoardDefaults() {
  board_flags[kLock] = 1;
  board_flags[kGate] = 0;
  board_flags[kRingBell] = 1;
  board_flags[kExitButton] = 0;
  board_flags[kDoorSensor] = 0;
}

void Per_SetBoardFlags(const uint8_t flags[6]) {
  for (int i = 0; i < 6; ++i) board_flags[i] = flags[i];
}

int Per_LoadBoardFlags() {
  const StaticConfig* config = GetStaticConfig();
  Per_SetBoardFlags(config->peripherals);
  return 0;
}

int Per_IsLockEnabled() { return board_flags[kLock]; }
int Per_IsGatePresent() { return board_flags[kGate]; }
int Per_IsRingBellPresent() { return board_flags[kRingBell]; }
int Per_IsExitButtonEnabled() { return board_flags[kExitButton]; }
int Per_IsDoorSensorEnabled() { return board_flags[kDoorSensor]; }
int Per_IsRF433Enabled() { return board_flags[kRF433]; }

int Per_IsGateEnabled() {
  CustomerConfig* config = GetCustomerConfig();
  bool gate = board_flags[kGate] != 0;
  bool ring_bell = board_flags[kRingBell] != 0;
  if (gate && ring_bell) {
    config->relay_type = 3;
    return 1;
  }
  if (!gate && !ring_bell) {
    config->relay_type = 2;
    return 1;
  }
  return config->relay_type == 0 ? 1 : 0;
}

uint32_t BuildRoomCode(uint32_t room) {
  if (!IsMultiFloorMode()) return room % 10000;
  return kRoomArea * 1000000 + kRoomUnit * 10000 + room % 10000;
}

int Per_GetDefaultRelayType() {
  bool gate = board_flags[kGate] != 0, ring_bell = board_flags[kRingBell] != 0;
  if (gate && ring_bell) return 3;
  if (gate) return 0;
  if (ring_bell) return 1;
  return 2;
}

// (not built yet) this board adds no suffix.
const char* Per_GetVersionSuffix() { return ""; }

int Per_Init() {
  I2C_Init();
  SetSystemTimeFromRtc();
  return 0;
}

void Per_SetLockOutput(int value) { (void)value; }
void Per_SetGateOutput(int value) { (void)value; }
void Per_SetRingBellOutput(int value) { (void)value; }
int Per_CtrAudioIOMode(int mode) { return mode; }
int Per_CtrAECMode(int mode) { return mode; }
int Per_CtrSpeakerAmp(int on) { return on; }
// IR-cut filter and IR illuminator (not built yet).
void Per_CtrIRCut(int on) { (void)on; }
void Per_CtrIRLed(int on) { (void)on; }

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
