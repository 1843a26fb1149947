// JPEG snapshots and the video-status manager.
#pragma once

int IsVideoOnDemandEnabled();
int StartVideoStatusThread();
int StartCaptureThread();
