// Board tables, sysfs GPIO through the seam, the IR-cut filter, the shift
// register and the peripheral bring-up.
#include <gtest/gtest.h>

#include "BoardFixture.h"
#include "Common/SystemInit.h"
#include "Peripheral/AEC/AEC.h"
#include "Peripheral/LedControl.h"
#include "Peripheral/Peripheral.h"
#include "Peripheral/RF433.h"
#include "TestRoot.h"

// The key table has seven rows. The size check on KeyInfo pins that struct's layout at 16 bytes.
TEST(BoardTables, ShippedKeysOutputsAndLeds) {
  EXPECT_EQ(Per_GetKeyCount(), 7);
  EXPECT_EQ(Per_IsNetworkInitEnabled(), 1);
  struct Row {
    uint32_t type;
    uint8_t gpio;
  };
  // The four call keys sit on GPIOs 47 down to 44, in table order.
  const Row keys[] = {{kKeyCall, 47},  {kKeyCall, 46},   {kKeyCall, 45},      {kKeyCall, 44},
                      {kKeyReset, 66}, {kKeyTamper, 38}, {kKeyExitOrDoor, 54}};
  const KeyInfo* table = Per_GetKeyTable();
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(table[i].type, keys[i].type) << i;
    EXPECT_EQ(table[i].gpio, keys[i].gpio) << i;
  }
  EXPECT_EQ(sizeof(KeyInfo), 16u);

  EXPECT_EQ(LED_GetCount(), 12);
  int count = 0;
  // The count comes back through the pointer: four indicators, LEDs 8 to 11 out of the 12.
  const uint8_t* indicators = LED_GetIndicatorList(&count);
  ASSERT_EQ(count, 4);
  EXPECT_EQ(std::vector<int>(indicators, indicators + 4), (std::vector<int>{8, 9, 10, 11}));
  char layout[32];
  LED_GetLayoutText(layout, sizeof(layout));
  EXPECT_STREQ(layout, "2|0|1|2|3");

  // The defaults are applied first; the display window and the lock, bell and gate flags below are
  // read after it.
  Per_SetBoardDefaults();
  DisplayWindow window = Per_GetDisplayWindow();
  EXPECT_EQ(window.x, 80);
  EXPECT_EQ(window.width, 1760);
  EXPECT_EQ(window.height, 1080);
  EXPECT_EQ(Per_IsLockEnabled(), 1);
  EXPECT_EQ(Per_IsRingBellPresent(), 1);
  EXPECT_EQ(Per_IsGatePresent(), 0);
}

TEST(BoardTables, RoomCodes) {
  // BuildRoomCode keeps only the last four digits, so 51203 gives 1203. ComposeRoomCode computes a
  // × 1000000 + b × 10000 + those four digits; for example, 2, 3, 41203 gives 2031203.
  EXPECT_EQ(BuildRoomCode(1203), 1203u);  // single floor
  EXPECT_EQ(BuildRoomCode(51203), 1203u);
  EXPECT_EQ(ComposeRoomCode(1, 1, 1203), 1011203u);
  EXPECT_EQ(ComposeRoomCode(2, 3, 41203), 2031203u);
}

TEST(Gpio, ValuesGoThroughTheSysfsSeam) {
  TestRoot root;
  EXPECT_EQ(GPIO_GetValue(34), 255);  // not exported: "released", "on"
  GPIO_SetValue(34, 1);               // not exported: logged, nothing written
  EXPECT_TRUE(root.Journal("gpio.log").empty());

  GPIO_Export(34);
  GPIO_SetDirection(34, 1);
  // A direction other than 0 or 1 writes nothing, and no journal line appears for it.
  GPIO_SetDirection(34, 7);  // refused
  GPIO_SetValue(34, 1);
  // The value file holds three bytes: the digit followed by two NULs.
  EXPECT_EQ(root.ReadFile("/sys/class/gpio/gpio34/value"), std::string("1\0\0", 3));
  EXPECT_EQ(root.ReadFile("/sys/class/gpio/gpio34/direction"), "out\n");
  EXPECT_EQ(GPIO_GetValue(34), 1);
  GPIO_SetValue(34, 255);
  EXPECT_EQ(GPIO_GetValue(34), 255);
  EXPECT_EQ(root.Journal("gpio.log"),
            (std::vector<std::string>{"export 34", "gpio34 direction out", "gpio34 1", "gpio34 255"}));

  // A value file that already exists is read even though its GPIO was never exported through the
  // seam.
  root.WriteFile("/sys/class/gpio/gpio47/value", "0\n");
  EXPECT_EQ(GPIO_GetValue(47), 0);
}

