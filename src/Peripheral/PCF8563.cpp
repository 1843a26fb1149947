// PCF8563 real-time clock driver.
#include "PCF8563.h"

#include "Common/DebugLog.h"
#include "Common/SystemInit.h"
#include "Peripheral.h"

namespace {
constexpr int kBus = 0;
constexpr uint8_t kAddress = 0x51;
}  // namespace

// The low nibble holds the units and the high nibble the tens: 0x59 gives 9 + 5*10 = 59.
uint8_t BcdToBin(uint8_t value) { return static_cast<uint8_t>((value & 15) + (value >> 4) * 10); }
// Meant for 0 to 99: 47 gives (4 << 4) | 7 = 0x47.
uint8_t BinToBcd(uint8_t value) { return static_cast<uint8_t>(((value / 10) << 4) | (value % 10)); }

void PCF8563_SetPresent(int present) { GetUserSetting()->RtcPresent = present ? 1 : 0; }

// Sends the register number and reads one byte back as a single combined transfer; it returns what
// I2C_WriteRead returns, 0 on success.
int PCF8563_ReadRegister(uint8_t reg, uint8_t* out) { return I2C_WriteRead(kBus, kAddress, &reg, 1, out, 1); }

int PCF8563_WriteRegister(uint8_t reg, uint8_t value) {
  uint8_t frame[2] = {reg, value};
  return I2C_Write(kBus, kAddress, frame, sizeof(frame));
}

// Reads registers 2 to 8 one at a time. If a read fails, the fields filled before it keep their
// new values. The masks drop bits that are not part of each BCD value.
int PCF8563_GetTime(RtcTime* time) {
  uint8_t value = 0;
  if (PCF8563_ReadRegister(2, &value) != 0) return -1;
  time->second = BcdToBin(value & 0x7F);
  if (PCF8563_ReadRegister(3, &value) != 0) return -1;
  time->minute = BcdToBin(value & 0x7F);
  if (PCF8563_ReadRegister(4, &value) != 0) return -1;
  time->hour = BcdToBin(value & 0x3F);
  if (PCF8563_ReadRegister(5, &value) != 0) return -1;
  time->day = BcdToBin(value & 0x3F);
  if (PCF8563_ReadRegister(6, &value) != 0) return -1;
  time->weekday = value & 0x3F;
  if (PCF8563_ReadRegister(7, &value) != 0) return -1;
  time->month = BcdToBin(value & 0x1F);
  // Bit 7 of the month register picks the century: set gives base 1900, clear gives 2000. A year
  // byte of 0x25 with the bit clear reads as 2000 + 25.
  int base = (value & 0x80) ? 1900 : 2000;
  if (PCF8563_ReadRegister(8, &value) != 0) return -1;
  time->year = base + BcdToBin(value);
  LOG_DEBUG("%04d-%02d-%02d  %02d:%02d:%02d", time->year, time->month, time->day, time->hour, time->minute,
            time->second);
  return 0;
}

void PCF8563_SetTime(const RtcTime* time) {
  if (!GetUserSetting()->RtcPresent) return;
  // Register 0 holds 0x20 while the fields are written and gets 0 at the end, so the clock cannot
  // tick between two writes.
  PCF8563_WriteRegister(0, 0x20);
  PCF8563_WriteRegister(2, BinToBcd(static_cast<uint8_t>(time->second)));
  PCF8563_WriteRegister(3, BinToBcd(static_cast<uint8_t>(time->minute)));
  PCF8563_WriteRegister(4, BinToBcd(static_cast<uint8_t>(time->hour)));
  PCF8563_WriteRegister(5, BinToBcd(static_cast<uint8_t>(time->day)));
  PCF8563_WriteRegister(6, static_cast<uint8_t>(time->weekday));
  uint8_t month = BinToBcd(static_cast<uint8_t>(time->month));
  // Years before 2000 set the century bit that PCF8563_GetTime reads back as base 1900; only year
  // % 100 is stored.
  if (time->year < 2000) month |= 0x80;
  PCF8563_WriteRegister(7, month);
  PCF8563_WriteRegister(8, BinToBcd(static_cast<uint8_t>(time->year % 100)));
  PCF8563_WriteRegister(0, 0);
}
