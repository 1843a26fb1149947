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
void Per_SetBoardFlags(const uint8_t flags[6]);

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
