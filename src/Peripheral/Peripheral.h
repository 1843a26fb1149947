// Board layer: the per-board tables (GPIO set-up, outputs, keys), presence
// flags, peripheral bring-up, sysfs GPIO access, the IR-cut filter, the i2c
// buses, the 74HC595 shift register and the audio-path switches. The relay
// outputs and door openers are in OutputControl.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Peripheral bring-up at start-up, in order: hardware version and output
// table, GPIO table, i2c, echo canceller and its mode 1, shift register,
// board hooks, system time from the clock chip, RF433 store.
int Per_Init();

// Board constants.
int Per_GetKeyCount();           // 7
int Per_IsNetworkInitEnabled();  // 1: the network is brought up

// Output table rows: type 0 lock, 1 gate, 2 ring bell.
enum OutputType : uint32_t { kOutputLock = 0, kOutputGate = 1, kOutputRingBell = 2 };
struct OutputDevice {
  uint32_t type;
  uint8_t gpio;
};
// Stores the output table (null: logs "Output device info not initilized!!").
void HWVersionInit(const OutputDevice* table, uint16_t count);
const OutputDevice* Per_GetOutputTable(uint16_t* count);
// Exports every GPIO of the board table, sets its direction and the initial
// level of outputs, then puts the IR-cut filter in.
void Per_GpioInit();

// Key table (updated in place by the keyboard thread). Key types: 0 call
// button, 1 reset button, 2 none, 3 tamper switch, 4 exit button or door
// sensor, 5 exit button, 6 door sensor.
enum KeyType : uint32_t {
  kKeyCall = 0,
  kKeyReset = 1,
  kKeyNone = 2,
  kKeyTamper = 3,
  kKeyExitOrDoor = 4,
  kKeyExit = 5,
  kKeyDoorSensor = 6,
};
struct KeyInfo {
  uint32_t index;
  uint32_t type;
  uint8_t gpio;
  uint8_t value;     // last raw level: 0 pressed / contact closed
  uint16_t counter;  // consecutive polls
  uint8_t state;
};
KeyInfo* Per_GetKeyTable();
// Reads every key's level into its row. A key whose line cannot be read keeps
// its last level (released before its first reading), so only a real reading
// can press a key or raise an alarm; one log line when a line turns
// unreadable, one when it reads again.
void Per_ReadKeys();

// Presence flags (Lock, Gate, RingBell, ExitButton, DoorSensor, RF433).
// Copies the static description's six presence flags into the board flags.
int Per_LoadBoardFlags();
// Defaults written before the static description is parsed.
void Per_SetBoardDefaults();
// Tests: presence flags, output table, shift register and audio-path modes
// as at process start.
void Per_ResetForTest();
void PerBusResetForTest();
void PerAudioPathResetForTest();
void Per_SetBoardFlags(const uint8_t flags[6]);
int Per_IsLockEnabled();
int Per_IsGatePresent();
int Per_IsRingBellPresent();
int Per_IsExitButtonEnabled();
int Per_IsDoorSensorEnabled();
int Per_IsRF433Enabled();
// Relay type from the Gate and RingBell flags: gate only 0, ring bell only 1, neither 2, both 3.
int Per_GetDefaultRelayType();
// Whether the second relay serves as the gate relay (from the presence flags and RelayType).
int Per_IsGateEnabled();
// Whether the second relay serves as the ring-bell relay.
int Per_IsRingBellEnabled();
// Board part of the firmware version text.
const char* Per_GetVersionSuffix();

// Display window of the board description (X 80, Y 0, 1760 x 1080 by default).
struct DisplayWindow {
  int32_t x, y, width, height;
};
DisplayWindow Per_GetDisplayWindow();

// Room code of operation-log records: room % 10000, with the board's area and
// unit in front in multi-floor mode.
uint32_t BuildRoomCode(uint32_t room);
uint32_t ComposeRoomCode(uint32_t area, uint32_t unit, uint32_t room);

// Sysfs GPIO; every call opens and closes the file.
void GPIO_Export(int gpio);
void GPIO_SetDirection(int gpio, int dir);  // 1 out, 0 in
void GPIO_SetValue(int gpio, int value);
int GPIO_GetValue(int gpio);  // 0..255; 255 when the line cannot be read
// The line's level into value: 0, or -1 (nothing printed) when it cannot be read.
int GPIO_ReadValue(int gpio, int* value);

// IR-cut filter (latching, coils on GPIO 78 and 79) and IR illuminator (LED 4).
void Per_IRCutOn();
void Per_CtrIRCut(int on);
void Per_CtrIRLed(int on);

// IR-cut filter (non-zero: in, for day) and IR illuminator.
void Per_CtrIRCut(int on);
void Per_CtrIRLed(int on);

// i2c buses 0 and 1 ("/dev/i2c-0", "/dev/i2c-1").
void I2C_Init();
int I2C_Write(int bus, uint8_t addr, const uint8_t* data, size_t len);
int I2C_WriteRead(int bus, uint8_t addr, const uint8_t* wdata, size_t wlen, uint8_t* rdata, size_t rlen);

// 74HC595 shift register "/dev/74HC595": a missing device disables all writes.
void HC595_Init();
void HC595_Write(uint16_t bits);
int HC595_IsReady();

// Audio-path switches: speaker amplifier (GPIO 36), audio channel selector
// (GPIO 81), audio in/out mode (0-5) and echo-canceller mode.
int Per_CtrSpeakerAmp(int on);
// strict 0 reports the amplifier off while its switch-off timer runs.
int Per_GetSpeakerAmp(int strict);
int Per_GetAudioChannel();
void Per_CtrAudioChannel(int channel);
int Per_CtrAudioIOMode(int mode);
int Per_GetAudioIOMode();
// Requests 0 "Monitor Talk" and 1 "Mobile Talk"; 5 is taken as 1; others are ignored.
int Per_CtrAECMode(int mode);
int Per_GetAECMode();
