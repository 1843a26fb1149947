// On-screen display: the time-stamp and status-image regions on the three
// scaler outputs and the thread that redraws the time stamp every second.
// SysInit brings the region system up (OSDRegionSystemInit) and then calls
// OSDInit; the shutdown calls OSDDeInit.
#pragma once

#include <stdint.h>

// Time-stamp regions: 600 x 40 on the 1080p and 720p outputs, 200 x 40 on the 360p output.
constexpr int kOsdStampRegionLarge = 12;
constexpr int kOsdStampRegionSmall = 13;

// Creates and attaches every region, sets the initialised flag and starts
// ST_UpdateRgnOsdProcExt (once per process). 0 or the first failing result.
int OSDInit();
// Clears the flag, detaches and destroys the regions, ends the region system.
// The time-stamp thread stays (it draws nothing while the regions are down).
void OSDDeInit();
// Ends the time-stamp thread and waits for it; the next OSDInit starts it again.
void OSDStopTimeStampThread();
// 1 while the regions are up.
int OSD_IsInit();

// One redraw of the time stamp (the thread's work each second): 0, or -1
// when the time cannot be broken down.
int OSDUpdateTimeStamp();
// The time-stamp thread's next wait after a redraw that took elapsed_us.
long OSDNextTimeStampWaitUs(long elapsed_us);
