// Video pipeline: SoC media system, sensor, VIF, VPE scaler, encoders and the
// auxiliary down-scaler; the codec setting, IDR requests and encoder reset
// that other modules call. Start-up calls SysInit early and VideoInit once
// the network and settings are up; VideoUnInit runs only from the shutdown.
#pragma once

// SoC media system, shutdown signal handler, OSD regions and the MP4 writer.
int SysInit();
// Builds the whole chain and starts the day/night thread and the stream pump;
// 0, -1 when the sensor cannot be enabled, else the first failing MI result.
int VideoInit();
void VideoUnInit();
// Takes the chain down when VideoInit built it, ends the day/night thread and
// the stream pump and waits for them; the next VideoInit starts as the first.
void VideoStopServices();

// The codec setting: 0 H.264, 1 H.265 (default). Other values are kept but
// change no stream.
int GetVideoEncodeType();
void SetVideoEncodeType(int type);
// Rebuilds the stream encoders with the current codec (pipeline ready only).
void ResetVideoEncoder();
// Asks encoder channels 0, 1 and 2 for an IDR picture (pipeline ready only).
void RequestVideoIDR();
// Asks one encoder channel (0 to 2) for an IDR picture (pipeline ready only).
void RequestVideoChannelIDR(int channel);

// Added to the user's saturation (-10 for the second sensor type).
int GetSensorSaturationOffset();
// Whether the stream pump has been started.
int GetVideoInitState();
// Tests: count the stream pump as started without a camera.
void SetVideoInitStateForTest(int started);
// The pipeline-ready flag: set when the process starts and again at the end
// of VideoInit, cleared by VideoUnInit.
int IsVideoPipelineReady();
// Tests, after VideoUnInit: the flag as at process start.
void VideoPipelineResetForTest();
// The pipeline lock, held by VideoInit, VideoUnInit and snapshots.
void LockVideoPipeline();
void UnlockVideoPipeline();

// Takes one JPEG picture (640 x 360) into the device file at path, and
// saves it on the SD card as well when save_to_card is non-zero. Waits for
// the pipeline first and holds the pipeline lock. 0, the failing SoC result,
// or -1 when no picture came.
int VideoSnapshot(const char* path, int save_to_card);
// 1 while a snapshot holds the JPEG encoder (it counts as a video user).
int IsSnapshotRunning();

// The down-scaled picture (DIVP channel chn, 480 x 288 from VPE port `port`)
// read by the QR reader and motion detection. Failures are logged and the
// steps go on.
void DIVPChnCreate(int chn, int port);
void DIVPChnDestroy(int chn, int port);