TEST(Gpio, InitAppliesTheTableThenPutsTheIrCutFilterIn) {
  BoardFixture board;
  board.ClearJournal();
  Per_GpioInit();
  std::vector<std::string> lines = board.root.Journal("gpio.log");
  std::vector<std::string> expected;
  // The outputs come first, in table order, each with its starting level; 78 and 79, the IR-cut
  // coils, start high.
  const int outputs[][2] = {{31, 0}, {34, 0}, {17, 0}, {36, 0}, {37, 0}, {78, 1}, {79, 1}};
  for (const auto& row : outputs) {
    expected.push_back("export " + std::to_string(row[0]));
    expected.push_back("gpio" + std::to_string(row[0]) + " direction out");
    expected.push_back("gpio" + std::to_string(row[0]) + " " + std::to_string(row[1]));
  }
  // The inputs are the seven key GPIOs, but the call keys appear as 44..47, the reverse of the key
  // table's order.
  for (int gpio : {44, 45, 46, 47, 66, 38, 54}) {
    expected.push_back("export " + std::to_string(gpio));
    expected.push_back("gpio" + std::to_string(gpio) + " direction in");
  }
  expected.insert(expected.end(), {"export 81", "gpio81 direction out", "gpio81 1"});
  // The latching filter: one coil pulse, then both coils idle high.
  expected.insert(expected.end(), {"gpio79 0", "gpio78 1", "gpio78 1", "gpio79 1"});
  // The whole sequence is compared, so any reordering between outputs, inputs, GPIO 81 and the
  // filter pulse fails the test.
  EXPECT_EQ(lines, expected);
}

TEST(Gpio, IrCutOffPulsesTheOtherCoil) {
  BoardFixture board;
  board.ClearJournal();
  Per_CtrIRCut(0);
  // This mirrors the init pulse: 79 is held high while 78 goes low, and then both coils idle high.
  EXPECT_EQ(board.root.Journal("gpio.log"), (std::vector<std::string>{"gpio79 1", "gpio78 0", "gpio79 1", "gpio78 1"}));
}

TEST(ShiftRegister, SetUpThenAllOutputsLow) {
  TestRoot root;
  // Creating the device node is what lets HC595_Init find the register.
  root.WriteFile("/dev/74HC595", "");
  HC595_Init();
  EXPECT_EQ(HC595_IsReady(), 1);
  HC595_Write(0x0A05);
  std::vector<std::string> record = root.Record("/dev/74HC595");
  // Each operation opens the device, makes one ioctl and closes it. After the set-up an all-zero
  // word is written, and 0x0A05 goes out low byte first as 05 0a.
  EXPECT_EQ(record,
            (std::vector<std::string>{"open", "ioctl 0xc0034801 0f 0e 10", "close", "open", "ioctl 0xc0014802 00 00",
                                      "close", "open", "ioctl 0xc0014802 05 0a", "close"}));
}

TEST(ShiftRegister, MissingDeviceDisablesEveryWrite) {
  TestRoot root;
  HC595_Init();
  EXPECT_EQ(HC595_IsReady(), 0);
  HC595_Write(1);
  LED_Control(0, 1);
  EXPECT_FALSE(root.Exists("/dev/74HC595"));
  // No device write happens, but LED_Control still updates the shadow word that LED_GetState
  // reads.
  EXPECT_EQ(LED_GetState(0), 1);  // the shadow word still holds it
}

TEST(PeripheralInit, BringsTheBoardUpInOrder) {
  TestRoot root;
  root.WriteFile("/dev/74HC595", "");
  // The simulated I2C bus answers at the two listed addresses; the AEC detection below expects
  // qz3107 in mode 1.
  root.WriteFile("/sim/board.ini", "[i2c]\nbus0=0x51,0x20\n");
  ASSERT_EQ(Per_Init(), 0);
  uint16_t count = 0;
  ASSERT_NE(Per_GetOutputTable(&count), nullptr);
  EXPECT_EQ(count, 3);
  std::vector<std::string> gpio = root.Journal("gpio.log");
  ASSERT_FALSE(gpio.empty());
  EXPECT_EQ(gpio.front(), "export 31");
  EXPECT_EQ(gpio.back(), "gpio79 1");  // the IR-cut filter ends the GPIO set-up
  EXPECT_STREQ(AEC_GetName(), "qz3107");
  EXPECT_EQ(Per_GetAECMode(), 1);
  EXPECT_EQ(HC595_IsReady(), 1);
  EXPECT_EQ(GetUserSetting()->RtcPresent, 1);
  // The RF433 files under /DeviceInfo are created during bring-up.
  EXPECT_TRUE(root.Exists("/DeviceInfo/rf433.txt"));
  EXPECT_TRUE(root.Exists("/DeviceInfo/RF433/rolling_00.txt"));
}
