// The PCF8563 clock chip against the simulated chip's BCD registers.
#include "Peripheral/PCF8563.h"

#include <gtest/gtest.h>

#include "Common/SystemInit.h"
#include "Peripheral/Peripheral.h"
#include "TestRoot.h"
#include "platform/HostControl.h"

// Each decimal digit takes one nibble, tens above units: 59 becomes 0x59 and back, up to 99 as
// 0x99.
TEST(Pcf8563, BcdConversions) {
  const int values[][2] = {{0, 0x00}, {9, 0x09}, {10, 0x10}, {59, 0x59}, {99, 0x99}};
  for (const auto& v : values) {
    EXPECT_EQ(BinToBcd(static_cast<uint8_t>(v[0])), v[1]);
    EXPECT_EQ(BcdToBin(static_cast<uint8_t>(v[1])), v[0]);
  }
}

TEST(Pcf8563, CenturyBitCarriesTheYear) {
  TestRoot root;
  I2C_Init();
  PCF8563_SetPresent(1);
  struct Case {
    RtcTime time;
    uint8_t month_register;
  };
  // Register 7 holds the month in BCD plus a top bit that tells the century apart: December 1999
  // reads 0x80 | 0x12 = 0x92, February 2024 just 0x02.
  const Case cases[] = {{{1999, 12, 31, 23, 59, 30, 5}, 0x92}, {{2024, 2, 29, 8, 5, 0, 4}, 0x02}};
  for (const Case& c : cases) {
    PCF8563_SetTime(&c.time);
    uint8_t month = 0;
    ASSERT_EQ(PCF8563_ReadRegister(7, &month), 0);
    EXPECT_EQ(month, c.month_register);
    RtcTime read;
    ASSERT_EQ(PCF8563_GetTime(&read), 0);
    EXPECT_EQ(read.year, c.time.year);
    EXPECT_EQ(read.month, c.time.month);
    EXPECT_EQ(read.day, c.time.day);
    EXPECT_EQ(read.hour, c.time.hour);
    EXPECT_EQ(read.minute, c.time.minute);
    // The simulated chip keeps counting between setting and reading, so the seconds may have moved
    // on a little.
    EXPECT_NEAR(read.second, c.time.second, 2);
  }
}

TEST(Pcf8563, WithoutTheChipFlagNothingIsWritten) {
  TestRoot root;
  I2C_Init();
  PCF8563_SetPresent(1);
  RtcTime first = {2030, 6, 15, 12, 0, 0, 6};
  PCF8563_SetTime(&first);
  // With the flag cleared, the next set writes nothing, so the read still returns the 2030 time.
  PCF8563_SetPresent(0);
  RtcTime second = {2001, 1, 1, 0, 0, 0, 1};
  PCF8563_SetTime(&second);
  RtcTime read;
  ASSERT_EQ(PCF8563_GetTime(&read), 0);
  EXPECT_EQ(read.year, 2030);
  EXPECT_EQ(read.month, 6);
}

TEST(Pcf8563, ReadStopsAtTheFirstFailedRegister) {
  TestRoot root;
  I2C_Init();
  Plat_I2cSetFault(0, 0x51, 5, true);
  RtcTime read = {0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(PCF8563_GetTime(&read), -1);
  EXPECT_EQ(read.day, 0);  // registers 2-4 were read, 5 failed
  Plat_I2cSetFault(0, 0x51, 5, false);
  // With the board's bus 0 listing only address 0x60, nothing answers at 0x51 and the read fails
  // again.
  root.WriteFile("/sim/board.ini", "[i2c]\nbus0=0x60\n");
  EXPECT_EQ(PCF8563_GetTime(&read), -1);
}

TEST(Pcf8563, SettingsReloadKeepsTheChipFlag) {
  TestRoot root;
  PCF8563_SetPresent(1);
  // Reloading the settings takes the chip flag as last set instead of resetting it.
  LoadUserSetting();
  EXPECT_EQ(GetUserSetting()->RtcPresent, 1);
  PCF8563_SetPresent(0);
  LoadUserSetting();
  EXPECT_EQ(GetUserSetting()->RtcPresent, 0);
}
