// Echo-canceller driver table: the first chip that answers becomes active.
#pragma once

int AEC_Init();
int AEC_SetMode(int mode);
const char* AEC_GetName();   // "" without an active driver
int AEC_GetVolumeOffset();
int AEC_GetToneAttenuation();
int AEC_ExtControl(int value);
