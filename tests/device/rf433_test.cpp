// The RF433 remote store: address and rolling codes under "/DeviceInfo/".
#include "Peripheral/RF433.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "PrivateMounts.h"
#include "TestRoot.h"

TEST(RF433, FirstStartDrawsAndKeepsAnAddressAndTwoRollingCodes) {
  TestRoot root;
  RF433_load_info();
  uint32_t address = RF433_GetAddress();
  EXPECT_GE(address, 1000u);
  EXPECT_LE(address, 16777215u);
  EXPECT_EQ(root.ReadFile("/DeviceInfo/rf433.txt"), std::to_string(address));
  for (int channel = 0; channel < 2; ++channel) {
    uint16_t rolling = RF433_GetRolling(channel);
    EXPECT_GE(rolling, 1000);
    std::string file = "/DeviceInfo/RF433/rolling_0" + std::to_string(channel) + ".txt";
    EXPECT_EQ(root.ReadFile(file), std::to_string(rolling));
  }
  // The next start reads the same values back.
  RF433_load_info();
  EXPECT_EQ(RF433_GetAddress(), address);
}

TEST(RF433, DamagedFilesAreDroppedUntilTheNextStart) {
  TestRoot root;
  struct Case {
    const char* text;
    bool kept;
    uint32_t address;
  };
  const Case cases[] = {{"12345678", true, 12345678}, {"7", true, 7}, {"123456789", false, 0}, {"", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    root.WriteFile("/DeviceInfo/rf433.txt", c.text);
    RF433_load_info();
    EXPECT_EQ(RF433_GetAddress(), c.address);
    EXPECT_EQ(root.Exists("/DeviceInfo/rf433.txt"), c.kept);
  }
  RF433_load_info();  // the file was removed: a new address is drawn
  EXPECT_GE(RF433_GetAddress(), 1000u);

  root.WriteFile("/DeviceInfo/RF433/rolling_00.txt", "");
  root.WriteFile("/DeviceInfo/RF433/rolling_01.txt", "70000");
  RF433_load_info();
  EXPECT_EQ(RF433_GetRolling(0), 0);
  EXPECT_FALSE(root.Exists("/DeviceInfo/RF433/rolling_00.txt"));
  EXPECT_EQ(RF433_GetRolling(1), 70000 % 65536);
}

TEST(RF433, SaveAndReset) {
  TestRoot root;
  root.WriteFile("/DeviceInfo/RF433/rolling_01.txt", "4242");
  RF433_load_info();
  root.WriteFile("/DeviceInfo/RF433/rolling_01.txt", "1");
  EXPECT_EQ(RF433_SaveRolling(113), 0);
  EXPECT_EQ(root.ReadFile("/DeviceInfo/RF433/rolling_01.txt"), "4242");
  EXPECT_EQ(RF433_SaveRolling(114), -1);
  EXPECT_EQ(RF433_SaveRolling(111), -1);
  RF433_Reset();
  EXPECT_FALSE(root.Exists("/DeviceInfo/rf433.txt"));
  EXPECT_FALSE(root.Exists("/DeviceInfo/RF433"));
  EXPECT_TRUE(root.Exists("/DeviceInfo"));
}

// A first start on a full flash leaves no empty files behind (which the next
// start would take for a damaged store and drop), and a save the flash cannot
// take keeps the stored code.
TEST(RF433, WritesTheFlashCannotTakeLeaveTheStoreAsItWas) {
  if (!InPrivateMounts()) return;
  TestRoot root;
  SmallFileSystem flash(root.Host("/DeviceInfo"), 256);
  ASSERT_TRUE(flash.mounted());
  ASSERT_EQ(FillFileSystem(root.Host("/DeviceInfo"), false), 0);
  RF433_load_info();
  EXPECT_GE(RF433_GetAddress(), 1000u);  // drawn for this run all the same
  EXPECT_FALSE(root.Exists("/DeviceInfo/rf433.txt"));
  EXPECT_FALSE(root.Exists("/DeviceInfo/RF433/rolling_00.txt"));

  ASSERT_EQ(unlink((root.Host("/DeviceInfo") + "/filler").c_str()), 0);
  RF433_load_info();
  const uint32_t address = RF433_GetAddress();
  const uint16_t rolling = RF433_GetRolling(0);
  EXPECT_GE(address, 1000u);
  EXPECT_GE(rolling, 1000);
  EXPECT_EQ(root.ReadFile("/DeviceInfo/rf433.txt"), std::to_string(address));
  EXPECT_EQ(root.ReadFile("/DeviceInfo/RF433/rolling_00.txt"), std::to_string(rolling));

  ASSERT_EQ(FillFileSystem(root.Host("/DeviceInfo"), false), 0);
  EXPECT_EQ(RF433_SaveRolling(112), -1);
  EXPECT_EQ(root.ReadFile("/DeviceInfo/RF433/rolling_00.txt"), std::to_string(rolling));
  RF433_load_info();
  EXPECT_EQ(RF433_GetAddress(), address);
  EXPECT_EQ(RF433_GetRolling(0), rolling);
}
