// Board layer: per-board constants, presence flags, peripheral bring-up, the
// i2c buses, relay outputs and the audio-path switches.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Peripheral bring-up at start-up (hardware version, GPIO, i2c, echo canceller,
// shift register, clock, RF433 store).
int Per_Init();

// Copies the static description's six presence flags into the board flags.
int Per_LoadBoardFlags();
void Per_SetBoardDefaults();
int Per_IsLockEnabled();
int Per_IsGatePresent();
int Per_IsRingBellPresent();
int Per_IsExitButtonEnabled();
int Per_IsDoorSensorEnabled();
int Per_IsRF433Enabled();
// Relay type from the Gate and RingBell flags: gate only 0, ring bell only 1, neither 2, both 3.
int Per_GetDefaultRelayType();
// Board part of the firmware version text.
const char* Per_GetVersionSuffix();
void Per_SetBoardFlags(const uint8_t flags[6]);
// Whether the second relay serves as the gate relay (from the presence flags and RelayType).
int Per_IsGateEnabled();

// Room code of operation-log records: room % 10000, with the board's area and
// unit in front in multi-floor mode.
uint32_t BuildRoomCode(uint32_t room);

// Relay outputs.
void Per_SetLockOutput(int value);
void Per_SetGateOutput(int value);
void Per_SetRingBellOutput(int value);

// Audio-path switches.
int Per_CtrAudioIOMode(int mode);
int Per_CtrAECMode(int mode);
int Per_CtrSpeakerAmp(int on);

// IR-cut filter (non-zero: in, for day) and IR illuminator.
void Per_CtrIRCut(int on);
void Per_CtrIRLed(int on);

// i2c buses 0 and 1 ("/dev/i2c-0", "/dev/i2c-1").
void I2C_Init();
int I2C_Write(int bus, uint8_t addr, const uint8_t* data, size_t len);
int I2C_WriteRead(int bus, uint8_t addr, const uint8_t* wdata, size_t wlen, uint8_t* rdata, size_t rlen);
