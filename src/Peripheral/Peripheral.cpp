// Board layer: the board tables, presence flags and the peripheral bring-up.
#include "Peripheral.h"

#include <atomic>

#include "AEC/AEC.h"
#include "Common/CustomerConfig.h"
#include "Common/DebugLog.h"
#include "Common/DeviceConfig.h"
#include "Common/TimeTask.h"
#include "Floor/FloorConfig.h"
#include "OutputControl.h"
#include "RF433.h"

namespace {
enum { kLock, kGate, kRingBell, kExitButton, kDoorSensor, kRF433 };

struct GpioSetup {
  uint32_t gpio;
  uint32_t output;  // 1 output, 0 input
  uint32_t value;   // initial level of an output
};

// Applied in this order: relays and amplifier low, IR-cut coils idle high,
// the key inputs, the audio channel selector high.
const GpioSetup kGpioTable[] = {
    {31, 1, 0}, {34, 1, 0}, {17, 1, 0}, {36, 1, 0}, {37, 1, 0}, {78, 1, 1}, {79, 1, 1}, {44, 0, 0},
    {45, 0, 0}, {46, 0, 0}, {47, 0, 0}, {66, 0, 0}, {38, 0, 0}, {54, 0, 0}, {81, 1, 1},
};

// One physical second relay (GPIO 31) serves as gate or ring bell by relay type.
const OutputDevice kOutputTable[] = {{kOutputLock, 34}, {kOutputGate, 31}, {kOutputRingBell, 31}};

// Levels start at 255, the released level of a line never read.
KeyInfo key_table[] = {
    {0, kKeyCall, 47, 255, 0, 0},       {0, kKeyCall, 46, 255, 0, 0},  {0, kKeyCall, 45, 255, 0, 0},
    {0, kKeyCall, 44, 255, 0, 0},       {0, kKeyReset, 66, 255, 0, 0}, {0, kKeyTamper, 38, 255, 0, 0},
    {0, kKeyExitOrDoor, 54, 255, 0, 0},
};
constexpr int kKeyCount = sizeof(key_table) / sizeof(key_table[0]);
// Rows whose line failed at the last poll (only the keyboard thread reads keys).
bool key_unreadable[kKeyCount];

// Room-code bytes of the board description.
constexpr uint32_t kRoomArea = 1;
constexpr uint32_t kRoomUnit = 1;

std::atomic<uint8_t> board_flags[6];
DisplayWindow display_window = {80, 0, 1760, 1080};

const OutputDevice* output_table = nullptr;
uint16_t output_count = 0;

void HardwareVersionHook() {}
void BoardHook() {}
}  // namespace

int Per_GetKeyCount() { return kKeyCount; }
int Per_IsNetworkInitEnabled() { return 1; }

void HWVersionInit(const OutputDevice* table, uint16_t count) {
  output_table = table;
  output_count = table ? count : 0;
  if (table == nullptr) LOG_ERROR("Output device info not initilized!!");
  HardwareVersionHook();
}

const OutputDevice* Per_GetOutputTable(uint16_t* count) {
  if (count) *count = output_count;
  return output_table;
}

void Per_GpioInit() {
  for (const GpioSetup& row : kGpioTable) {
    int gpio = static_cast<int>(row.gpio);
    GPIO_Export(gpio);
    GPIO_SetDirection(gpio, static_cast<int>(row.output));
    if (row.output) GPIO_SetValue(gpio, static_cast<int>(row.value));
  }
  Per_IRCutOn();
}

KeyInfo* Per_GetKeyTable() { return key_table; }

void Per_ReadKeys() {
  for (int i = 0; i < kKeyCount; ++i) {
    KeyInfo& key = key_table[i];
    int value = 0;
    if (GPIO_ReadValue(key.gpio, &value) != 0) {
      if (!key_unreadable[i]) LOG_WARN("gpio%d cannot be read: key %d keeps level %d", key.gpio, i, key.value);
      key_unreadable[i] = true;
      continue;
    }
    if (key_unreadable[i]) LOG_INFO("gpio%d reads again", key.gpio);
    key_unreadable[i] = false;
    key.value = static_cast<uint8_t>(value);
  }
}

void Per_ResetForTest() {
  for (KeyInfo& key : key_table) {
    key.value = 0;
    key.counter = 0;
    key.state = 0;
  }
  for (auto& flag : board_flags) flag = 0;
  display_window = DisplayWindow{80, 0, 1760, 1080};
  output_table = nullptr;
  output_count = 0;
  // A pulse that a test's timer reset cut short leaves its pins marked as on:
  // the next switch-off would reach them.
  OutputControlResetForTest();
  PerBusResetForTest();
  PerAudioPathResetForTest();
}

int Per_Init() {
  HWVersionInit(kOutputTable, sizeof(kOutputTable) / sizeof(kOutputTable[0]));
  Per_GpioInit();
  I2C_Init();
  AEC_Init();
  Per_CtrAECMode(1);
  HC595_Init();
  RF433_HardwareInit();
  BoardHook();
  SetSystemTimeFromRtc();
  RF433_load_info();
  return 0;
}

void Per_SetBoardDefaults() {
  board_flags[kLock] = 1;
  board_flags[kGate] = 0;
  board_flags[kRingBell] = 1;
  board_flags[kExitButton] = 0;
  board_flags[kDoorSensor] = 0;
  display_window = DisplayWindow{80, 0, 1760, 1080};
}

DisplayWindow Per_GetDisplayWindow() { return display_window; }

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

namespace {
// With both second-relay roles present or neither, the relay type follows the
// board; with exactly one, the stored relay type picks the role.
int SecondRelayRole(uint32_t wanted_type) {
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
  return config->relay_type == wanted_type ? 1 : 0;
}
}  // namespace

int Per_IsGateEnabled() { return SecondRelayRole(0); }
int Per_IsRingBellEnabled() { return SecondRelayRole(1); }

int Per_GetDefaultRelayType() {
  bool gate = board_flags[kGate] != 0, ring_bell = board_flags[kRingBell] != 0;
  if (gate && ring_bell) return 3;
  if (gate) return 0;
  if (ring_bell) return 1;
  return 2;
}

// This board adds no suffix.
const char* Per_GetVersionSuffix() { return ""; }

uint32_t BuildRoomCode(uint32_t room) {
  if (!IsMultiFloorMode()) return room % 10000;
  return ComposeRoomCode(kRoomArea, kRoomUnit, room);
}

uint32_t ComposeRoomCode(uint32_t area, uint32_t unit, uint32_t room) {
  return area * 1000000 + unit * 10000 + room % 10000;
}
