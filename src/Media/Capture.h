// JPEG snapshots and the video-status manager.
#pragma once

int IsVideoOnDemandEnabled();
int StartVideoStatusThread();
int StartCaptureThread();
// Tells the video-status manager that a consumer needs video (sends nothing
// while the manager's build switch is off).
void VideoStatusNotifyUsed();
