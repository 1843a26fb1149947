// PCF8563 real-time clock on i2c bus 0, address 0x51: keeps the local time
// over power loss.
#pragma once

#include <stdint.h>

struct RtcTime {
  int32_t year;  // full year
  int32_t month;
  int32_t day;
  int32_t hour;
  int32_t minute;
  int32_t second;
  int32_t weekday;
};

uint8_t BcdToBin(uint8_t value);
uint8_t BinToBcd(uint8_t value);
int PCF8563_ReadRegister(uint8_t reg, uint8_t* out);
int PCF8563_WriteRegister(uint8_t reg, uint8_t value);
int PCF8563_GetTime(RtcTime* time);  // 0, or -1 as soon as a register read fails
void PCF8563_SetTime(const RtcTime* time);
// The RTC-present flag (a byte of the user settings, set at start-up when the
// chip answers); with it clear PCF8563_SetTime touches no register.
void PCF8563_SetPresent(int present);
