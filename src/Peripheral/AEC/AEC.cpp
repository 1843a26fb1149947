// Echo-canceller driver table (no chip driver is active yet).
#include "AEC.h"

int AEC_Init() { return -1; }
int AEC_SetMode(int mode) { (void)mode; return -1; }
const char* AEC_GetName() { return ""; }
int AEC_GetVolumeOffset() { return 0; }
int AEC_GetToneAttenuation() { return 0; }
int AEC_ExtControl(int value) { (void)value; return -1; }
