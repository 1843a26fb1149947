// Night-vision mode set by monitors, kept in the file shared with the cloud
// integration (not built yet: only the removal of the stored mode).
#pragma once

// Removes "/DeviceInfo/orvi.cfgs/orvi_night_mode".
void ClearNightModeConfig();
