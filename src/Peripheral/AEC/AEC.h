// Echo-canceller driver table: the QZ3107 audio module and the FM1288 voice
// processor on i2c bus 0. At start-up the first chip that answers becomes the
// active driver (FM1288 is the fallback: its set-up always reports success);
// mode changes, the health check, the tone attenuation and the volume offset
// then go through it.
#pragma once

#include <stddef.h>

struct AecDriver {
  char name[32];
  int (*init)();
  int (*set_mode)(int mode);
  int (*monitor)();
  int (*set_extra)(int value);
  int (*ext_control)(int value);  // may be null
  int volume_offset_db;
  int tone_attenuation_db;
};

int AEC_Init();
int AEC_SetMode(int mode);  // the driver's result; -1 without a driver
int AEC_Monitor();          // periodic health check; -1 without a driver
int AEC_SetExtra(int value);
const char* AEC_GetName();      // "" without an active driver
// Tests: no active driver, as at process start.
void AEC_ResetForTest();
int AEC_GetVolumeOffset();      // dB, 0 without a driver
int AEC_GetToneAttenuation();   // dB, 0 without a driver
int AEC_ExtControl(int value);  // -1 when the driver has none or there is no driver
// At most 4 characters of "/tmp/AEC_VER.conf" (".7" for version 7); "" without it.
void AEC_GetVersion(char* output, size_t size);
