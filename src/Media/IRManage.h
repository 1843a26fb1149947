// Day/night switching: the IRCheckThread and the day/night state.
#pragma once

// Starts IRCheckThread; 0 or -1.
int IRCheckThreadStart();
// Clears the thread's run flag and joins it.
void IRCheckThreadStop();
int GetIRMode();  // 0 day, 1 night
void SetIRMode(int mode);

// Night-vision setting: 0 automatic, 1 forced day, 2 forced night.
void SetNightVisionMode(int mode);
int GetNightVisionMode();
