// Video pipeline: SoC media system, sensor, ISP, encoders and the stream pump.
#pragma once

// SoC media system, shutdown signal handler, OSD regions and the MP4 writer.
int SysInit();
int VideoInit();
void VideoUnInit();
int GetVideoEncodeType();          // 0 H.264, 1 H.265
void SetVideoEncodeType(int type);
int GetSensorSaturationOffset();
int GetVideoInitState();           // whether the stream pump has been started
// Asks encoder channels 0, 1 and 2 for a key frame (nothing before the pipeline is ready).
void RequestVideoIDR();
// Tests: count the stream pump as started without a camera.
void SetVideoInitStateForTest(int started);
