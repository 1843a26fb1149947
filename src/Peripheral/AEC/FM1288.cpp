// FM1288 driver: a register write is the frame FC F3 3B, register (high,
// low), value (high, low).
#include "FM1288.h"

#include <stdint.h>

#include <atomic>

#include "Peripheral/Peripheral.h"

namespace {
// The chip is on bus 0 at address 0x60.
constexpr int kBus = 0;
constexpr uint8_t kAddress = 0x60;
// Atomic because FM1288_GetModeFlag reads it without AEC's lock.
std::atomic<int> mode_flag{0};

// One set-up step: a 16-bit register number and the 16-bit value written to it.
struct RegisterValue {
  uint16_t reg;
  uint16_t value;
};

// Set-up of the voice processor; the first write unlocks it (22FB=8000) and the
// last one runs it (22FB=0000).
const RegisterValue kSetup[] = {
    {0x22FB, 0x8000}, {0x23D5, 0x5800}, {0x2304, 0x03CF}, {0x230C, 0x0300}, {0x2333, 0x0006}, {0x23B7, 0x0020},
    {0x23BF, 0x0180}, {0x22E9, 0x0001}, {0x230D, 0x0100}, {0x23CF, 0x2000}, {0x23B8, 0x0200}, {0x22C8, 0x0029},
    {0x22FA, 0x003F}, {0x23D0, 0x0480}, {0x2339, 0x0003}, {0x2307, 0x0000}, {0x2381, 0x0700}, {0x2337, 0x0000},
    {0x23BA, 0x0300}, {0x232F, 0x0400}, {0x23B3, 0x000A}, {0x23BB, 0x7800}, {0x2380, 0x0A00}, {0x2310, 0x180D},
    {0x23B4, 0x0005}, {0x2348, 0x4000}, {0x22E5, 0x0008}, {0x23B5, 0x0380}, {0x23BE, 0x0200}, {0x2332, 0x0030},
    {0x2305, 0x0001}, {0x23E7, 0x0400}, {0x23E8, 0x0500}, {0x22C4, 0x0622}, {0x232A, 0x0000}, {0x2328, 0x7FFF},
    {0x23D3, 0x1200}, {0x23D4, 0x6800}, {0x236E, 0x0000}, {0x23EB, 0x0040}, {0x23EC, 0x0040}, {0x2303, 0x5DD9},
    {0x23EA, 0x7200}, {0x2372, 0x4000}, {0x22FB, 0x0000},
};

// The register and value go high byte first: register 0x230C with value 0x0300 becomes FC F3 3B 23
// 0C 03 00. The bus result is dropped.
void WriteRegister(uint16_t reg, uint16_t value) {
  uint8_t frame[7] = {0xFC,
                      0xF3,
                      0x3B,
                      static_cast<uint8_t>(reg >> 8),
                      static_cast<uint8_t>(reg),
                      static_cast<uint8_t>(value >> 8),
                      static_cast<uint8_t>(value)};
  I2C_Write(kBus, kAddress, frame, sizeof(frame));
}
}  // namespace

int FM1288_Init() {
  // Writes all 45 pairs in table order, one frame each; reordering would move the unlock or the
  // run step away from the ends.
  for (const RegisterValue& setting : kSetup) WriteRegister(setting.reg, setting.value);
  return 0;
}

int FM1288_SetMode(int mode) {
  // Mode 1 keeps 230C at its set-up value 0300 and sets 230D to 0140; modes 0 and 2 set both to
  // 0180. Any other mode writes nothing, leaves the flag as it was, and still returns 0.
  if (mode == 1) {
    WriteRegister(0x230C, 0x0300);
    WriteRegister(0x230D, 0x0140);
    mode_flag = 1;
  } else if (mode == 0 || mode == 2) {
    WriteRegister(0x230C, 0x0180);
    WriteRegister(0x230D, 0x0180);
    mode_flag = 0;
  }
  return 0;
}

// Nothing is read back, so the health check always passes.
int FM1288_Monitor() { return 0; }

// Reports failure, so AEC_SetExtra returns -1 with this driver.
int FM1288_SetExtra(int value) {
  (void)value;
  return -1;
}

int FM1288_GetModeFlag() { return mode_flag; }

// Touches only the flag; the chip's registers stay as last written.
void FM1288_ResetForTest() { mode_flag = 0; }
