// Stopping the device's long-lived services (the listeners, the RTSP server,
// the video pipeline, the MP4 writer, the OSD and LED threads, the watchdog)
// through their own stop functions, as the reset before every test does. A
// fixture that starts them calls this before its root goes, so that nothing
// of its case reads or writes the next case's root.
#pragma once

void StopDeviceServices();
