// Night-vision mode file (not built yet: the start-up read and the removal).
#include "AdvanceSetting.h"

#include <unistd.h>

#include "platform/Paths.h"

// (not built yet)
int LoadNightModeConfig() { return 0; }

void ClearNightModeConfig() { unlink(Plat_Path("/DeviceInfo/orvi.cfgs/orvi_night_mode").c_str()); }
