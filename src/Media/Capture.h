// Snapshot entry points, saving pictures on the SD card, and the video status
// manager: with its build switch on (off in this build) it stops the camera
// pipeline 5 s after the last video user and starts it again when a user
// asks through "/tmp/Process/app.sock".
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr uint8_t kVideoStatusIdle = 0;
constexpr uint8_t kVideoStatusUsed = 1;  // a user needs video
constexpr size_t kVideoStatusMaxPayload = 16382;
constexpr uint16_t kVideoStatusNotCounting = 65535;

// Start-up's names for the build switch and for VideoStatusManagerStart.
int IsVideoOnDemandEnabled();
int StartVideoStatusThread();

// Timer 23 "Capture": a detached thread takes "/tmp/Snapshot-tmp.jpg" and,
// when it was written, moves it to "/tmp/Snapshot.jpg". 0 or -1.
int StartCaptureThread();
// Waits until every capture thread started has finished with its files; 0, or
// -1 (logged) when one still runs after timeout_ms. For a caller that must
// not let one outlive it, such as a test that removes the root.
int WaitCaptureThreads(int timeout_ms);
// The picture of the cloud's snapshot hook: "/dev/demo_snapshot.jpg", saved
// on the card too.
int CloudSnapshot();

// Writes one JPEG picture into the card's picture folder when it has at least
// 1024 bytes and the card is mounted with room; 0, or -1 when not saved.
int SaveImageToSDCard(const uint8_t* data, size_t length);

// Tells the manager that a user needs video (type 1).
void VideoStatusNotifyUsed();
// Sends a message to the manager (only while it runs, the switch is on and
// the type is 0 or 1); 0 sent, -1 not.
int VideoStatusNotify(uint8_t type, const uint8_t* data, size_t length);
// Starts VideoStatusManagerThread when the switch is on; 0 (also when off) or -1.
int VideoStatusManagerStart();

// Video users: RTSP clients, cloud viewers, SIP calls and a snapshot, modulo 256.
int GetVideoConsumerCount();
// The manager's steps: a received message, and one idle step (every 100 ms
// without a message). The idle countdown is in 100 ms steps.
void VideoStatusHandleMessage(const uint8_t* message, size_t length);
void VideoStatusIdleStep();
uint16_t GetVideoStatusCountdown();
