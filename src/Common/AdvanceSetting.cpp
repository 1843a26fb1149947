// Night-vision mode set by monitors (not built yet).
#include "AdvanceSetting.h"

// (not built yet)
int LoadNightModeConfig() { return 0; }
