// Day/night switching of the camera (IR-cut filter, IR LEDs, ISP profiles).
#pragma once

// Night-vision setting: 0 automatic, 1 forced day, 2 forced night.
void SetNightVisionMode(int mode);
int GetNightVisionMode();
// Day/night state: 0 day, 1 night (IR light on).
int GetIRMode();
