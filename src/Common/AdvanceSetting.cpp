// Night-vision mode file (not built yet: only its removal).
#include "AdvanceSetting.h"

#include <unistd.h>

#include "platform/Paths.h"

void ClearNightModeConfig() { unlink(Plat_Path("/DeviceInfo/orvi.cfgs/orvi_night_mode").c_str()); }
